#!/usr/bin/env python3
"""usage_compare.py GOT WANT [NEAR]: seatwatch-usage's JSON figures against
those usage_data.py worked out, each difference on a line of its own.
Means, hours and seat-hours may differ by NEAR (relative), and the mean over
working hours by ten times NEAR, where the store's recording rules ran on 5
minutes of their own rather than the report's;
every other figure, and every day's peak, must be the same."""
import json
import sys

got, want = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
near = float(sys.argv[3]) if len(sys.argv) > 3 else 1e-9
bad = []


def close(a, b, tolerance=1e-9):
    if a is None or b is None:
        return a is b
    return abs(a - b) <= tolerance * max(1, abs(b))


features = {(f["site"], f["licence"], f["feature"], f["version"]): f for f in got["features"]}
for w in want["features"]:
    key = (w["site"], w["licence"], w["feature"], w["version"])
    g = features.pop(key, None)
    if g is None:
        bad.append("missing %s" % (key,))
        continue
    for name in ["issued_latest", "issued_most", "usable_latest", "usable_most", "peak", "p95", "denials", "mean", "working_mean",
                 "hours_exhausted", "hours_queued"]:
        tolerance = near if name in ("mean", "hours_exhausted", "hours_queued") else 1e-9
        # Twice a working day the rules' own 5 minutes put a window of the
        # edge in or out: up to 2 of 120 windows, each worth the most seats.
        if name == "working_mean" and near > 1e-9:
            tolerance = 10 * near
        if not close(g[name], w[name], tolerance):
            bad.append("%s %s: got %s, want %s" % (key, name, g[name], w[name]))
    gh = [(h["user"], h["seat_hours"]) for h in g["top_holders"]]
    wh = [(h["user"], h["seat_hours"]) for h in w["top_holders"]]
    if len(gh) != len(wh) or any(a[0] != b[0] or not close(a[1], b[1], near) for a, b in zip(gh, wh)):
        bad.append("%s holders: got %s, want %s" % (key, gh, wh))
    if g["days"] != w["days"]:
        first = [(a, b) for a, b in zip(g["days"], w["days"]) if a != b][:2]
        bad.append("%s days: %d, want %d; first differences %s" % (key, len(g["days"]), len(w["days"]), first))
for key in features:
    bad.append("not in the data: %s" % (key,))
if (got["from"], got["to"]) != (want["from"], want["to"]):
    bad.append("period %s to %s, want %s to %s" % (got["from"], got["to"], want["from"], want["to"]))
print("\n".join(bad))
sys.exit(1 if bad else 0)
