#!/usr/bin/env python3
"""log_data.py LAYOUT START DAYS FOLDER [SEED]: a month (or DAYS) of a
licence server's log from START (seconds, UTC midnight) in one of the
example rules' layouts, ledger or records, with what happened in it.

Writes FOLDER/LAYOUT.log.1.gz (the first half, rotated) and FOLDER/LAYOUT.log
(the rest), with the newest file's time just after its last line, and
FOLDER/LAYOUT.truth.json: per feature its checkouts, check-ins, denials
(per user too), seats held at the end and the closed sessions' count,
seconds and histogram buckets; every session closed (feature, user, host,
seats, start, end, what ended it) and those still open; every denial
(feature, user, time); the server's starts. 50 users, 5 features of a few seats each; sessions from a minute to
over a day, some across midnight; seats refused when none is free; one
stop and start of the server that ends every session open."""
import gzip
import json
import os
import random
import sys
import time

layout, start, days, folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 7)
BUCKETS = [60, 300, 900, 3600, 14400, 28800, 86400, 604800]
features = {"CAD_SOLVER": 6, "CAD_DESIGNER": 4, "MESH_TOOLKIT": 3, "FLOW_SIM": 2, "VIEWER": 8}
users = ["user%02d" % i for i in range(50)]

# Requests through working hours, and the check-ins they make; each event
# is (time, order, kind, data).
events = []
for day in range(days):
    base = start + day * 86400
    for _ in range(rng.randint(20, 60)):
        at = base + rng.randint(7 * 3600, 19 * 3600)
        events.append((at, 1, "request", (rng.choice(list(features)), rng.choice(users))))
restart = start + (days // 2) * 86400 + 12 * 3600 + 1800
events.append((restart, 0, "stop", None))
events.append((restart + 60, 0, "start", None))
events.sort()

held = {f: 0 for f in features}
open_sessions = {}  # id: session
closed, log, denied = [], [], []  # log: (time, kind, data)
next_handle = 100
truth = {f: {"checkouts": 0, "checkins": 0, "denials": 0, "user_denials": {}} for f in features}
starts = 0
pending = []  # (time, id) check-ins due
i = 0


def close(sid, at, by):
    s = open_sessions.pop(sid)
    held[s["feature"]] -= s["seats"]
    s["end"], s["ended_by"] = at, by
    closed.append(s)


queue = list(events)
while queue or pending:
    pending.sort()
    if pending and (not queue or pending[0][0] <= queue[0][0]):
        at, sid = pending.pop(0)
        if sid in open_sessions:
            s = open_sessions[sid]
            truth[s["feature"]]["checkins"] += 1
            log.append((at, "checkin", s))
            close(sid, at, "checkin")
        continue
    at, _, kind, data = queue.pop(0)
    if kind == "stop":
        log.append((at, "stop", None))
        for sid in list(open_sessions):
            close(sid, at, "stop")
        continue
    if kind == "start":
        starts += 1
        log.append((at, "start", None))
        continue
    feature, user = data
    # No request while the server is down, and none for a seat its user
    # already holds: a check-in then gives back the one the log's reader
    # pairs it with, the holder's oldest.
    if restart <= at <= restart + 60 or any(
            s["feature"] == feature and s["user"] == user for s in open_sessions.values()):
        continue
    seats = 2 if rng.random() < 0.1 else 1
    if held[feature] + seats > features[feature]:
        truth[feature]["denials"] += 1
        truth[feature]["user_denials"][user] = truth[feature]["user_denials"].get(user, 0) + 1
        log.append((at, "denied", {"feature": feature, "user": user}))
        denied.append([feature, user, at])
        continue
    next_handle += 1
    s = {"feature": feature, "user": user, "host": "ws-%s" % user[-2:], "seats": seats, "start": at,
         "handle": next_handle}
    open_sessions[next_handle] = s
    held[feature] += seats
    truth[feature]["checkouts"] += 1
    log.append((at, "checkout", s))
    length = rng.choice([rng.randint(30, 300), rng.randint(300, 7200), rng.randint(3600, 10 * 3600),
                         rng.randint(20 * 3600, 30 * 3600)])
    if at + length < start + days * 86400:
        pending.append((at + length, next_handle))


def stamp(at, fmt):
    return time.strftime(fmt, time.gmtime(at))


lines = []
day = None
last_tod = None
for at, kind, s in log:
    if layout == "ledger":
        this_day, tod = at // 86400, at % 86400
        # A date line where the day changed and the time of day would not
        # show it (going back by more than an hour), else now and then.
        if this_day != day and (day is None or this_day != day + 1 or tod >= last_tod - 3600 or rng.random() < 0.5):
            lines.append("== day %s ==" % stamp(at, "%Y-%m-%d"))
        day, last_tod = this_day, tod
        t = "[%s]" % stamp(at, "%H:%M:%S")
        if kind == "checkout":
            lines.append("%s take %s by %s on %s%s" % (t, s["feature"], s["user"], s["host"],
                                                        " x%d" % s["seats"] if s["seats"] > 1 else ""))
        elif kind == "checkin":
            lines.append("%s return %s by %s on %s" % (t, s["feature"], s["user"], s["host"]))
        elif kind == "denied":
            lines.append("%s refuse %s for %s" % (t, s["feature"], s["user"]))
            lines.append("    because: every seat taken")
        elif kind == "stop":
            lines.append("%s daemon down" % t)
        else:
            lines.append("%s daemon up" % t)
    else:
        t = stamp(at, "%b %d %H:%M:%S")
        if kind == "checkout":
            lines.append("%s grant #%d %s %d %s@%s" % (t, s["handle"], s["feature"], s["seats"], s["user"], s["host"]))
        elif kind == "checkin":
            lines.append("%s release #%d" % (t, s["handle"]))
        elif kind == "denied":
            lines.append("%s reject %s %s" % (stamp(at, "%b %d %H:%M"), s["feature"], s["user"]))
        elif kind == "start":
            lines.append("%s server restarted" % t)
        else:
            lines.append("# %s stopping" % t)  # this layout writes its stops as notes

# The records layout does not read its stops: there, a stop is only the
# start that follows it, and the sessions end then.
if layout == "records":
    for s in closed:
        if s["ended_by"] == "stop":
            s["end"], s["ended_by"] = restart + 60, "start"

half = len(lines) // 2
with gzip.open(os.path.join(folder, layout + ".log.1.gz"), "wt") as f:
    f.write("\n".join(lines[:half]) + "\n")
current = os.path.join(folder, layout + ".log")
with open(current, "w") as f:
    f.write("\n".join(lines[half:]) + "\n")
last = log[-1][0]
os.utime(current, (last + 30, last + 30))

out = {"starts": starts, "features": {}, "closed": [], "open": [], "denied": denied}
for feature, t in truth.items():
    done = [s for s in closed if s["feature"] == feature]
    buckets = [sum(1 for s in done if s["end"] - s["start"] <= b) for b in BUCKETS]
    t.update({"seats_used": held[feature], "sessions": len(done), "seconds": sum(s["end"] - s["start"] for s in done),
              "buckets": buckets})
    out["features"][feature] = t
for s in closed:
    out["closed"].append([s["feature"], s["user"], s["host"], s["seats"], s["start"], s["end"], s["ended_by"]])
for s in open_sessions.values():
    out["open"].append([s["feature"], s["user"], s["host"], s["seats"], s["start"]])
json.dump(out, open(os.path.join(folder, layout + ".truth.json"), "w"))
