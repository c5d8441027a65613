"""Each wake-up of the threads on a ping's path, from `perf script` output of
sched_wakeup, sched_switch and raw_syscalls events (wakes.sh).

A wake-up is a thread put to sleep (prev_state S) and switched in again. Per
thread and by how long it slept, the median of: wake-up to on the processor
(the scheduler), on the processor to the return of the waiting call (the
kernel's own wake-up path), that return to the first output call (the
process's work: sendmmsg, writev, write, sendto, sendmsg), and the calls made
in between.
"""
import re
import statistics
import sys
from collections import defaultdict

names = dict(arg.split("=", 1) for arg in sys.argv[1:])  # tid=name
OUTPUT_CALLS = {307, 20, 1, 44, 46}  # sendmmsg, writev, write, sendto, sendmsg

line_re = re.compile(r"^\s*(\S+)\s+(\d+)\s+\[\d+\]\s+([0-9.]+):\s+(\S+):\s+(.*)$")
events = []
for line in sys.stdin:
    m = line_re.match(line)
    if not m:
        continue
    _, tid, time, event, rest = m.groups()
    events.append((float(time), int(tid), event, rest))
events.sort(key=lambda e: e[0])

state = defaultdict(dict)
rows = defaultdict(list)  # (name, slept class) -> [(sched, kernel, process, calls)]
for time, tid, event, rest in events:
    if event == "sched:sched_wakeup":
        m = re.search(r"pid=(\d+)", rest)
        wakee = int(m.group(1)) if m else -1
        s = state[wakee]
        if s.get("sleeping") and "woken" not in s:
            s["woken"] = time
    elif event == "sched:sched_switch":
        prev = int(re.search(r"prev_pid=(\d+)", rest).group(1))
        nxt = int(re.search(r"next_pid=(\d+)", rest).group(1))
        prev_state = re.search(r"prev_state=(\S+)", rest).group(1)
        if str(prev) in names and prev_state.startswith("S"):
            state[prev] = {"sleeping": True, "since": time}
        if str(nxt) in names:
            s = state[nxt]
            if s.get("sleeping") and "woken" in s:
                state[nxt] = {"wake": s, "in": time, "calls": 0}
    elif str(tid) in names:
        s = state[tid]
        if "in" not in s:
            continue
        nr = int(re.search(r"NR (\d+)", rest).group(1))
        if event == "raw_syscalls:sys_exit" and "exit" not in s:
            s["exit"] = time
        elif event == "raw_syscalls:sys_enter" and "exit" in s:
            if nr in OUTPUT_CALLS:
                w = s["wake"]
                slept = w["woken"] - w["since"]
                key = (names[str(tid)], "slept over 2 ms" if slept > 0.002 else "slept under 2 ms")
                rows[key].append(((s["in"] - w["woken"]) * 1e6, (s["exit"] - s["in"]) * 1e6,
                                  (time - s["exit"]) * 1e6, s["calls"]))
                state[tid] = {}
            else:
                s["calls"] += 1

print(f"{'thread':16s} {'':16s} {'wakes':>6s} {'to run':>8s} {'kernel':>8s} {'process':>8s} {'calls':>6s}"
      "  (median us; calls before the output)")
for (name, slept), values in sorted(rows.items()):
    med = [statistics.median(v[i] for v in values) for i in range(4)]
    print(f"{name:16s} {slept:16s} {len(values):6d} {med[0]:8.1f} {med[1]:8.1f} {med[2]:8.1f} {med[3]:6.0f}")
