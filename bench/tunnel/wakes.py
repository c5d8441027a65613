"""Each wake-up of the threads on a ping's path, from `perf script` output of
sched_wakeup, sched_switch and raw_syscalls events (wakes.sh).

A wake-up is a thread put to sleep (prev_state S) and switched in again. Per
thread and by how long it slept, the median of: wake-up to on the processor
(the scheduler), on the processor to the return of the waiting call (the
kernel's own wake-up path), that return to the first output call (the
process's work: sendmmsg, writev, write, sendto, sendmsg), and the calls made
in between; when the same turn on the processor makes a second output call
(a member writes a frame to its adapter, then sends the system's answer),
the time from the end of the first to the second and the calls between.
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
seconds = defaultdict(list)  # (name, slept class) -> [(then, calls)]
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
        if str(prev) in names:
            s = state[prev]
            if s.get("second") and "done" in s["second"]:
                seconds[s["key"]].append(s["second"].pop("done"))
                s["second"]["counted"] = True
            if prev_state.startswith("S"):
                state[prev] = {"sleeping": True, "since": time}
        if str(nxt) in names:
            s = state[nxt]
            if s.get("sleeping") and "woken" in s:
                state[nxt] = {"wake": s, "in": time, "calls": 0}
    elif str(tid) in names:
        s = state[tid]
        nr = int(re.search(r"NR (\d+)", rest).group(1))
        if "second" in s:
            second = s["second"]
            if "done" in second or "counted" in second:
                continue
            if event == "raw_syscalls:sys_exit" and "from" not in second:
                second["from"] = time
            elif event == "raw_syscalls:sys_enter" and "from" in second:
                if nr in OUTPUT_CALLS:
                    second["done"] = ((time - second["from"]) * 1e6, second["calls"])
                else:
                    second["calls"] += 1
            continue
        if "in" not in s:
            continue
        if event == "raw_syscalls:sys_exit" and "exit" not in s:
            s["exit"] = time
        elif event == "raw_syscalls:sys_enter" and "exit" in s:
            if nr in OUTPUT_CALLS:
                w = s["wake"]
                slept = w["woken"] - w["since"]
                key = (names[str(tid)], "slept over 2 ms" if slept > 0.002 else "slept under 2 ms")
                rows[key].append(((s["in"] - w["woken"]) * 1e6, (s["exit"] - s["in"]) * 1e6,
                                  (time - s["exit"]) * 1e6, s["calls"]))
                state[tid] = {"key": key, "second": {"calls": 0}}
            else:
                s["calls"] += 1

print(f"{'thread':16s} {'':16s} {'wakes':>6s} {'to run':>8s} {'kernel':>8s} {'process':>8s} {'calls':>6s}"
      f" {'seconds':>8s} {'then':>8s} {'calls':>6s}  (median us; calls before the output)")
for key, values in sorted(rows.items()):
    name, slept = key
    med = [statistics.median(v[i] for v in values) for i in range(4)]
    more = seconds.get(key, [])
    then = (f"{len(more):8d} {statistics.median(v[0] for v in more):8.1f} {statistics.median(v[1] for v in more):6.0f}"
            if more else f"{0:8d} {'-':>8s} {'-':>6s}")
    print(f"{name:16s} {slept:16s} {len(values):6d} {med[0]:8.1f} {med[1]:8.1f} {med[2]:8.1f} {med[3]:6.0f} {then}")
