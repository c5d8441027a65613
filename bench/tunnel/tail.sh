#!/usr/bin/env bash
# What makes the slow round trips slow: the benchmark's topology, pings
# every interval with their times, the wake-ups of every thread of both
# members and the relay and every processor's switches (on the pings'
# clock). Per thread kind, how long a woken thread waited for a processor
# (median, p99, max), what ran on that processor during the long waits, and
# for the slowest 1 % of round trips the waits inside them (tail.py).
#
# Usage: bench/tunnel/tail.sh [build-dir] [interval-s] [count] [runner option ...]
#   e.g. bench/tunnel/tail.sh build/ci 0.01 1000
#        bench/tunnel/tail.sh build/ci/bench/bare-member 0.01 1000  (the bare data path)
# Needs root, perf with trace events, python3.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/ci}
interval=${2:-0.01}
count=${3:-1000}
# shellcheck source-path=SCRIPTDIR source=topology.sh
source "$top/bench/tunnel/topology.sh"

start_sessions "${@:4}"
tids=()
for p in $a_pid $relay_pid $b_pid; do for t in /proc/"$p"/task/*; do tids+=("${t##*/}"); done; done
filter() { local t out=""; for t in "${tids[@]}"; do out+="${out:+ || }$1 == $t"; done; echo "$out"; }
perf record -q -a -k CLOCK_MONOTONIC -o "$work/sched.data" \
  -e sched:sched_wakeup --filter "$(filter pid)" \
  -e sched:sched_switch >/dev/null 2>&1 &
perf_pid=$!
sleep 1
ip netns exec $A ping -D -c "$count" -i "$interval" -W 1 198.19.0.2 >"$work/ping.txt"
kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
# ping -D stamps the wall clock; perf takes the monotonic one (this perf knows no other).
offset=$(python3 -c 'import time; print(time.time() - time.clock_gettime(time.CLOCK_MONOTONIC))')
roles=()
for who in A:$a_pid R:$relay_pid B:$b_pid; do
  for t in /proc/"${who#*:}"/task/*; do roles+=("${t##*/}=${who%%:*}:$(cat "$t/comm")"); done
done
perf script --ns -i "$work/sched.data" -F cpu,time,event,trace 2>/dev/null |
  python3 "$top/bench/tunnel/tail.py" "$work/ping.txt" "$offset" "${roles[@]}"
