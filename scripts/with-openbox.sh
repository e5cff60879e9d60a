#!/usr/bin/env bash
# Runs a command on the current X display with a window manager, which some editor tests need
# (without one an X BadAtom error can end the host when a web view opens), and ends it after.
#
# The command runs in a process group of its own. Web-view helpers that a test host leaves
# behind when it dies stay in that group (they are started with a plain fork), so when the
# command is over whatever is left of the group is ended: only processes of this run, never
# those of anything else the user has open (a DAW's own helpers look alike by name).
set -u
wm_pid=""
if [ -n "${DISPLAY:-}" ] && command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    wm_pid=$!
    sleep 0.5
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

# What the run left in its group: web-view helpers of a host that died.
if kill -0 -- "-$cmd_pid" 2>/dev/null; then
    echo "with-openbox: ending processes left by the run: $(pgrep -g "$cmd_pid" | tr '\n' ' ')" >&2
    kill -TERM -- "-$cmd_pid" 2>/dev/null
    for _ in $(seq 50); do
        kill -0 -- "-$cmd_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$cmd_pid" 2>/dev/null
fi

[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
wait 2>/dev/null
exit $rc
