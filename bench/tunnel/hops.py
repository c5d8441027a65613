"""Per-hop times of the pings captured by hops.sh (text dumps in one folder)."""
import math
import statistics
import sys

folder = sys.argv[1]

# The measured ping is the one that sent the most echoes (the others only
# checked that every capture runs).
with open(f"{folder}/a-tap.txt") as dump:
    ids = [line.split("id ")[1].split(",")[0] for line in dump if "echo request" in line]
measured_id = max(set(ids), key=ids.count)


def stamps(name, has=None, source=None):
    out = []
    with open(f"{folder}/{name}.txt") as dump:
        for line in dump:
            fields = line.split()
            if has and has not in line:
                continue
            if has and f"id {measured_id}," not in line:
                continue
            if source and not fields[2].startswith(source + "."):
                continue
            out.append(float(fields[0]))
    return out


# Each hop's packets in the order one echo meets them.
legs = [
    ("A: adapter to socket", stamps("a-tap", "echo request")),
    ("link A to relay", stamps("a-va", source="198.18.1.1")),
    ("relay: in to out", stamps("r-ra", source="198.18.1.1")),
    ("link relay to B", stamps("r-rb", source="198.18.2.254")),
    ("B: socket to adapter", stamps("b-vb", source="198.18.2.254")),
    ("B's system answers", stamps("b-tap", "echo request")),
    ("B: adapter to socket", stamps("b-tap", "echo reply")),
    ("link B to relay", stamps("b-vb", source="198.18.2.1")),
    ("relay: in to out, reply", stamps("r-rb", source="198.18.2.1")),
    ("link relay to A", stamps("r-ra", source="198.18.1.254")),
    ("A: socket to adapter", stamps("a-va", source="198.18.1.254")),
    ("reply at A's adapter", stamps("a-tap", "echo reply")),
]


def next_after(times, t, within=0.05):
    return next((x for x in times if t <= x < t + within), None)


hops = {name: [] for name, _ in legs[:-1]}
totals = []
for start in legs[0][1]:
    path = [start]
    for _, times in legs[1:]:
        t = next_after(times, path[-1])
        if t is None:
            break
        path.append(t)
    if len(path) != len(legs):
        continue
    for (name, _), a, b in zip(legs, path, path[1:]):
        hops[name].append((b - a) * 1e6)
    totals.append((path[-1] - path[0]) * 1e6)


def rank(values, q):
    return values[max(0, math.ceil(q * len(values)) - 1)]


def row(name, values):
    values = sorted(values)
    print(f"{name:24s} {statistics.median(values):9.1f} {statistics.mean(values):9.1f} "
          f"{rank(values, 0.9):9.1f} {rank(values, 0.99):9.1f}")


print(f"echoes followed through every hop: {len(totals)}")
print(f"{'from here to the next':24s} {'median':>9s} {'mean':>9s} {'p90':>9s} {'p99':>9s}  (us)")
for name, values in hops.items():
    if values:
        row(name, values)
if totals:
    row("whole round trip", totals)
