#!/usr/bin/env bash
# A session over a bad network: member A reaches the relay through an
# impairing forwarder (loss, delay with jitter and reordering, duplication,
# a flood of junk, foreign, cut and replayed datagrams), member B directly.
# The session must stay up, report no lost connection, carry TCP, report
# the relay's absence in time and carry traffic again by itself once the
# relay is back. Addresses from 198.18.0.0/15 only.
# Usage: hostile_network_scenarios.sh <test-relay> <session-runner> <impair>
set -uo pipefail
relay_bin=$1 runner_bin=$2 impair_bin=$3
tag=qhn$$
# shellcheck source=scenario_lib.sh
source "$(dirname "$0")/scenario_lib.sh"
now() { date +%s.%N; }
make_namespaces
start_relay() {
  ip netns exec $R "$relay_bin" --listen 0.0.0.0:5000 --session $ID_A:$KEY_A:room --session $ID_B:$KEY_B:room \
    >>"$work/relay.log" 2>&1 &
  relay_pid=$!; pids+=($relay_pid)
}
impair_pid=
impair() {  # forwarder options...
  [[ -n $impair_pid ]] && { kill "$impair_pid" 2>/dev/null; wait "$impair_pid" 2>/dev/null; }
  ip netns exec $R "$impair_bin" --listen 198.18.1.254:6000 --to 127.0.0.1:5000 "$@" >>"$work/impair.log" 2>&1 &
  impair_pid=$!; pids+=($impair_pid)
  wait_for "$work/impair.log" forwarding 5
  : >"$work/impair.log"
}
start_relay
impair
start_member $A a 198.18.1.254:6000 198.19.0.1 $ID_A $KEY_A
a_pid=$member_pid
start_member $B b 198.18.2.254:5000 198.19.0.2 $ID_B $KEY_B
check "member A reports its first answered ping" wait_for "$work/a.out" FirsPingSucceed 10
check "member B reports its first answered ping" wait_for "$work/b.out" FirsPingSucceed 10
check "ping A -> B over the tunnel" reach $A 198.19.0.2
cat >"$work/tcp.py" <<'PY'
import socket, sys
if sys.argv[1] == "receive":  # port count-file: counts one connection's bytes
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(sys.argv[2]))); s.listen(1); open(sys.argv[3] + ".ready", "w").close()
    c, _ = s.accept(); n = 0
    while True:
        b = c.recv(65536)
        if not b: break
        n += len(b)
    open(sys.argv[3], "w").write(str(n))
else:  # send address port bytes
    c = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=60)
    c.sendall(bytes(int(sys.argv[4]))); c.shutdown(socket.SHUT_WR); c.recv(1)
PY
transfers=0
tcp_completes() {  # bytes: a TCP transfer A -> B ends with everything received
  transfers=$((transfers + 1))
  local port=$((7000 + transfers)) result="$work/received.$transfers"
  ip netns exec $B timeout 90 python3 "$work/tcp.py" receive $port "$result" & local receiver=$!
  for _ in $(seq 50); do [[ -e $result.ready ]] && break; sleep 0.1; done
  ip netns exec $A timeout 60 python3 "$work/tcp.py" send 198.19.0.2 $port "$1"
  wait $receiver
  [[ "$(cat "$result" 2>/dev/null)" == "$1" ]]
}
no_lost_connection() { ! grep -q VpnPingFailed "$work/a.out"; }

for phase in "--loss 0.05" "--loss 0.2" "--delay 50 --jitter 20" "--duplicate 0.1 --delay 5 --jitter 4"; do
  # shellcheck disable=SC2086
  impair $phase
  check "[$phase] TCP through the tunnel completes" tcp_completes 1000000
  check "[$phase] pings still cross" reach $A 198.19.0.2
  # One whole ping cycle and more under these conditions.
  sleep 6
  check "[$phase] no lost connection reported" no_lost_connection
done

# A flood towards A from the relay's address: junk, a foreign session,
# cut datagrams and replays of 40 genuine ones, as fast as the forwarder can.
udp_in() { ip netns exec $A awk '/^Udp:/ {n++} /^Udp:/ && n == 2 {print $2 + $6}' /proc/net/snmp; }
tap_a=$(ip -n $A -o link | grep -o 'qtap[0-9]*' | head -1)
fds_before=$(ls /proc/$a_pid/fd | wc -l)
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$a_pid/status)
rx_before=$(ip netns exec $A cat /sys/class/net/$tap_a/statistics/rx_packets)
lines_before=$(wc -l <"$work/a.err")
udp_before=$(udp_in)
impair --flood 200000
# Traffic while the forwarder captures the datagrams it will replay.
reach $A 198.19.0.2 >/dev/null
sleep 10
fds_after=$(ls /proc/$a_pid/fd | wc -l)
rss_after=$(awk '/VmRSS/ {print $2}' /proc/$a_pid/status)
rx_after=$(ip netns exec $A cat /sys/class/net/$tap_a/statistics/rx_packets)
udp_after=$(udp_in)
lines=$(( $(wc -l <"$work/a.err") - lines_before ))
echo "     flood of 10 s: $((udp_after - udp_before)) datagrams at A's socket, $lines log lines," \
  "$((rx_after - rx_before)) frames into A's adapter," \
  "RSS $rss_before -> $rss_after kB, descriptors $fds_before -> $fds_after"
check "[flood] the flood reached A" test $((udp_after - udp_before)) -gt 100000
check "[flood] pings still cross" reach $A 198.19.0.2 10
check "[flood] replays never reach the adapter (40 captured)" test $((rx_after - rx_before)) -le 60
check "[flood] the log stays bounded" test "$lines" -le 30
check "[flood] memory stays flat" test $((rss_after - rss_before)) -le 4096
check "[flood] descriptors stay flat" test "$fds_after" -eq "$fds_before"
check "[flood] no lost connection reported" no_lost_connection
impair

# The relay goes away: a failure report within one cycle's time (24 s of
# attempts after at most a 5 s pause), then traffic again by itself once
# the relay is back.
gone=$(now)
kill "$relay_pid"; wait "$relay_pid" 2>/dev/null
check "relay gone: a lost connection is reported" wait_for "$work/a.out" VpnPingFailed 35
after=$(python3 -c "print(round($(now) - $gone, 1))")
echo "     the first failure report came $after s after the relay went"
check "relay gone: reported within one cycle (29 s)" python3 -c "import sys; sys.exit(0 if $after <= 31 else 1)"
start_relay
back=$(now)
check "relay back: traffic resumes without a new session" reach $A 198.19.0.2 150
echo "     traffic resumed $(python3 -c "print(round($(now) - $back, 1))") s after the relay came back"
check "the session was not restarted" test "$(count "$work/a.out" FirsPingSucceed)" -eq 1

finish "hostile network"
