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
# stream held at 1 Gbit/s with what A and B spend on it. After each MTU's
# rows, the goal table: the service default's figures (or the first
# variant's), the plain path's, their ratios and whether each target is met.
#
# Usage: bench/tunnel/run.sh [build-dir] [variant ...]
#   e.g. bench/tunnel/run.sh build/ci "" "--data-path runtime --batch 1"
# A variant that starts with @<build-dir> runs that build's session runner,
# so that two builds are compared in one run: "" "@build/old".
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
seconds=${QUARRO_BENCH_SECONDS:-10}
mtus=${QUARRO_BENCH_MTU:-1400}
# shellcheck source-path=SCRIPTDIR source=topology.sh
source "$top/bench/tunnel/topology.sh"

# The plain routed path, for comparison (forwarding only in R).
ip netns exec $R sysctl -qw net.ipv4.ip_forward=1
ip -n $A route add 198.18.2.0/24 via 198.18.1.254
ip -n $B route add 198.18.1.0/24 via 198.18.2.254

ip netns exec $B iperf3 -s -D -p 5201 --pidfile "$work/iperf.pid" >/dev/null
for _ in $(seq 50); do [[ -s $work/iperf.pid ]] && break; sleep 0.1; done
pids+=("$(cat "$work/iperf.pid")")

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
tcp() {  # target streams [rate]
  ip netns exec $A iperf3 -c "$1" -p 5201 -t "$seconds" -P "$2" ${3:+-b "$3"} -J |
    json "round(d['end']['sum_received']['bits_per_second']/1e9, 3)"
}
udp() {  # target rate
  # The sender's and receiver's socket queues (-w) hold a burst of the
  # offered rate, so that the loss is the path's, not the measuring tool's.
  ip netns exec $A iperf3 -c "$1" -p 5201 -t "$seconds" -u -b "$2" -l 1300 -w 4M -J |
    json "round(d['end']['sum']['lost_percent'], 2)"
}
pinglat() {
  ip netns exec $A ping -c 100 -i 0.01 -q "$1" | awk -F'[/ ]' '/^rtt/ {print $7"/"$8"/"$9}'
}
ratio() { python3 -c "print(round($1 / $2, 3) if $2 else 'n/a')"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

plain() {  # label
  local p_tcp1 p_tcp4 p_u500 p_ping
  p_tcp1=$(tcp 198.18.2.1 1); p_tcp4=$(tcp 198.18.2.1 4); p_u500=$(udp 198.18.2.1 500M)
  p_ping=$(pinglat 198.18.2.1)
  plain_tcp1=$p_tcp1 plain_tcp4=$p_tcp4 plain_ping=$p_ping plain_u500=$p_u500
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
  # The goals are judged on the session as the service runs it (or, in a
  # run without it, on the first variant), against the plain path before.
  if [[ -z ${goal_label:-} || $# -eq 0 && $goal_label != "service default" ]]; then
    goal_label=${*:-service default}
    goal=("$tcp1" "$tcp4" "$u500" "$pl" "$cpu1g" "$g1" "$plain_tcp1" "$plain_tcp4" "$plain_u500" "$plain_ping")
  fi
  if [[ -n ${QUARRO_BENCH_PROFILE:-} ]]; then
    for n in $A $R $B; do
      { echo "== $n"; ip netns exec "$n" nstat | grep -Ei 'err|drop|overflow|retrans|reorder|sack|spurious' || true; ip -n "$n" -s link; } \
        >>"$QUARRO_BENCH_PROFILE/counters-${variant_index}.txt"
    done
    cat "$work/a.err" "$work/b.err" >"$QUARRO_BENCH_PROFILE/logs-${variant_index}.txt"
  fi
  stop_sessions
}

# The goal table: each figure, the plain path's, their ratio, the target.
goals() {  # mtu
  local tcp1=${goal[0]} tcp4=${goal[1]} u500=${goal[2]} pl=${goal[3]} cpu1g=${goal[4]} g1=${goal[5]}
  local p_tcp1=${goal[6]} p_tcp4=${goal[7]} p_u500=${goal[8]} p_pl=${goal[9]}
  local avg max p_avg p_max cpu_a=${cpu1g%/*} cpu_b=${cpu1g#*/}
  avg=$(cut -d/ -f2 <<<"$pl"); max=$(cut -d/ -f3 <<<"$pl")
  p_avg=$(cut -d/ -f2 <<<"$p_pl"); p_max=$(cut -d/ -f3 <<<"$p_pl")
  met() { python3 -c "print('yes' if $1 else 'NO')"; }
  echo "== goals at adapter MTU $1: $goal_label against the plain routed path"
  printf '%-36s %9s %9s %8s %10s %5s\n' "measure" "tunnel" "plain" "ratio" "target" "met"
  printf '%-36s %9s %9s %8s %10s %5s\n' "TCP one stream, Gbit/s" "$tcp1" "$p_tcp1" "$(ratio "$tcp1" "$p_tcp1")" \
    ">= 3.5" "$(met "$tcp1 >= 3.5")"
  printf '%-36s %9s %9s %8s %10s %5s\n' "TCP four streams, Gbit/s" "$tcp4" "$p_tcp4" "$(ratio "$tcp4" "$p_tcp4")" \
    "> one" "$(met "$tcp4 > $tcp1")"
  printf '%-36s %9s %9s %8s %10s %5s\n' "ping average, ms" "$avg" "$p_avg" "$(ratio "$avg" "$p_avg")" \
    "<= 0.25" "$(met "$avg <= 0.25")"
  printf '%-36s %9s %9s %8s %10s %5s\n' "ping maximum, ms" "$max" "$p_max" "$(ratio "$max" "$p_max")" \
    "<= 1" "$(met "$max <= 1")"
  printf '%-36s %9s %9s %8s %10s %5s\n' "UDP 500 Mbit/s offered, loss %" "$u500" "$p_u500" "-" \
    "<= 0.1" "$(met "$u500 <= 0.1")"
  printf '%-36s %9s %9s %8s %10s %5s\n' "TCP at 1 Gbit/s ($g1), CPU A/B % core" "$cpu1g" "-" "-" \
    "<= 60" "$(met "$cpu_a <= 60 and $cpu_b <= 60 and $g1 >= 0.95")"
  goal_label=""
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
  goals "$mtu"
done
echo "load after: $(load)"
