"""A ping run's round trips as a distribution, from ping's own lines on stdin.

Prints median/p90/p99/average/maximum in milliseconds (nearest rank), and
"+<n> lost" when replies were missing.
"""
import math
import re
import sys

sent = 0
times = []
for line in sys.stdin:
    match = re.search(r"time=([0-9.]+) ms", line)
    if match:
        times.append(float(match.group(1)))
    match = re.search(r"^(\d+) packets transmitted", line)
    if match:
        sent = int(match.group(1))
if not times:
    print("no-replies")
    sys.exit(0)
times.sort()


def rank(q):
    return times[max(0, math.ceil(q * len(times)) - 1)]


text = "/".join(f"{v:.3f}" for v in (rank(0.5), rank(0.9), rank(0.99), sum(times) / len(times), times[-1]))
lost = sent - len(times) if sent else 0
print(text + (f"+{lost}lost" if lost > 0 else ""))
