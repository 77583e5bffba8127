#!/usr/bin/env python3
"""Two days of a minute's scrapes for the dashboard's queries, in OpenMetrics
for promtool: two sites, a licence each with labels of its own, two
features, one full with a queue and refusals every morning.
Usage: dashboard_data.py START DAYS OUT.om"""
import sys

start, days, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
licences = (("north", "cad", "acme"), ("south", "mesh", "beta"))
features = ("SOLVER", "VIEWER")
times = range(start, start + days * 86400, 60)


def full(t):
    return 9 <= (t % 86400) // 3600 < 11


def used(feature, t):
    if feature == "SOLVER":
        return 4 if full(t) else 1
    return (t // 3600) % 3


def queued(feature, t):
    return 2 if feature == "SOLVER" and full(t) else 0


def denials(feature, t):  # refusals so far: one a minute while full
    if feature != "SOLVER":
        return 0
    day, into = divmod(t - start, 86400)
    return day * 120 + max(0, min(into - 9 * 3600, 2 * 3600)) // 60


families = {}  # name -> (type, [(labels, value(t))])


def series(name, kind, labels, value):
    families.setdefault(name, (kind, []))[1].append((labels, value))


for site, licence, vendor in licences:
    own = 'licence="%s",vendor="%s",instance="%s:19327",job="seatwatch",site="%s"' % (licence, vendor, site, site)
    for name in ("seatwatch_licence_up", "seatwatch_licence_servers_up", "seatwatch_licence_servers_configured",
                 "seatwatch_report_parsed"):
        series(name, "gauge", own, lambda t: 1)
    for name in ("seatwatch_report_dates_unparsed", "seatwatch_report_values_unparsed"):
        series(name, "gauge", own, lambda t: 0)
    for feature in features:
        f = own + ',feature="%s",version="1"' % feature
        report = f + ',from="report"'
        series("seatwatch_feature_seats_used", "gauge", report, lambda t, feature=feature: used(feature, t))
        series("seatwatch_feature_seats_issued", "gauge", report, lambda t: 4)
        series("seatwatch_feature_seats_usable", "gauge", report, lambda t: 4)
        series("seatwatch_feature_seats_queued", "gauge", report, lambda t, feature=feature: queued(feature, t))
        series("seatwatch_feature_expiry_timestamp_seconds", "gauge", report, lambda t: 1798761600)
        series("seatwatch_feature_user_seats", "gauge", report + ',user="alice",host="ws-1"',
               lambda t, feature=feature: used(feature, t))
        series("seatwatch_feature_denials", "counter", f, lambda t, feature=feature: denials(feature, t))
        series("seatwatch_feature_user_denials", "counter", f + ',user="bob"',
               lambda t, feature=feature: denials(feature, t))
        if feature == "SOLVER":
            series("seatwatch_feature_seats_ending_timestamp_seconds", "gauge", report + ',ends="2026-06-30"',
                   lambda t: 1782777600)

with open(out, "w") as om:
    for name, (kind, members) in families.items():
        om.write("# TYPE %s %s\n" % (name, kind))
        sample = name + ("_total" if kind == "counter" else "")
        for labels, value in members:
            for t in times:
                om.write("%s{%s} %s %d\n" % (sample, labels, value(t), t))
    om.write("# EOF\n")
