#!/usr/bin/env bash
# The frame pumps on a real TAP device: a frame longer than the read buffer
# is dropped as a failed read (a Linux TAP cuts it silently), and a session
# whose interface is deleted under it does not spin or flood its log.
# Members in namespaces of their own through the test relay in a third;
# addresses from 198.18.0.0/15 only.
# Usage: pump_device_scenarios.sh <test-relay> <session-runner>
set -uo pipefail
relay_bin=$1 runner_bin=$2
tag=qpd$$
# shellcheck source=scenario_lib.sh
source "$(dirname "$0")/scenario_lib.sh"
make_namespaces
ip netns exec $R "$relay_bin" --listen 0.0.0.0:5000 --verbose --session $ID_A:$KEY_A:room --session $ID_B:$KEY_B:room \
  >"$work/relay.log" 2>&1 & pids+=($!)
start_member $A a 198.18.1.254:5000 198.19.0.1 $ID_A $KEY_A --log-level warn
a_pid=$member_pid
start_member $B b 198.18.2.254:5000 198.19.0.2 $ID_B $KEY_B --log-level warn

check "member A reports its first answered ping" wait_for "$work/a.out" FirsPingSucceed 10
check "member B reports its first answered ping" wait_for "$work/b.out" FirsPingSucceed 10
check "ping A -> B over the tunnel" reach $A 198.19.0.2
tap_a=$(ip -n $A -o link | grep -o 'qtap[0-9]*' | head -1)

# The read buffer was made for MTU 1500; a larger MTU set afterwards makes
# the system hand out 2542-byte frames.
ip -n $A link set "$tap_a" mtu 2528
ip netns exec $A ping -c 3 -i 0.2 -W 1 -s 2500 -M do 198.19.0.2 >/dev/null 2>&1
check "a frame longer than the read buffer is a failed read" \
  wait_for "$work/a.err" "Can't read from TAP: More data is available. (os error -2147024662)" 5
check "no cut frame of it reaches the relay" bash -c "! grep -q '^frame 1518 bytes from a1a1a1a1' '$work/relay.log'"
ip -n $A link set "$tap_a" mtu 1500
check "full-size frames still cross whole" ip netns exec $A ping -M do -s 1472 -c 3 -W 2 -q 198.19.0.2

# The interface goes away under the running session: every read now fails
# at once and the descriptor stays ready.
before=$(count "$work/a.err" "Can't read from TAP")
ip -n $A link del "$tap_a"
check "the failed read is logged" bash -c "for i in \$(seq 50); do [ \$(grep -c \"Can't read from TAP\" '$work/a.err') -gt $before ] && exit 0; sleep 0.1; done; exit 1"
t0=$(cpu_ticks "$a_pid")
# An observation window for what must not happen: a spin shows within milliseconds.
sleep 2
t1=$(cpu_ticks "$a_pid")
hz=$(getconf CLK_TCK)
lines=$(( $(count "$work/a.err" "Can't read from TAP") - before ))
grep "Can't read from TAP" "$work/a.err" | tail -1 | sed 's/^/     /'
echo "     after the interface was deleted: $lines read error line(s), $(( (t1 - t0) * 100 / hz / 2 ))% of a core"
check "the log stays bounded" test "$lines" -le 5
check "the session does not spin" test $(( (t1 - t0) * 100 / hz / 2 )) -lt 20
check "the session still pings its relay" bash -c "! grep -q VpnPingFailed '$work/a.out'"

finish "pump device"
