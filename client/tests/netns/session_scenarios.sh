#!/usr/bin/env bash
# Scenario tests of whole VPN sessions: members in namespaces of their own,
# each with its own TAP and host state root, through the test relay in a
# third namespace. Addresses from 198.18.0.0/15 only.
# Usage: session_scenarios.sh <test-relay> <session-runner>
set -uo pipefail
relay_bin=$1 runner_bin=$2
tag=qss$$
# shellcheck source=scenario_lib.sh
source "$(dirname "$0")/scenario_lib.sh"
C=$tag-c
ID_C=c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3 KEY_C=55555555555555555555555555555555
make_namespaces $A $B $C

ip netns exec $R "$relay_bin" --listen 0.0.0.0:5000 --session $ID_A:$KEY_A:room --session $ID_B:$KEY_B:room \
  >"$work/relay.log" 2>&1 & pids+=($!)
ip netns exec $R "$relay_bin" --listen 0.0.0.0:5001 --no-pong --session $ID_C:$KEY_C:quiet \
  >"$work/silent.log" 2>&1 & pids+=($!)
start_member $C c 198.18.3.254:5001 198.19.0.3 $ID_C $KEY_C
start_member $A a 198.18.1.254:5000 198.19.0.1 $ID_A $KEY_A --restart-after 20
start_member $B b 198.18.2.254:5000 198.19.0.2 $ID_B $KEY_B
t0=$(date +%s.%N)

check "member A reports its first answered ping" wait_for "$work/a.out" FirsPingSucceed 10
check "member B reports its first answered ping" wait_for "$work/b.out" FirsPingSucceed 10
check "ping A -> B over the tunnel" reach $A 198.19.0.2
check "ping B -> A over the tunnel" reach $B 198.19.0.1
check "full-size frames (1514 bytes) cross whole, A -> B" ip netns exec $A ping -M do -s 1472 -c 3 -W 2 -q 198.19.0.2
check "full-size frames (1514 bytes) cross whole, B -> A" ip netns exec $B ping -M do -s 1472 -c 3 -W 2 -q 198.19.0.1
mac_b=$(ip -n $B -o link | grep -o 'qtap[0-9]*: .*link/ether [0-9a-f:]*' | awk '{print $NF}')
check "ARP exchange: A learnt B's adapter address" bash -c "ip -n $A neigh show 198.19.0.2 | grep -qi '$mac_b'"

# A local program's limited broadcast in A reaches B from A's virtual
# address with a valid checksum, and B does not send it back.
cat >"$work/bcast.py" <<'PY'
import socket, struct, sys, time
def csum(src, udp):
    ps = socket.inet_aton(src) + socket.inet_aton("255.255.255.255") + struct.pack("!BBH", 0, 17, len(udp))
    d = ps + udp + (b"\0" if len(udp) % 2 else b"")
    s = sum(struct.unpack("!%dH" % (len(d) // 2), d))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return s == 0xFFFF
mode = sys.argv[1]
if mode == "send":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("127.0.0.1", 0))
    for _ in range(int(sys.argv[2])): s.sendto(b"lan-discovery", ("255.255.255.255", 47777)); time.sleep(0.2)
else:  # capture <seconds> <wanted source>
    r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP); r.settimeout(0.2)
    end = time.time() + float(sys.argv[2]); found = 0
    while time.time() < end:
        try: pkt = r.recv(4096)
        except socket.timeout: continue
        h = (pkt[0] & 15) * 4; src = socket.inet_ntoa(pkt[12:16]); udp = pkt[h:]
        if len(udp) < 8 or struct.unpack("!H", udp[2:4])[0] != 47777 or src != sys.argv[3]: continue
        ok = udp[8:] == b"lan-discovery" and udp[6:8] != b"\0\0" and csum(src, udp)
        print("seen", src, "valid" if ok else "invalid"); found += 1
    print("count", found)
PY
ip netns exec $B python3 "$work/bcast.py" capture 4 198.19.0.1 >"$work/cap-b.txt" & capb=$!
ip netns exec $A python3 "$work/bcast.py" capture 4 198.19.0.2 >"$work/cap-a.txt" & capa=$!
sleep 0.5
ip netns exec $A python3 "$work/bcast.py" send 5
wait $capb $capa
check "A's limited broadcast arrives in B from 198.19.0.1 with a valid checksum" \
  bash -c "grep -q 'seen 198.19.0.1 valid' '$work/cap-b.txt' && ! grep -q invalid '$work/cap-b.txt'"
check "B does not relay it back to A" grep -q "count 0" "$work/cap-a.txt"

# Aborting A's session lets go of the adapter; a new session on it works.
check "A's session restarts" wait_for "$work/a.out" "session restarted" 30
check "after the abort no handle of the adapter stays open" grep -q "adapter handles open after abort: 0" "$work/a.out"
check "the new session reports its first answered ping" bash -c "for i in \$(seq 100); do [ \$(grep -c FirsPingSucceed '$work/a.out') -ge 2 ] && exit 0; sleep 0.1; done; exit 1"
check "ping A -> B over the new session" reach $A 198.19.0.2

# A relay that never answers: the first failure report 24 s after the pumps
# start, the next 29 s later.
check "silent relay: first StatusReportVpnPingFailed" wait_for "$work/c.out" VpnPingFailed 40
check "silent relay: second StatusReportVpnPingFailed" \
  bash -c "for i in \$(seq 450); do [ \$(grep -c VpnPingFailed '$work/c.out') -ge 2 ] && exit 0; sleep 0.1; done; exit 1"
read -r first second < <(grep VpnPingFailed "$work/c.out" | awk '{printf "%s ", $1}')
started=$(grep -m1 "Connecting to server" "$work/c.err" | awk '{print $1}')
echo "     silent relay: connected at ${started}s, failure reports at ${first}s and ${second}s"
check "first report about 24 s after the pumps start" python3 -c "import sys; sys.exit(0 if 22 <= $first - $started <= 28 else 1)"
check "next report about 29 s later" python3 -c "import sys; sys.exit(0 if 26 <= $second - $first <= 33 else 1)"
check "three retry lines per failed cycle" bash -c "[ \$(grep -c 'INFO\]\[client\] Ping failed, retrying in 3 seconds' '$work/c.err') -ge 6 ]"
check "the lost-connection warning per failed cycle" bash -c "[ \$(grep -c 'WARN\]\[client\] Ping failed after 3 re-tries, we have probably lost connection to the server' '$work/c.err') -ge 2 ]"
check "silent relay: no StatusReportFirsPingSucceed" bash -c "! grep -q FirsPingSucceed '$work/c.out'"
check "answering relay: B reported its first success exactly once and no failure" \
  bash -c "[ \$(grep -c FirsPingSucceed '$work/b.out') -eq 1 ] && ! grep -q VpnPingFailed '$work/b.out'"

finish scenario
