#!/usr/bin/env bash
# The local demo behind ./scripts/run: two members A and B on one virtual LAN
# on this machine, each in a network namespace of its own with its own user,
# host root, service manager and admin service, and the stand-in API service
# with the test relay in a third. With a display the two apps open on it for
# you to use; without one, scripted members walk through signing up, meeting
# in a room, pinging across, leaving, joining again and dissolving the room,
# with screenshots. Everything it made is removed when it ends (also on Ctrl-C).
#   demo.sh --lan <quarro-lan> --relay <quarro-test-relay> --scm <quarro-lan-scm> --out <dir>
set -euo pipefail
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
: "${E2E_LAN:?--lan is required}" "${E2E_RELAY:?--relay is required}" "${E2E_SCM:?--scm is required}"
: "${E2E_OUT:?--out is required}"
source "$(dirname "$0")/lan.sh"

# The last lines a member's app wrote: its output and its own log file.
app_log_tail() {
  local m=$1 f
  for f in "$E2E_OUT/logs/app-$m.log" "${E2E_HOME[$m]}/.local/share/quarro-lan/logs/"*; do
    [[ -s $f ]] || continue
    printf -- '---- last lines of %s\n' "$f"
    tail -n 15 "$f"
  done
}

# The app's window of the member: a "Quarro LAN" window whose process (the
# id its toolkit records on it) runs in the member's namespace.
member_window() {
  local m=$1 w p
  for w in $(xdotool search --onlyvisible --name '^Quarro LAN$' 2>/dev/null); do
    p=$(xdotool getwindowpid "$w" 2>/dev/null) || continue
    [[ $(ip netns identify "$p" 2>/dev/null) == "${E2E_NS[$m]}" ]] && echo "$w" && return 0
  done
  return 1
}

# window_of <member> <pid of its app's job>: waits for the app's window and
# sets `window`; fails with the app's last words when the app ends first or
# no window comes.
window_of() {
  local m=$1 pid=$2 end=$((SECONDS + 60)) status
  until window=$(member_window "$m"); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" && status=0 || status=$?
      e2e_die "member ${m^^}'s app ended (exit status $status) before its window appeared:"$'\n'"$(app_log_tail "$m")"
    fi
    ((SECONDS < end)) || e2e_die "member ${m^^}'s window did not appear within 60 s:"$'\n'"$(app_log_tail "$m")"
    sleep 0.2
  done
}

# place <window> <x>: moves the window to x at the top until it stays there
# for a second (bounded): just after it maps, the toolkit may still move it to
# its centred place.
place() {
  local w=$1 x=$2 end=$((SECONDS + 20)) held=0 X Y WIDTH HEIGHT WINDOW SCREEN
  while ((held < 5 && SECONDS < end)); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    # A window manager's frame may shift it a little.
    if ((X >= x && X <= x + 64 && Y <= 64)); then
      ((++held))
    else
      held=0
      xdotool windowmove "$w" "$x" 0
    fi
    sleep 0.2
  done
}

where() {
  # shellcheck disable=SC2034  # the geometry's eval sets them all
  local X Y WIDTH HEIGHT WINDOW SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "${WIDTH}x${HEIGHT} at x=$X, y=$Y"
}

e2e_begin
e2e_log "setting up two members on one virtual LAN (namespaces of its own; nothing on this machine's interfaces or trust store changes)"
e2e_setup

on_display=1
for m in "${E2E_MEMBERS[@]}"; do
  e2e_display_user "$m" || on_display=0
done

if ((on_display)); then
  command -v xdotool >/dev/null || e2e_die "xdotool is missing (./scripts/setup installs it)"
  declare -A pid win
  for m in "${E2E_MEMBERS[@]}"; do
    e2e_as_user "$m" "$E2E_LAN" >>"$E2E_OUT/logs/app-$m.log" 2>&1 &
    pid[$m]=$!
  done
  for m in "${E2E_MEMBERS[@]}"; do
    window_of "$m" "${pid[$m]}"
    win[$m]=$window
  done
  # Both open centred, one on top of the other: A goes to the left edge, B to
  # the right one (side by side when the screen is wide enough for both).
  read -r screen_width _ < <(xdotool getdisplaygeometry)
  eval "$(xdotool getwindowgeometry --shell "${win[b]}")"
  place "${win[a]}" 0
  place "${win[b]}" $((screen_width > WIDTH ? screen_width - WIDTH : 0))
  cat <<TEXT

Two Quarro LAN windows are open on $DISPLAY, each its own user on its own machine (namespace):
  member A (user quarro-member-a, namespace ${E2E_NS[a]}): the window on the left, $(where "${win[a]}")
  member B (user quarro-member-b, namespace ${E2E_NS[b]}): the window on the right, $(where "${win[b]}")
In each: sign up with any e-mail address and a password of 6 to 24 characters;
the verification codes appear below. Create a room in one window, type its
code into the other and join: both are then on one virtual LAN
(A: ip netns exec ${E2E_NS[a]} ping <B's address>).
Close both windows, or press Ctrl-C here, to end the demo.

TEXT
  # The stand-in's mail: its verification codes, as they come.
  tail -n +1 -F --pid=$$ "$E2E_STUB_LOG" 2>/dev/null | grep --line-buffered "verification code" &
  E2E_LOCAL_PIDS+=($!)
  for m in "${E2E_MEMBERS[@]}"; do
    if wait "${pid[$m]}"; then
      e2e_log "member ${m^^}'s window is closed"
    else
      status=$?
      e2e_log "member ${m^^}'s app ended with exit status $status:"
      app_log_tail "$m"
    fi
  done
else
  [[ -n ${DISPLAY:-} ]] && e2e_log "the display $DISPLAY cannot be opened from the members' namespaces: running headless"
  for m in "${E2E_MEMBERS[@]}"; do
    e2e_display_headless "$m"
    e2e_driver "$m"
  done
  e2e_log "no display: scripted members A and B on Xvfb, driven through WebKitWebDriver"
  e2e_export 1-5
  timeout -s TERM 300 ip netns exec "$E2E_NS_R" node "$E2E_HERE/scenario.mjs"
  e2e_log "screenshots of signing up and choosing a room (step1-A-*, step2-B-*), both windows after B joined (step2-*), and after A dissolved the room (step5-*): $E2E_OUT/screenshots"
fi
e2e_log "logs (API stand-in, relay, service managers, apps; the members' own app and service logs in member-a/ and member-b/): $E2E_OUT/logs"
