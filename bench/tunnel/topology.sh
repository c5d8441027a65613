# shellcheck shell=bash
# The benchmark's topology, sourced by the scripts beside it (after `build`
# is set): members A and B and the relay's namespace R, veth links A-R and
# R-B (198.18.1.0/24, 198.18.2.0/24), the test relay in R with one session
# per member, and the members' sessions (198.19.0.1 and .2) on demand.
# Removes everything on exit.

relay_bin=$build/tools/test-relay/quarro-test-relay
runner_bin=$build/tools/session-runner/quarro-session-runner
for b in "$relay_bin" "$runner_bin"; do [[ -x $b ]] || { echo "missing $b (build first)" >&2; exit 1; }; done

tag=qbench$$
A=$tag-a R=$tag-r B=$tag-b
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in $A $R $B; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ID_A=a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1 KEY_A=000102030405060708090a0b0c0d0e0f
ID_B=b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2 KEY_B=f0e0d0c0b0a090807060504030201000

for n in $A $R $B; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add va netns $A type veth peer name ra netns $R
ip link add vb netns $B type veth peer name rb netns $R
ip -n $A addr add 198.18.1.1/24 dev va; ip -n $R addr add 198.18.1.254/24 dev ra
ip -n $B addr add 198.18.2.1/24 dev vb; ip -n $R addr add 198.18.2.254/24 dev rb
ip -n $A link set va up; ip -n $R link set ra up; ip -n $R link set rb up; ip -n $B link set vb up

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
  for _ in $(seq 100); do
    grep -q FirsPingSucceed "$work/a.out" 2>/dev/null && grep -q FirsPingSucceed "$work/b.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q FirsPingSucceed "$work/a.out" && grep -q FirsPingSucceed "$work/b.out" || {
    echo "sessions did not come up" >&2; cat "$work"/*.err >&2; exit 1; }
  until ip netns exec $A ping -c 1 -W 1 198.19.0.2 >/dev/null 2>&1; do sleep 0.2; done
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
