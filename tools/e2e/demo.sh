#!/usr/bin/env bash
# The local demo behind ./scripts/run: two members A and B on one virtual LAN
# on this machine, each in a network namespace of its own with its own user,
# host root, service manager and admin service, and the stand-in API service
# with the test relay in a third. With a display the two apps open on it for
# you to use; without one, scripted members walk through signing up, meeting
# in a room, pinging across, leaving, joining again and dissolving the room,
# with screenshots. Everything it made is removed when it ends (also on Ctrl-C).
#   demo.sh --lan <quarro-lan> --relay <quarro-test-relay> [--scm <quarro-lan-scm>] --out <dir>
set -euo pipefail
E2E_SCM=
while (($#)); do
  case $1 in
    --lan) E2E_LAN=$2 ;;
    --relay) E2E_RELAY=$2 ;;
    --scm) E2E_SCM=$2 ;;
    --out) E2E_OUT=$2 ;;
    *) echo "demo.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
: "${E2E_LAN:?--lan is required}" "${E2E_RELAY:?--relay is required}" "${E2E_OUT:?--out is required}"
source "$(dirname "$0")/lan.sh"

e2e_begin
e2e_log "setting up two members on one virtual LAN (namespaces of its own; nothing on this machine's interfaces or trust store changes)"
e2e_setup

on_display=1
for m in "${E2E_MEMBERS[@]}"; do
  e2e_display_user "$m" || on_display=0
done

if ((on_display)); then
  pids=()
  for m in "${E2E_MEMBERS[@]}"; do
    e2e_as_user "$m" "$E2E_LAN" >>"$E2E_OUT/logs/app-$m.log" 2>&1 &
    pids+=($!)
  done
  cat <<TEXT

Two Quarro LAN windows are open on $DISPLAY: member A and member B, each its own
user on its own machine (namespace). In each: sign up with any e-mail address
and a password of 6 to 24 characters; the verification codes appear below.
Create a room in one window, type its code into the other and join: both are
then on one virtual LAN (A: ip netns exec ${E2E_NS[a]} ping <B's address>).
Close both windows, or press Ctrl-C here, to end the demo.

TEXT
  # The stand-in's mail: its verification codes, as they come.
  tail -n +1 -F --pid=$$ "$E2E_STUB_LOG" 2>/dev/null | grep --line-buffered "verification code" &
  E2E_LOCAL_PIDS+=($!)
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  e2e_log "both windows are closed"
else
  [[ -n ${DISPLAY:-} ]] && e2e_log "the display $DISPLAY cannot be opened from the members' namespaces: running headless"
  for m in "${E2E_MEMBERS[@]}"; do
    e2e_display_headless "$m"
    e2e_driver "$m"
  done
  e2e_log "no display: scripted members A and B on Xvfb, driven through WebKitWebDriver"
  e2e_export 1-5
  timeout -s TERM 300 ip netns exec "$E2E_NS_R" node "$E2E_HERE/scenario.mjs"
  e2e_log "screenshots of both windows after B joined (step2-*), and after A dissolved the room (step5-*): $E2E_OUT/screenshots"
fi
e2e_log "logs (API stand-in, relay, service managers, apps): $E2E_OUT/logs"
