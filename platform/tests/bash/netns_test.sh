#!/usr/bin/env bash
# The bash test support for network namespaces (platform/testing/bash/netns.sh):
# a run's namespaces go at exit on every path (a normal end, a failure, a
# failed command under set -e, an interrupt, a kill) together with what
# still runs inside, its own clean-up runs first and its exit status stays;
# namespaces it did not make stay; addresses outside 198.18.0.0/15 and names
# without the run's pid are refused; a veth pair carries a ping at once.
# shellcheck disable=SC2016 # the bash -c programs expand their own words
set -uo pipefail
lib=$(cd "$(dirname "$0")/../../testing/bash" && pwd)/netns.sh
work=$(mktemp -d)
failures=0
# shellcheck source-path=SCRIPTDIR source=../../testing/bash/netns.sh
source "$lib"
# Removed at exit by the library itself; the runs below must leave it alone.
bystander=qnt$$-bystander
netns_add "$bystander" || exit 1
netns_on_exit cleanup
cleanup() { rm -rf "$work"; }

check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
ns_exists() { ip netns list | awk '{print $1}' | grep -qx "$1"; }

# A run: sources the library, makes two namespaces joined by veth with a
# process left inside, writes its namespaces' names, then ends as told.
cat >"$work/run.sh" <<'RUN'
source "$1"; out=$2; ending=$3
[[ $ending == set-e ]] && set -e
hook() { echo "hook $NETNS_EXIT_STATUS" >"$out/hook"; }
netns_on_exit hook
netns_add "qnr$$-a" "qnr$$-b" || exit 1
netns_veth "qnr$$-a" va 198.18.9.1/24 "qnr$$-b" vb 198.18.9.2/24 || exit 1
ip netns exec "qnr$$-a" sleep 300 &
echo "qnr$$-a qnr$$-b $!" >"$out/made"
case $ending in
  normal) exit 0 ;;
  failure) exit 3 ;;
  set-e) false; echo "not reached" ;;
  signal) while :; do sleep 0.05; done ;;
esac
RUN

ends() {  # ending expected-status [signal]
  rm -f "$work/made" "$work/hook"
  # Started with SIGINT as a program has it (bash ignores it in what it
  # starts in the background).
  env --default-signal=INT bash "$work/run.sh" "$lib" "$work" "$1" & local run=$!
  if [[ -n ${3:-} ]]; then
    netns_wait 10 test -s "$work/made" || return 1
    kill -"$3" "$run"
  fi
  wait "$run"; local status=$?
  local a b sleeper
  read -r a b sleeper <"$work/made" || return 1
  [[ $status == "$2" ]] || { echo "     exit status $status, not $2"; return 1; }
  [[ $(cat "$work/hook" 2>/dev/null) == "hook $2" ]] || { echo "     the run's clean-up did not run first with its status"; return 1; }
  if ns_exists "$a" || ns_exists "$b"; then echo "     a namespace stayed"; return 1; fi
  ! kill -0 "$sleeper" 2>/dev/null || { echo "     the process inside still runs"; return 1; }
  ns_exists "$bystander" || { echo "     a namespace the run did not make went"; return 1; }
}
check "a normal end removes the run's namespaces and what runs inside" ends normal 0
check "a failing end does too and keeps its status" ends failure 3
check "a failed command under set -e does too" ends set-e 1
check "an interrupt does too" ends signal 130 INT
check "a kill (TERM) does too" ends signal 143 TERM
check "a hang-up does too" ends signal 129 HUP

check "a ping crosses a new veth pair at once" bash -c '
  source "$1"; netns_add "qnp$$-a" "qnp$$-b" || exit 1
  netns_veth "qnp$$-a" va 198.19.7.1/30 "qnp$$-b" vb 198.19.7.2/30 || exit 1
  ip netns exec "qnp$$-a" ping -c 1 -W 2 198.19.7.2 >/dev/null' _ "$lib"

refused() {  # address
  bash -c 'source "$1"; netns_add "qna$$" || exit 9; netns_address "qna$$" lo "$2" 2>/dev/null && exit 1
    [[ -z $(ip -n "qna$$" -4 -o addr show dev lo | grep -v " 127\.") ]]' _ "$lib" "$1"
}
for address in 10.0.0.1/24 192.168.1.1 198.20.0.1/24 198.17.255.1/24 198.180.0.1/24 1198.18.0.1/24 "198.18.0.1/24 dev eth0"; do
  check "the address '$address' is refused" refused "$address"
done
check "198.18.0.1/32 and 198.19.255.254/16 are taken" bash -c 'source "$1"; netns_add "qna$$" || exit 9
  netns_address "qna$$" lo 198.18.0.1/32 && netns_address "qna$$" lo 198.19.255.254/16' _ "$lib"
check "a name without the run's pid is refused" bash -c '
  source "$1"; ! netns_add qn-no-pid 2>/dev/null && ! ip netns list | grep -q "^qn-no-pid\b"' _ "$lib"

if ((failures)); then echo "$failures check(s) failed"; exit 1; fi
echo "all bash netns support checks passed"
