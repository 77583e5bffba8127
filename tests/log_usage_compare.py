#!/usr/bin/env python3
"""log_usage_compare.py GOT TRUTH LAYOUT FROM TO: seatwatch-usage's JSON
figures for the period (FROM, TO] of a backfilled log against what
log_data.py says happened, each difference on a line of its own.

The store knows what the log's time series wrote: a sample a series a
minute, at the minute's last change, with the value after it. So a count's
rise in the period is that of its samples within it, and the seats held in
5 minutes are the most of the value held as they began and of the samples
within them. Figures the generator's events give, worked out the way a
store sees them, must be the program's exactly."""
import bisect
import json
import sys
import time

got, truth = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
layout, start, end = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
BOUNDS = [60, 300, 900, 3600, 14400, 28800, 86400, 604800, float("inf")]
WINDOW = 300
bad = []


def samples(changes):
    """(time, value) per minute: the last change's time and the value then;
    `changes` are (time, value after it) in order."""
    out = {}
    for at, value in changes:
        out[at // 60] = (at, value)
    return [out[m] for m in sorted(out)]


def rise(series):
    """What a count's samples rose by within the period."""
    before = [v for t, v in series if t <= start]
    within = [v for t, v in series if start < t <= end]
    return (within[-1] - (before[-1] if before else 0)) if within else 0


def window_of(at):
    return -(-at // WINDOW) * WINDOW


# The denials as the log dates them: the records layout writes them to the minute.
denied = sorted((d[2] - d[2] % 60 if layout == "records" else d[2], d[0], d[1]) for d in truth["denied"])
features = sorted(truth["features"])
expected = {}
for feature in features:
    mine = [d for d in denied if d[1] == feature]
    total = samples((at, n + 1) for n, (at, _, _) in enumerate(mine))
    counted = [(t, v - (total[i - 1][1] if i else 0)) for i, (t, v) in enumerate(total) if start < t <= end]
    week = {day: [0] * 24 for day in ("mon", "tue", "wed", "thu", "fri", "sat", "sun")}
    for t, n in counted:
        tm = time.gmtime(window_of(t) - 1)
        week[("mon", "tue", "wed", "thu", "fri", "sat", "sun")[tm.tm_wday]][tm.tm_hour] += n
    users, denied_in = {}, {}  # denied_in: window -> users whose count rose in it
    for user in sorted({d[2] for d in mine}):
        series = samples((at, n + 1) for n, (at, _, _) in enumerate(d for d in mine if d[2] == user))
        if rise(series):
            users[user] = rise(series)
        for t, _ in series:
            if start < t <= end:
                denied_in.setdefault(window_of(t), set()).add(user)
    for t, _ in counted:
        denied_in.setdefault(window_of(t), set())
    # Sessions by the histogram's samples: a sample whenever one closes.
    closed = sorted((s[5], s[5] - s[4]) for s in truth["closed"] if s[0] == feature)
    hist = samples((at, [sum(1 for _, length in closed[:i + 1] if length <= b) for b in BOUNDS])
                   for i, (at, _) in enumerate(closed))
    before = [v for t, v in hist if t <= start]
    within = [v for t, v in hist if start < t <= end]
    buckets = [a - b for a, b in zip(within[-1], before[-1] if before else [0] * len(BOUNDS))] if within else [0] * 9

    def quantile(q):
        rank, below, lower = q * buckets[-1], 0, 0
        for bound, cumulative in zip(BOUNDS, buckets):
            if cumulative >= rank and cumulative > below:
                return lower if bound == float("inf") else lower + (bound - lower) * (rank - below) / (cumulative - below)
            lower, below = (bound if bound != float("inf") else lower), max(below, cumulative)
        return lower
    count = buckets[-1]
    sessions = {"count": count, "median_seconds": quantile(0.5) if count else None,
                "p90_seconds": quantile(0.9) if count else None}
    # Seats held: every checkout and its end, in the order the log has them.
    steps = sorted([(s[4], 0, s[3]) for s in truth["closed"] + truth["open"] if s[0] == feature] +
                   [(s[5], -1, -s[3]) for s in truth["closed"] if s[0] == feature])
    held, changes = 0, []
    for at, _, by in steps:
        held += by
        changes.append((at, held))
    held_samples = samples(changes)
    times = [t for t, _ in held_samples]

    def held_in(w):
        """The most seats held at any moment of the 5 minutes ending at w."""
        i = bisect.bisect_right(times, w - WINDOW)
        values = [held_samples[i - 1][1]] if i else []
        values += [v for t, v in held_samples[i:] if t <= w]
        return max(values) if values else None
    peaks = [held_in(w) for w in range(start + WINDOW, end + 1, WINDOW) if times and times[0] <= w]
    peak = max(p for p in peaks if p is not None) if peaks else None
    demand, worst = peak, None
    for w in sorted(denied_in):
        asked = (held_in(w) or 0) + max(len(denied_in[w]), 1)
        if worst is None or asked > best:
            best, worst = asked, w
    if worst is not None and (demand is None or best > demand):
        demand = best
    expected[feature] = {
        "turned_away": sum(n for _, n in counted),
        "users_turned_away": users, "turned_away_by_hour": week, "sessions": sessions, "peak": peak,
        "peak_demand": demand, "worst_5_minutes_end": worst}

by_feature = {f["feature"]: f for f in got["features"] if f["licence"] == layout}
if sorted(by_feature) != features:
    bad.append("features %s, not %s" % (sorted(by_feature), features))
for feature, want in expected.items():
    g = by_feature.get(feature)
    if g is None:
        continue
    have = dict(g, users_turned_away={u["user"]: u["times"] for u in g["users_turned_away"]})
    for name, value in want.items():
        a, b = have.get(name), value
        if name == "sessions" and a:
            same = a["count"] == b["count"] and all(
                (a[k] is None and b[k] is None) or abs(a[k] - b[k]) < 1e-6 for k in ("median_seconds", "p90_seconds"))
        else:
            same = a == b
        if not same:
            bad.append(("%s %s %s: got %s, want %s" % (layout, feature, name, a, b))[:400])
    if g["peak_from"] != "log":
        bad.append("%s %s: peak from %s" % (layout, feature, g["peak_from"]))
print("\n".join(bad))
sys.exit(1 if bad else 0)
