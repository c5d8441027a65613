#!/usr/bin/env bash
# Tunnel benchmark: members A and B (one VPN session each, own namespace and
# host state root) joined through the test relay in R; veth links A-R and
# R-B, no forwarding between A and B except through the tunnel. Measures TCP
# (1 and 4 streams), UDP loss at 200 and 500 Mbit/s and a ping's round trip
# between the members' virtual addresses as a distribution (median, 90th and
# 99th percentile, average and maximum of 1000 pings every 10 ms; median,
# p90, p99 of 1000 every 1 ms), next to the plain routed path A-R-B, in the
# same run.
#
# Each variant is one set of session-runner options; the empty variant is the
# session as the admin service runs it. Every variant gets fresh sessions.
# Columns: TCP one and four streams (Gbit/s), UDP loss at 200 and 500 Mbit/s,
# one stream against the plain path, ping through the tunnel, CPU of member
# A, relay and member B during the one-stream run (% of one core), and one
# stream held at 1 Gbit/s with what A and B spend on it. After each MTU's
# rows, the goal table: the service default's figures (or the first
# variant's), the plain path's, their ratios and whether each target is met.
# With QUARRO_BENCH_MEASURES=latency only the pings are measured, the plain
# path's right before each variant's, and the latency goals of every variant
# follow; repeat variants to alternate builds: "" "@old" "" "@old".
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
#   QUARRO_BENCH_PERF_OPTIONS (default -g), QUARRO_BENCH_PINGS (pings per
#   interval, default 1000), QUARRO_BENCH_MEASURES (all or latency).
# Needs root, iperf3, python3.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/ci}
shift || true
variants=("$@")
((${#variants[@]})) || variants=("")
seconds=${QUARRO_BENCH_SECONDS:-10}
mtus=${QUARRO_BENCH_MTU:-1400}
pings=${QUARRO_BENCH_PINGS:-1000}
measures=${QUARRO_BENCH_MEASURES:-all}
[[ $measures == all || $measures == latency ]] || { echo "QUARRO_BENCH_MEASURES: all or latency" >&2; exit 2; }
# shellcheck source-path=SCRIPTDIR source=topology.sh
source "$top/bench/tunnel/topology.sh"

# The plain routed path, for comparison (forwarding only in R).
ip netns exec $R sysctl -qw net.ipv4.ip_forward=1
netns_route $A 198.18.2.0/24 198.18.1.254
netns_route $B 198.18.1.0/24 198.18.2.254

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
# med/p90/p99/avg/max in ms of `pings` round trips, one every `interval` s.
pingdist() {  # target interval
  ip netns exec $A ping -c "$pings" -i "$2" -W 1 "$1" | python3 "$top/bench/tunnel/ping_stats.py"
}
pinglat() { pingdist "$1" 0.01; }
# The 1 ms run's median/p90/p99 only.
pingfast() { pingdist "$1" 0.001 | cut -d/ -f1-3; }
ratio() { python3 -c "print(round($1 / $2, 3) if $2 else 'n/a')"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

plain() {  # label
  local p_tcp1=- p_tcp4=- p_u500=- p_ping p_fast
  if [[ $measures == all ]]; then
    p_tcp1=$(tcp 198.18.2.1 1); p_tcp4=$(tcp 198.18.2.1 4); p_u500=$(udp 198.18.2.1 500M)
  fi
  p_ping=$(pinglat 198.18.2.1); p_fast=$(pingfast 198.18.2.1)
  plain_tcp1=$p_tcp1 plain_tcp4=$p_tcp4 plain_ping=$p_ping plain_u500=$p_u500
  row "plain routed path ($1)" "$p_tcp1" "$p_tcp4" "-" "$p_u500" "" "$p_ping" "$p_fast" "" ""
}

row() {  # label tcp1 tcp4 u200 u500 ratio ping-10ms ping-1ms cpu 1g
  if [[ $measures == all ]]; then
    printf '%-34s %7s %7s %5s %5s %7s %31s %19s %10s %11s\n' "$@"
  else
    printf '%-34s %31s %19s\n' "$1" "$7" "$8"
  fi
}
header() {
  row "variant" "TCP1" "TCP4" "U200%" "U500%" "TCP1/pl" "ping 10ms med/p90/p99/avg/max" "ping 1ms med/p90/p99" \
    "CPU A/R/B%" "1G:CPU A/B"
}

variant() {  # mtu options...
  local mtu=$1; shift
  start_sessions "$@"
  ip -n $A link set "$(tap_of $A)" mtu "$mtu"; ip -n $B link set "$(tap_of $B)" mtu "$mtu"
  tunnel_up "after the adapters' MTU was set to $mtu"
  if [[ $measures == latency ]]; then
    local pl fast
    pl=$(pinglat 198.19.0.2); fast=$(pingfast 198.19.0.2)
    row "${*:-service default}" "" "" "" "" "" "$pl" "$fast" "" ""
    latency_goals+=("${*:-service default}|$pl|$plain_ping")
    stop_sessions
    return
  fi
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
  local tcp4 u200 u500 pl fast
  tcp4=$(tcp 198.19.0.2 4); u200=$(udp 198.19.0.2 200M); u500=$(udp 198.19.0.2 500M)
  pl=$(pinglat 198.19.0.2); fast=$(pingfast 198.19.0.2)
  local cpu="$(( (t1a - t0a) * 100 / hz / seconds ))/$(( (t1r - t0r) * 100 / hz / seconds ))/$(( (t1b - t0b) * 100 / hz / seconds ))"
  # One stream held at 1 Gbit/s: what it costs each member.
  t0a=$(cpu_ticks $a_pid); t0b=$(cpu_ticks $b_pid)
  local g1; g1=$(tcp 198.19.0.2 1 1G)
  t1a=$(cpu_ticks $a_pid); t1b=$(cpu_ticks $b_pid)
  local cpu1g="$(( (t1a - t0a) * 100 / hz / seconds ))/$(( (t1b - t0b) * 100 / hz / seconds ))"
  row "${*:-service default}" "$tcp1" "$tcp4" "$u200" "$u500" "$(ratio "$tcp1" "$plain_tcp1")" "$pl" "$fast" \
    "$cpu" "$g1:$cpu1g"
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

# A ping's figures from med/p90/p99/avg/max: field 1 to 5.
field() { cut -d/ -f"$2" <<<"${1%%+*}"; }
met() { python3 -c "print('yes' if $1 else 'NO')"; }
goal_row() { printf '%-36s %9s %9s %8s %10s %5s\n' "$@"; }
# The latency targets of one variant's 10 ms pings against the plain path's.
latency_rows() {  # tunnel-ping plain-ping
  local med p99 avg p_med p_p99 p_avg
  med=$(field "$1" 1); p99=$(field "$1" 3); avg=$(field "$1" 4)
  p_med=$(field "$2" 1); p_p99=$(field "$2" 3); p_avg=$(field "$2" 4)
  goal_row "ping every 10 ms: median, ms" "$med" "$p_med" "$(ratio "$med" "$p_med")" "<= 0.45" "$(met "$med <= 0.45")"
  goal_row "ping every 10 ms: 99th percentile, ms" "$p99" "$p_p99" "$(ratio "$p99" "$p_p99")" "<= 1" "$(met "$p99 <= 1")"
  goal_row "ping every 10 ms: average, ms" "$avg" "$p_avg" "$(ratio "$avg" "$p_avg")" "<= 0.25" "$(met "$avg <= 0.25")"
}

# The goal table: each figure, the plain path's, their ratio, the target.
goals() {  # mtu
  local tcp1=${goal[0]} tcp4=${goal[1]} u500=${goal[2]} pl=${goal[3]} cpu1g=${goal[4]} g1=${goal[5]}
  local p_tcp1=${goal[6]} p_tcp4=${goal[7]} p_u500=${goal[8]} p_pl=${goal[9]}
  local cpu_a=${cpu1g%/*} cpu_b=${cpu1g#*/}
  echo "== goals at adapter MTU $1: $goal_label against the plain routed path"
  goal_row "measure" "tunnel" "plain" "ratio" "target" "met"
  goal_row "TCP one stream, Gbit/s" "$tcp1" "$p_tcp1" "$(ratio "$tcp1" "$p_tcp1")" ">= 3.5" "$(met "$tcp1 >= 3.5")"
  goal_row "TCP four streams, Gbit/s" "$tcp4" "$p_tcp4" "$(ratio "$tcp4" "$p_tcp4")" "> one" "$(met "$tcp4 > $tcp1")"
  latency_rows "$pl" "$p_pl"
  goal_row "UDP 500 Mbit/s offered, loss %" "$u500" "$p_u500" "-" "<= 0.1" "$(met "$u500 <= 0.1")"
  goal_row "TCP at 1 Gbit/s ($g1), CPU A/B % core" "$cpu1g" "-" "-" "<= 60" \
    "$(met "$cpu_a <= 60 and $cpu_b <= 60 and $g1 >= 0.95")"
  goal_label=""
}

# Latency mode: every variant's pings against the plain path's just before.
latency_goals() {  # mtu
  local entry label pl p_pl
  for entry in "${latency_goals[@]}"; do
    IFS='|' read -r label pl p_pl <<<"$entry"
    echo "== latency goals at adapter MTU $1: $label against the plain routed path"
    goal_row "measure" "tunnel" "plain" "ratio" "target" "met"
    latency_rows "$pl" "$p_pl"
  done
  latency_goals=()
}

echo "load before: $(load) on $(nproc) cores; $(date -u +%FT%TZ)"
latency_goals=()
for mtu in $mtus; do
  echo "== adapter MTU $mtu, $([[ $measures == all ]] && echo "$seconds s per measure, ")$pings pings per interval"
  header
  plain "before"
  variant_index=0
  for v in "${variants[@]}"; do
    variant_index=$((variant_index + 1))
    # shellcheck disable=SC2086
    variant "$mtu" $v
    [[ $measures == latency && $variant_index -lt ${#variants[@]} ]] && plain "before next"
  done
  plain "after"
  if [[ $measures == all ]]; then goals "$mtu"; else latency_goals "$mtu"; fi
done
echo "load after: $(load)"
