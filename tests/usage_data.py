#!/usr/bin/env python3
"""Months of seatwatch series with known figures, for seatwatch-usage's tests.

usage_data.py START DAYS DIR [FROM TO [FROM2 TO2]] writes, for the DAYS days from START
(seconds since the epoch, a multiple of 300):
  DIR/data.om    the series in OpenMetrics, for promtool tsdb create-blocks-from
  DIR/data.prom  the same in the text format with millisecond times, for an
                 import API
  DIR/expected.json  every figure seatwatch-usage must give, worked out here
                 from the samples, as its JSON output writes them (without the
                 verdict and the store's address)
  DIR/expected-part.json  the same for FROM to TO, when given, and
                 DIR/expected-wide.json for FROM2 to TO2
The mean over working hours is over the windows that start from 08:00 to
18:00 UTC, Monday to Friday.

The scrapes come every 5 minutes, and on every tenth day every minute,
17 s past, so that no sample falls on a 5-minute boundary. A user who holds
nothing has no series at that scrape, as the exporter writes them.
"""
import bisect
import json
import random
import sys
import time

start, days, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
end = start + days * 86400
rng = random.Random(43)

# (site, licence, feature, version); instances that export it.
SOLVER = ("north", "cad", "SOLVER", "1")
DESIGNER = ("north", "cad", "DESIGNER", "")
MESH = ("south", "mesh", "MESH", "2024")
VIEWER = ("", "old", "VIEWER", "")
INSTANCES = {SOLVER: ["a:9328", "b:9328"], DESIGNER: ["a:9328"], MESH: ["c:9328"], VIEWER: ["d:9328"]}


def scrape_times():
    for day in range(days):
        step = 60 if day % 10 == 0 else 300
        base = start + day * 86400
        for k in range(86400 // step):
            yield base + k * step + 17


def values_at(t):
    """Every series' value at one scrape: {(key, name, extra labels): value}."""
    day, second = divmod(t - start, 86400)
    hour = second / 3600
    v = {}
    # SOLVER: 20 seats, never more than 8 in use but half an hour of 11.
    used = rng.randint(2, 8)
    if day == 40 and 11 <= hour < 11.5:
        used = 11
    v[(SOLVER, "issued", ())] = 20
    v[(SOLVER, "used", ())] = used
    v[(SOLVER, "user", (("user", "alice"), ("host", "ws1")))] = 1
    v[(SOLVER, "user", (("user", "alice"), ("host", "ws2")))] = 1
    if day % 7 < 5 and 9 <= hour < 17:
        v[(SOLVER, "user", (("user", "bob"), ("host", "ws3")))] = 1
    carol = rng.randint(0, 3)
    if carol:
        v[(SOLVER, "user", (("user", "carol"), ("host", "lab")))] = carol
    # DESIGNER: 10 seats, all in use from 14:00 to 17:00 every week, with a
    # queue from 15:00 to 16:00, each scrape then a denial; the server
    # restarts on day 60, and its count with it.
    full = day % 7 == 3 and 14 <= hour < 17
    v[(DESIGNER, "issued", ())] = 10
    v[(DESIGNER, "used", ())] = 10 if full else rng.randint(4, 9)
    v[(DESIGNER, "queued", ())] = 2 if full and 15 <= hour < 16 else 0
    values_at.denied = 0 if (day == 60 and second < 17 + 300) else values_at.denied + (1 if full else 0)
    v[(DESIGNER, "denied", ())] = values_at.denied
    v[(DESIGNER, "user", (("user", "dave"), ("host", "ws9")))] = 2
    # MESH: 8 seats, 6 from day 45.
    v[(MESH, "issued", ())] = 8 if day < 45 else 6
    v[(MESH, "used", ())] = rng.randint(0, 5)
    # VIEWER: no site label.
    v[(VIEWER, "issued", ())] = 4
    v[(VIEWER, "used", ())] = rng.randint(0, 2)
    return v


values_at.denied = 0

METRIC = {"issued": "seatwatch_feature_seats_issued", "used": "seatwatch_feature_seats_used",
          "queued": "seatwatch_feature_seats_queued", "denied": "seatwatch_feature_seats_denied",
          "user": "seatwatch_feature_user_seats"}


def labels(key, name, extra, instance):
    site, licence, feature, version = key
    pairs = [("job", "seatwatch"), ("instance", instance)]
    if site:
        pairs.append(("site", site))
    pairs.append(("licence", licence))
    if name != "user":
        pairs.append(("from", "report"))
    pairs.append(("feature", feature))
    if version:
        pairs.append(("version", version))
    pairs += list(extra)
    return ",".join('%s="%s"' % p for p in pairs)


# Samples kept per series for the figures: series -> [(t, value)].
series = {}
times = []
with open(out + "/data.om", "w") as om, open(out + "/data.prom", "w") as prom:
    lines = {}
    for t in scrape_times():
        times.append(t)
        for (key, name, extra), value in values_at(t).items():
            series.setdefault((key, name, extra), []).append((t, value))
            for instance in INSTANCES[key]:
                lines.setdefault(METRIC[name], []).append((labels(key, name, extra, instance), t, value))
        # The licence file's own statement, which no figure may take.
        lines.setdefault(METRIC["issued"], []).append(
            ('job="seatwatch",instance="a:9328",site="north",licence="cad",from="licence",feature="SOLVER",'
             'version="1"', t, 99))
    for metric, samples in lines.items():
        # OpenMetrics wants a family's samples together, each series' in order.
        om.write("# TYPE %s gauge\n" % metric)
        samples.sort(key=lambda s: (s[0], s[1]))
        for lab, t, value in samples:
            om.write("%s{%s} %s %d\n" % (metric, lab, value, t))
            prom.write("%s{%s} %s %d\n" % (metric, lab, value, t * 1000))
    om.write("# EOF\n")


def in_window(samples, end_t):
    """The samples of the 5 minutes that end at end_t."""
    times = samples_times[id(samples)]
    return [v for _, v in samples[bisect.bisect_right(times, end_t - 300):bisect.bisect_right(times, end_t)]]


samples_times = {id(s): [t for t, _ in s] for s in series.values()}


def value_at(samples, index, point):
    """The last sample at or before point, within 5 minutes: a query's value."""
    while index[0] + 1 < len(samples) and samples[index[0] + 1][0] <= point:
        index[0] += 1
    t, v = samples[index[0]]
    return v if t <= point and point - t < 300 else None


def day_of(t):
    return time.strftime("%Y-%m-%d", time.gmtime(t - 1))


def figures(start, end):
    expected = []
    for key in sorted(INSTANCES):
        used, issued = series[(key, "used", ())], series[(key, "issued", ())]
        queued, denied = series.get((key, "queued", ())), series.get((key, "denied", ()))
        users = {extra: s for (k, name, extra), s in series.items() if k == key and name == "user"}
        peaks, means, working, holder, days_out = [], [], [], {}, {}
        issued_most = issued_latest = None
        exhausted = queued_s = 0.0
        denials, last_denied = None, None
        iu, ii, iq = [0], [0], [0]
        for end_t in range(start + 300, end + 1, 300):
            w = in_window(used, end_t)
            peak, mean = max(w), sum(w) / len(w)
            peaks.append(peak)
            means.append(mean)
            at = time.gmtime(end_t - 300)
            if at.tm_wday < 5 and 8 <= at.tm_hour < 18:
                working.append(mean)
            wi = max(in_window(issued, end_t))
            issued_most = wi if issued_most is None else max(issued_most, wi)
            issued_latest = wi
            d = days_out.setdefault(day_of(end_t), {"day": day_of(end_t), "peak": peak, "issued": wi})
            d["peak"], d["issued"] = max(d["peak"], peak), max(d["issued"], wi)
            points = range(end_t - 270, end_t + 1, 30)
            full = [value_at(used, iu, p) >= value_at(issued, ii, p) for p in points]
            exhausted += 300 * sum(full) / len(full)
            if queued:
                waiting = [value_at(queued, iq, p) > 0 for p in points]
                queued_s += 300 * sum(waiting) / len(waiting)
            if denied:
                dm = max(in_window(denied, end_t))
                if last_denied is not None:
                    denials = (denials or 0) + (dm - last_denied if dm >= last_denied else dm)
                else:
                    denials = 0
                last_denied = dm
            for extra, s in users.items():
                held = sum(in_window(s, end_t))
                if held:
                    user = dict(extra)["user"]
                    holder[user] = holder.get(user, 0) + 300 * held / len(w)
        peaks_sorted = sorted(peaks)
        rank = -(-95 * len(peaks) // 100)
        # Holders of under 1 % of the seat-hours are left out.
        total = sum(holder.values())
        holders = sorted(((u, s / 3600) for u, s in holder.items() if s * 100 >= total), key=lambda h: (-h[1], h[0]))
        expected.append({
            "site": key[0], "licence": key[1], "feature": key[2], "version": key[3],
            "issued_latest": issued_latest, "issued_most": issued_most, "peak": max(peaks),
            # No series says seats usable: the seats issued stand in.
            "usable_latest": issued_latest, "usable_most": issued_most,
            "p95": peaks_sorted[rank - 1], "mean": sum(means) / len(means),
            "working_mean": sum(working) / len(working) if working else None,
            "hours_exhausted": exhausted / 3600, "hours_queued": queued_s / 3600, "denials": denials,
            "top_holders": [{"user": u, "seat_hours": h} for u, h in holders[:5]],
            "days": [days_out[k] for k in sorted(days_out)]})
    expected.sort(key=lambda f: (f["site"], f["licence"], f["feature"], f["version"]))
    return {"from": start, "to": end, "features": expected}


with open(out + "/expected.json", "w") as f:
    json.dump(figures(start, end), f, indent=1)
for name, at in (("part", 4), ("wide", 6)):
    if len(sys.argv) > at + 1:
        with open(out + "/expected-%s.json" % name, "w") as f:
            json.dump(figures(int(sys.argv[at]), int(sys.argv[at + 1])), f, indent=1)
