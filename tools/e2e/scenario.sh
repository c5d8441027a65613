#!/usr/bin/env bash
# The two-member scenario through the real app (CTest label netns):
#   scenario.sh --lan <quarro-lan> --relay <quarro-test-relay> --scm <quarro-lan-scm>
#               --close-window <quarro-e2e-close-window> --out <dir>
# Screenshots go to <dir>/screenshots, logs to <dir>/logs; everything else it
# makes is removed when it ends, also on failure or Ctrl-C.
set -euo pipefail
while (($#)); do
  case $1 in
    --lan) E2E_LAN=$2 ;;
    --relay) E2E_RELAY=$2 ;;
    --scm) E2E_SCM=$2 ;;
    --close-window) E2E_CLOSE_WINDOW=$2 ;;
    --out) E2E_OUT=$2 ;;
    *) echo "scenario.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
: "${E2E_LAN:?--lan is required}" "${E2E_RELAY:?--relay is required}" "${E2E_SCM:?--scm is required}"
: "${E2E_OUT:?--out is required}"
: "${E2E_CLOSE_WINDOW:?--close-window is required}"
source "$(dirname "$0")/lan.sh"

e2e_begin
E2E_RELAY_VERBOSE=1
e2e_setup
for m in "${E2E_MEMBERS[@]}"; do
  e2e_display_headless "$m"
  e2e_driver "$m"
done
e2e_log "members' displays ${E2E_DISPLAY[a]} and ${E2E_DISPLAY[b]} (Xvfb), WebKitWebDriver on ${E2E_ADDR[a]}:4444 and ${E2E_ADDR[b]}:4444"
e2e_export 1-7
# Bounded here, inside CTest's own limit, so that the clean-up always runs.
timeout -s TERM 360 ip netns exec "$E2E_NS_R" node "$E2E_HERE/scenario.mjs"
