#!/usr/bin/env bash
# Where the threads on a ping's path spend each wake-up: the benchmark's
# topology with the session as the service runs it (or with the runner
# options given), pings every interval, and the scheduler's and system
# calls' trace events of the members' data threads and the relay's threads.
# Per thread: the scheduler's delay, the kernel's return from the waiting
# call, the process's own work until its output call (wakes.py).
#
# Usage: bench/tunnel/wakes.sh [build-dir] [interval-s] [count] [runner option ...]
#   e.g. bench/tunnel/wakes.sh build/ci 0.01 1000
# With QUARRO_BENCH_CPU_PROFILE=1 also where the members' data threads spend
# their processor time (perf's cpu-clock samples, by library and function).
# Needs root, perf with trace events, python3.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/ci}
interval=${2:-0.01}
count=${3:-1000}
# shellcheck source-path=SCRIPTDIR source=topology.sh
source "$top/bench/tunnel/topology.sh"

start_sessions "${@:4}"
threads=()
data_thread() { local t; for t in /proc/"$1"/task/*; do [[ $(cat "$t/comm") == quarro-data ]] && echo "${t##*/}"; done; }
threads+=("$(data_thread "$a_pid")=A-data" "$(data_thread "$b_pid")=B-data")
n=0
for t in /proc/"$relay_pid"/task/*; do threads+=("${t##*/}=relay-$n"); n=$((n + 1)); done
filter_of() {  # field
  local t out=""
  for t in "${threads[@]}"; do out+="${out:+ || }$1 == ${t%%=*}"; done
  echo "$out"
}
perf record -q -a -o "$work/wakes.data" \
  -e sched:sched_wakeup --filter "$(filter_of pid)" \
  -e sched:sched_switch --filter "$(filter_of prev_pid) || $(filter_of next_pid)" \
  -e raw_syscalls:sys_enter --filter "$(filter_of common_pid)" \
  -e raw_syscalls:sys_exit --filter "$(filter_of common_pid)" >/dev/null 2>&1 &
perf_pid=$!
if [[ -n ${QUARRO_BENCH_CPU_PROFILE:-} ]]; then
  perf record -q -e cpu-clock -c 10000 -t "${threads[0]%%=*},${threads[1]%%=*}" -o "$work/cpu.data" >/dev/null 2>&1 &
  cpu_pid=$!
fi
sleep 1
echo "ping every $interval s, $count times: $(ip netns exec $A ping -c "$count" -i "$interval" -q 198.19.0.2 | tail -1)"
kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
perf script -i "$work/wakes.data" -F comm,tid,cpu,time,event,trace 2>/dev/null | python3 "$top/bench/tunnel/wakes.py" "${threads[@]}"
if [[ -n ${cpu_pid:-} ]]; then
  kill -INT "$cpu_pid"; wait "$cpu_pid" 2>/dev/null || true
  echo "processor time of the members' data threads, by library, then the busiest functions:"
  perf report -i "$work/cpu.data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]'
  perf report -i "$work/cpu.data" --no-children --sort dso,sym --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25 | cut -c1-150
fi
