"""The scheduler's share of the slow round trips (tail.sh): `perf script`
output of sched_wakeup and sched_switch on standard input (monotonic clock),
the ping's output (-D, wall clock) and the wall clock's offset as the first
arguments, tid=role:comm for every traced thread after them.

A wait is the time from a thread's wake-up to its switch-in; what ran on
the processor it was woken onto during the wait is what held it (swapper:
that processor was idle, and had to be woken itself first). A thread that
ends up running elsewhere was moved off a busy processor.
"""
import bisect
import re
import statistics
import sys
from collections import Counter, defaultdict

ping_file = sys.argv[1]
offset = float(sys.argv[2])
roles = dict(arg.split("=", 1) for arg in sys.argv[3:])

pings = []  # (sent, answered, rtt ms)
for line in open(ping_file):
    m = re.match(r"\[([0-9.]+)\].*time=([0-9.]+) ms", line)
    if m:
        end, rtt = float(m.group(1)), float(m.group(2))
        pings.append((end - rtt / 1e3, end, rtt))

line_re = re.compile(r"^\s*\[(\d+)\]\s+([0-9.]+):\s+(\S+):\s+(.*)$")
woken = {}
waits = []  # (woken, running, role, holder, cpu woken onto, cpu run on)
# cpu -> [(start, end, command)]; named at the switch that ends the run, as
# a fork's child takes its new name only at its exec.
runs = defaultdict(list)
last_switch = {}
for line in sys.stdin:
    m = line_re.match(line)
    if not m:
        continue
    cpu, time, event, rest = m.groups()
    time = float(time) + offset
    if event == "sched:sched_wakeup":
        tid = re.search(r"pid=(\d+)", rest).group(1)
        target = re.search(r"target_cpu=(\d+)", rest).group(1)
        woken.setdefault(tid, (time, target))
    elif event == "sched:sched_switch":
        nxt = re.search(r"next_pid=(\d+)", rest).group(1)
        holder = re.search(r"prev_comm=(.*?) prev_pid=", rest).group(1)
        if cpu in last_switch:
            runs[cpu].append((last_switch[cpu], time, holder))
        last_switch[cpu] = time
        if nxt in woken:
            at, target = woken.pop(nxt)
            waits.append((at, time, roles.get(nxt, nxt), holder, target, cpu))


def group(role):
    return re.sub(r"\d+$", "N", role)


def holder_kind(holder):
    return "idle (swapper)" if holder.startswith("swapper") else holder


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, round(p / 100 * len(values)) - 1))]


by_role = defaultdict(list)
for w, r, role, *_ in waits:
    by_role[group(role)].append((r - w) * 1e6)
print(f"{'thread':28s} {'wakes':>6s} {'median':>8s} {'p90':>8s} {'p99':>8s} {'max':>8s}  (us from wake-up to running)")
for role, values in sorted(by_role.items()):
    if len(values) >= 50:
        print(f"{role:28s} {len(values):6d} {statistics.median(values):8.1f} {pct(values, 90):8.1f}"
              f" {pct(values, 99):8.1f} {max(values):8.1f}")



def ran_on(cpu, start, end):
    """Seconds each command ran on `cpu` within [start, end]."""
    timeline = runs[cpu]
    i = max(0, bisect.bisect_right(timeline, (start, "\uffff")) - 1)
    out = Counter()
    while i < len(timeline) and timeline[i][0] < end:
        piece = min(timeline[i][1], end) - max(timeline[i][0], start)
        if piece > 0:
            out[holder_kind(timeline[i][2])] += piece
        i += 1
    return out


long_waits = [x for x in waits if x[1] - x[0] > 0.0005]
held = Counter()
for w, r, _, _, target, _ in long_waits:
    held.update(ran_on(target, w, r))
moved = sum(1 for *_, target, cpu in long_waits if int(target) != int(cpu))
total_held = sum(held.values()) or 1
print(f"waits over 0.5 ms: {len(long_waits)} of {len(waits)}, {sum(r - w for w, r, *_ in long_waits) * 1e3:.0f} ms in all,"
      f" {moved} ended elsewhere; the processor woken onto meanwhile ran: " + ", ".join(f"{k} {100 * v / total_held:.0f} %" for k, v in held.most_common(6)))


def inside(sent, answered):
    """Waits that overlap one round trip, clipped to it (us)."""
    out = []
    for w, r, role, h, *_ in waits:
        clipped = min(r, answered) - max(w, sent)
        if clipped > 0:
            out.append((clipped * 1e6, role, h))
    return out


if not pings:
    sys.exit("no ping answers")
rtts = [p[2] for p in pings]
median = statistics.median(rtts)
slow = sorted(pings, key=lambda p: p[2])[-max(1, len(pings) // 100):]
typical = [sum(x[0] for x in inside(s, e)) for s, e, _ in pings]
print(f"round trips: {len(pings)}, median {median:.3f} ms; waits inside one: median {statistics.median(typical):.0f} us")
print(f"the slowest {len(slow)} (1 %): round trip ms, waits inside it us, the longest wait (thread, holder)")
covered = excess = 0.0
for s, e, rtt in slow:
    mine = inside(s, e)
    total = sum(x[0] for x in mine)
    top = max(mine, default=(0, "-", "-"))
    covered += min(total / 1e3, rtt - median)
    excess += rtt - median
    print(f"  {rtt:7.3f} {total:8.0f}   {top[0]:7.0f} {top[1]} ({holder_kind(top[2])})")
print(f"waits for a processor make {100 * covered / excess if excess else 0:.0f} % of the slow round trips' time above the median")
