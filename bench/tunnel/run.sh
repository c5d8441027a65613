#!/usr/bin/env bash
# Tunnel benchmark: members A and B (one VPN session each, own namespace and
# host state root) joined through the test relay in R; veth links A-R and
# R-B, no forwarding between A and B except through the tunnel. Measures TCP
# (1 and 4 streams), UDP loss at 200 and 500 Mbit/s and ping latency between
# the members' virtual addresses, next to the plain routed path A-R-B, in
# the same run.
#
# Each variant is one set of session-runner options; the empty variant is the
# session as the admin service runs it. Every variant gets fresh sessions.
# Columns: TCP one and four streams (Gbit/s), UDP loss at 200 and 500 Mbit/s,
# one stream against the plain path, ping through the tunnel, CPU of member
# A, relay and member B during the one-stream run (% of one core), and one
# stream held at 1 Gbit/s with what A and B spend on it.
#
# Usage: bench/tunnel/run.sh [build-dir] [variant ...]
#   e.g. bench/tunnel/run.sh build/ci "" "--data-path runtime --batch 1"
# Environment: QUARRO_BENCH_MTU (default 1400; a list is allowed),
#   QUARRO_BENCH_WORKERS (runtime threads of the runner, default 0: one per
#   processor, as the service), QUARRO_BENCH_SECONDS (default 10),
#   QUARRO_BENCH_RELAY (extra relay options), QUARRO_BENCH_PROFILE (a
#   directory: perf records A, relay and B during each one-stream run, and
#   the namespaces' drop counters over each variant are kept there).
#   QUARRO_BENCH_PERF_OPTIONS (default -g).
# Needs root, iperf3, python3.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/ci}
shift || true
variants=("$@")
((${#variants[@]})) || variants=("")
relay_bin=$build/tools/test-relay/quarro-test-relay
runner_bin=$build/tools/session-runner/quarro-session-runner
for b in "$relay_bin" "$runner_bin"; do [[ -x $b ]] || { echo "missing $b (build first)" >&2; exit 1; }; done
seconds=${QUARRO_BENCH_SECONDS:-10}
mtus=${QUARRO_BENCH_MTU:-1400}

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
ip netns exec $R "$relay_bin" --listen 0.0.0.0:5000 --session $ID_A:$KEY_A:bench --session $ID_B:$KEY_B:bench \
  ${QUARRO_BENCH_RELAY:-} >"$work/relay.log" 2>&1 &
relay_pid=$!; pids+=($relay_pid)

# The plain routed path, for comparison (forwarding only in R).
ip netns exec $R sysctl -qw net.ipv4.ip_forward=1
ip -n $A route add 198.18.2.0/24 via 198.18.1.254
ip -n $B route add 198.18.1.0/24 via 198.18.2.254

ip netns exec $B iperf3 -s -D -p 5201 --pidfile "$work/iperf.pid" >/dev/null
for _ in $(seq 50); do [[ -s $work/iperf.pid ]] && break; sleep 0.1; done
pids+=("$(cat "$work/iperf.pid")")

tap_of() { ip -n "$1" -o link | grep -o 'qtap[0-9]*' | head -1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
tcp() {  # target streams [rate]
  ip netns exec $A iperf3 -c "$1" -p 5201 -t "$seconds" -P "$2" ${3:+-b "$3"} -J |
    json "round(d['end']['sum_received']['bits_per_second']/1e9, 3)"
}
udp() {  # target rate
  ip netns exec $A iperf3 -c "$1" -p 5201 -t "$seconds" -u -b "$2" -l 1300 -J |
    json "round(d['end']['sum']['lost_percent'], 2)"
}
pinglat() {
  ip netns exec $A ping -c 100 -i 0.01 -q "$1" | awk -F'[/ ]' '/^rtt/ {print $7"/"$8"/"$9}'
}
ratio() { python3 -c "print(round($1 / $2, 3) if $2 else 'n/a')"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

start_sessions() {  # runner options...
  local n
  for n in a b; do rm -rf "$work/root-$n"; mkdir -p "$work/root-$n"; done
  # shellcheck disable=SC2068
  ip netns exec $A env QUARRO_LAN_HOST_ROOT="$work/root-a" "$runner_bin" --server 198.18.1.254:5000 \
    --ip 198.19.0.1 --mask 255.255.255.0 --session $ID_A:$KEY_A --log-level warn \
    --workers "${QUARRO_BENCH_WORKERS:-0}" $@ >"$work/a.out" 2>"$work/a.err" &
  a_pid=$!; pids+=($a_pid)
  # shellcheck disable=SC2068
  ip netns exec $B env QUARRO_LAN_HOST_ROOT="$work/root-b" "$runner_bin" --server 198.18.2.254:5000 \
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

plain() {  # label
  local p_tcp1 p_tcp4 p_u500 p_ping
  p_tcp1=$(tcp 198.18.2.1 1); p_tcp4=$(tcp 198.18.2.1 4); p_u500=$(udp 198.18.2.1 500M)
  p_ping=$(pinglat 198.18.2.1)
  plain_tcp1=$p_tcp1 plain_tcp4=$p_tcp4 plain_ping=$p_ping
  printf '%-34s %8s %8s %6s %6s %8s %20s %12s\n' "plain routed path ($1)" "$p_tcp1" "$p_tcp4" "-" \
    "$p_u500" "" "$p_ping" ""
}

variant() {  # mtu options...
  local mtu=$1; shift
  start_sessions "$@"
  ip -n $A link set "$(tap_of $A)" mtu "$mtu"; ip -n $B link set "$(tap_of $B)" mtu "$mtu"
  until ip netns exec $A ping -c 1 -W 1 198.19.0.2 >/dev/null 2>&1; do sleep 0.2; done
  local t0a t0b t0r t1a t1b t1r n
  if [[ -n ${QUARRO_BENCH_PROFILE:-} ]]; then
    for n in $A $R $B; do ip netns exec "$n" nstat -n; done
  fi
  local profiles=()
  if [[ -n ${QUARRO_BENCH_PROFILE:-} ]]; then
    mkdir -p "$QUARRO_BENCH_PROFILE"
    local who pid
    for who in a:$a_pid r:$relay_pid b:$b_pid; do
      pid=${who#*:}
      perf record -q ${QUARRO_BENCH_PERF_OPTIONS:--g} -p "$pid" -o "$QUARRO_BENCH_PROFILE/${who%%:*}-${variant_index}.data" -- sleep "$seconds" \
        >/dev/null 2>&1 &
      profiles+=($!)
    done
  fi
  t0a=$(cpu_ticks $a_pid); t0b=$(cpu_ticks $b_pid); t0r=$(cpu_ticks $relay_pid)
  local tcp1; tcp1=$(tcp 198.19.0.2 1)
  ((${#profiles[@]})) && wait "${profiles[@]}"
  t1a=$(cpu_ticks $a_pid); t1b=$(cpu_ticks $b_pid); t1r=$(cpu_ticks $relay_pid)
  local tcp4 u200 u500 pl
  tcp4=$(tcp 198.19.0.2 4); u200=$(udp 198.19.0.2 200M); u500=$(udp 198.19.0.2 500M); pl=$(pinglat 198.19.0.2)
  local cpu="$(( (t1a - t0a) * 100 / hz / seconds ))/$(( (t1r - t0r) * 100 / hz / seconds ))/$(( (t1b - t0b) * 100 / hz / seconds ))"
  # One stream held at 1 Gbit/s: what it costs each member.
  t0a=$(cpu_ticks $a_pid); t0b=$(cpu_ticks $b_pid)
  local g1; g1=$(tcp 198.19.0.2 1 1G)
  t1a=$(cpu_ticks $a_pid); t1b=$(cpu_ticks $b_pid)
  local cpu1g="$(( (t1a - t0a) * 100 / hz / seconds ))/$(( (t1b - t0b) * 100 / hz / seconds ))"
  printf '%-34s %8s %8s %6s %6s %8s %20s %12s %12s\n' "${*:-service default}" "$tcp1" "$tcp4" "$u200" "$u500" \
    "$(ratio "$tcp1" "$plain_tcp1")" "$pl" "$cpu" "$g1:$cpu1g"
  if [[ -n ${QUARRO_BENCH_PROFILE:-} ]]; then
    for n in $A $R $B; do
      { echo "== $n"; ip netns exec "$n" nstat | grep -Ei 'err|drop|overflow|retrans' || true; ip -n "$n" -s link; } \
        >>"$QUARRO_BENCH_PROFILE/counters-${variant_index}.txt"
    done
  fi
  stop_sessions
}

echo "load before: $(load) on $(nproc) cores; $(date -u +%FT%TZ)"
for mtu in $mtus; do
  echo "== adapter MTU $mtu, $seconds s per measure"
  printf '%-34s %8s %8s %6s %6s %8s %20s %12s %12s\n' "variant" "TCP1" "TCP4" "U200%" "U500%" "TCP1/pl" \
    "ping min/avg/max ms" "CPU A/R/B %" "1G:CPU A/B"
  plain "before"
  variant_index=0
  for v in "${variants[@]}"; do
    variant_index=$((variant_index + 1))
    # shellcheck disable=SC2086
    variant "$mtu" $v
  done
  plain "after"
done
echo "load after: $(load)"
