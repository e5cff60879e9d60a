#!/usr/bin/env bash
# Runs a command on the current X display with a window manager, as most desktops have one (the
# editor tests click, focus and close windows as a user does there), and ends it after.
#
# The command runs in a process group of its own. Web-view helpers that a test host leaves
# behind when it dies stay in that group (they are started with a plain fork), so when the
# command is over whatever is left of the group is ended: only processes of this run, never
# those of anything else the user has open (a DAW's own helpers look alike by name).
set -u
wm_pid=""
if [ -n "${DISPLAY:-}" ] && command -v openbox >/dev/null; then
    # Wait until openbox manages the screen (it runs the start-up command then), however long
    # a busy machine takes: windows opened before that would not be managed.
    ready_dir=$(mktemp -d)
    openbox --startup "touch $ready_dir/ready" >/dev/null 2>&1 &
    wm_pid=$!
    for _ in $(seq 1200); do
        [ -e "$ready_dir/ready" ] && break
        kill -0 "$wm_pid" 2>/dev/null || { echo "with-openbox: openbox did not start" >&2; wm_pid=""; break; }
        sleep 0.05
    done
    [ -e "$ready_dir/ready" ] || echo "with-openbox: openbox not ready after 60 s, going on without waiting" >&2
    rm -rf "$ready_dir"
fi

set -m                      # background jobs get a process group of their own
"$@" &
cmd_pid=$!
set +m
trap 'kill -TERM -- "-$cmd_pid" 2>/dev/null' INT TERM HUP
while :; do
    wait "$cmd_pid"
    rc=$?
    # A trapped signal ends the wait early with a status above 128: wait again until it is over.
    kill -0 "$cmd_pid" 2>/dev/null || break
done
trap - INT TERM HUP

# What the run left running in its group: web-view helpers of a host that died. (Processes
# that have ended but whose parent never reaped them are left to the system.)
left_running() {
    local pids
    pids=$(pgrep -d, -g "$cmd_pid") || return 0
    ps -o pid=,stat= -p "$pids" 2>/dev/null | awk '$2 !~ /^Z/ { print $1 }'
}
left=$(left_running)
if [ -n "$left" ]; then
    echo "with-openbox: ending processes left by the run:" >&2
    ps -o pid=,args= -p "$(echo $left | tr ' ' ',')" 2>/dev/null | cut -c1-160 | sed 's/^/    /' >&2
    kill -TERM -- "-$cmd_pid" 2>/dev/null
    for _ in $(seq 50); do
        [ -n "$(left_running)" ] || break
        sleep 0.1
    done
    [ -z "$(left_running)" ] || kill -KILL -- "-$cmd_pid" 2>/dev/null
fi

[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
wait 2>/dev/null
exit $rc
