#!/usr/bin/env bash
# Where a ping through the tunnel spends its time: the benchmark's topology
# with the session as the service runs it, a packet capture at every hop
# (both adapters, both ends of both veth links; one clock), and per hop the
# median, mean, 90th and 99th percentile over the pings sent.
#
# Usage: bench/tunnel/hops.sh [build-dir] [interval-s] [count]
#   e.g. bench/tunnel/hops.sh build/ci 0.01 200   (the benchmark's ping)
#        bench/tunnel/hops.sh build/ci 0.001 1000 (threads never idle long)
# Needs root, tcpdump, python3.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/ci}
interval=${2:-0.01}
count=${3:-200}
# shellcheck source-path=SCRIPTDIR source=topology.sh
source "$top/bench/tunnel/topology.sh"

start_sessions
capture() {  # namespace interface name filter
  ip netns exec "$1" tcpdump -i "$2" -n --time-stamp-precision=nano -U -w "$work/$3.pcap" "$4" >/dev/null 2>&1 &
  pids+=($!)
}
capture $A "$(tap_of $A)" a-tap icmp; capture $A va a-va udp; capture $R ra r-ra udp
capture $R rb r-rb udp; capture $B vb b-vb udp; capture $B "$(tap_of $B)" b-tap icmp
# tcpdump gives no sign of being ready: pings until each capture has seen one.
ready() { local f; for f in "$work"/*.pcap; do [[ $(stat -c %s "$f") -gt 24 ]] || return 1; done; }
for _ in $(seq 100); do ip netns exec $A ping -c 1 -W 1 198.19.0.2 >/dev/null; ready && break; done
ready || { echo "captures did not start" >&2; exit 1; }
echo "ping every $interval s, $count times: $(ip netns exec $A ping -c "$count" -i "$interval" -q 198.19.0.2 | tail -1)"
ip netns exec $A ping -c 3 -i 0.01 -q 198.19.0.2 >/dev/null  # the last echo's hops reach every capture
for p in "${pids[@]:3}"; do kill -INT "$p" 2>/dev/null || true; done
wait "${pids[@]:3}" 2>/dev/null || true
for f in "$work"/*.pcap; do tcpdump -r "$f" -n -tt --time-stamp-precision=nano 2>/dev/null >"${f%.pcap}.txt"; done
python3 "$top/bench/tunnel/hops.py" "$work"
