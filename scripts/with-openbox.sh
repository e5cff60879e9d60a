#!/usr/bin/env bash
# Runs a command on the current X display with a window manager, which some editor tests need
# (without one an X BadAtom error can end the host when a web view opens), and ends it after.
set -u
wm_pid=""
if [ -n "${DISPLAY:-}" ] && command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    wm_pid=$!
    sleep 0.5
fi
"$@"
rc=$?
[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
# A web-view helper whose host died is left without a parent: end the ones of this run.
pkill -u "$(id -u)" -f '_juce_linux_subprocess' 2>/dev/null || true
wait 2>/dev/null
exit $rc
