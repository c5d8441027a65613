# shellcheck shell=bash
# The benchmark's topology, sourced by the scripts beside it (after `build`
# is set): members A and B and the relay's namespace R, veth links A-R and
# R-B (198.18.1.0/24, 198.18.2.0/24), the test relay in R with one session
# per member, and the members' sessions (198.19.0.1 and .2) on demand.
# Removes everything on exit; a tunnel that does not come up in time ends
# the run with its logs.

relay_bin=$build/tools/test-relay/quarro-test-relay
runner_bin=$build/tools/session-runner/quarro-session-runner
for b in "$relay_bin" "$runner_bin"; do [[ -x $b ]] || { echo "missing $b (build first)" >&2; exit 1; }; done

# shellcheck source=../../platform/testing/bash/netns.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../platform/testing/bash/netns.sh"
tag=qbench$$
A=$tag-a R=$tag-r B=$tag-b
work=$(mktemp -d)
pids=()
# At exit, before the namespaces go.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
netns_on_exit cleanup

ID_A=a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1 KEY_A=000102030405060708090a0b0c0d0e0f
ID_B=b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2 KEY_B=f0e0d0c0b0a090807060504030201000

netns_add $A $R $B
netns_veth $A va 198.18.1.1/24 $R ra 198.18.1.254/24
netns_veth $B vb 198.18.2.1/24 $R rb 198.18.2.254/24

# shellcheck disable=SC2086
# Two threads: each member's datagrams are served by one, so that the relay
# (which opens and seals every frame) keeps up with both directions.
ip netns exec $R "$relay_bin" --listen 0.0.0.0:5000 --session $ID_A:$KEY_A:bench --session $ID_B:$KEY_B:bench \
  --threads 2 ${QUARRO_BENCH_RELAY:-} >"$work/relay.log" 2>&1 &
relay_pid=$!; pids+=($relay_pid)

tap_of() { ip -n "$1" -o link | grep -o 'qtap[0-9]*' | head -1; }

start_sessions() {  # [@build-dir] runner options...
  local n runner=$runner_bin
  if [[ ${1:-} == @* ]]; then runner=${1#@}/tools/session-runner/quarro-session-runner; shift; fi
  for n in a b; do rm -rf "$work/root-$n"; mkdir -p "$work/root-$n"; done
  # shellcheck disable=SC2068
  ip netns exec $A env QUARRO_LAN_HOST_ROOT="$work/root-a" "$runner" --server 198.18.1.254:5000 \
    --ip 198.19.0.1 --mask 255.255.255.0 --session $ID_A:$KEY_A --log-level warn \
    --workers "${QUARRO_BENCH_WORKERS:-0}" $@ >"$work/a.out" 2>"$work/a.err" &
  a_pid=$!; pids+=($a_pid)
  # shellcheck disable=SC2068
  ip netns exec $B env QUARRO_LAN_HOST_ROOT="$work/root-b" "$runner" --server 198.18.2.254:5000 \
    --ip 198.19.0.2 --mask 255.255.255.0 --session $ID_B:$KEY_B --log-level warn \
    --workers "${QUARRO_BENCH_WORKERS:-0}" $@ >"$work/b.out" 2>"$work/b.err" &
  b_pid=$!; pids+=($b_pid)
  netns_wait 10 first_pings || bench_fail "sessions did not come up: no first answered ping (FirsPingSucceed) of both members within 10 s"
  tunnel_up "after the sessions started"
}
first_pings() { grep -q FirsPingSucceed "$work/a.out" && grep -q FirsPingSucceed "$work/b.out"; }
# How long the first ping from A to B through the tunnel may take.
tunnel_seconds=30
tunnel_up() {  # when
  netns_wait $tunnel_seconds ip netns exec $A ping -c 1 -W 1 198.19.0.2 ||
    bench_fail "the tunnel did not come up $1: no ping from member A (198.19.0.1) answered by member B (198.19.0.2) within $tunnel_seconds s"
}
# Ends the run with the reason and the last lines of the relay's and the
# members' logs (their folder $work goes at exit).
bench_fail() {
  local f
  echo "$1; the logs in $work:" >&2
  for f in "$work"/*.log "$work"/*.out "$work"/*.err; do [[ -e $f ]] && { echo "== ${f##*/}"; tail -20 "$f"; } >&2; done
  exit 1
}
stop_sessions() {
  kill "$a_pid" "$b_pid" 2>/dev/null || true
  wait "$a_pid" "$b_pid" 2>/dev/null || true
  # The runner leaves its adapter behind; the next sessions make their own.
  local n
  for n in $A $B; do
    local t; t=$(tap_of "$n"); [[ -n $t ]] && ip -n "$n" link del "$t" 2>/dev/null || true
  done
}
