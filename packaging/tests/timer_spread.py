#!/usr/bin/env python3
"""Simulates a fleet started by kestrum-system-update.timer and checks its spread.

Reads the timer's own settings (OnCalendar=, RandomizedDelaySec=,
FixedRandomDelay=, AccuracySec=) and the service's Type=, and plays HOSTS
hosts for HOURS hours the way systemd arms a calendar timer: after a run
ends, the next start is the next calendar point after the last trigger,
plus the randomized delay (one fixed per host where systemd knows
FixedRandomDelay=, from 247 on; drawn anew at every arming before that),
and at once when that point has passed while the run was still active (a
one-shot service is not started twice). Prints, per kind of systemd, the
busiest minute's starts as a ratio to the mean and the longest gap between
two starts of one host; fails when the flat-spread bounds do not hold
(busiest minute at most 1.25 times the mean, a run at least every 30
minutes) or the service is not Type=oneshot (which keeps one host's runs
from overlapping: the simulation starts a run only after the last one ended).

  timer_spread.py --timer UNIT --service UNIT[.in] [--hosts 10000] [--hours 24]
"""

import argparse
import random
import re
import sys

MAX_RATIO = 1.25
MAX_GAP = 30 * 60
SPAN_UNITS = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3, "s": 1, "sec": 1, "second": 1, "seconds": 1,
              "m": 60, "min": 60, "minute": 60, "minutes": 60, "h": 3600, "hr": 3600, "hour": 3600,
              "hours": 3600}


def unit_settings(text):
    """section -> key -> value (the last assignment wins; an empty one resets)."""
    out, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = out.setdefault(line.strip("[]"), {})
        elif "=" in line and section is not None:
            k, v = line.split("=", 1)
            section[k.strip()] = v.strip()
    return out


def timespan(text):
    """Seconds of a systemd time span ("900", "15min", "14min 59s")."""
    if re.fullmatch(r"\d+(\.\d+)?", text):
        return float(text)
    total, pos = 0.0, 0
    for m in re.finditer(r"\s*(\d+(?:\.\d+)?)\s*([a-z]+)", text):
        if m.start() != pos or m.group(2) not in SPAN_UNITS:
            raise ValueError("time span %r is not understood" % text)
        total += float(m.group(1)) * SPAN_UNITS[m.group(2)]
        pos = m.end()
    if pos != len(text) or not text:
        raise ValueError("time span %r is not understood" % text)
    return total


def calendar_offsets(calendar):
    """The seconds within each hour at which OnCalendar= elapses; only hourly
    forms are understood ("*:0/15", "*-*-* *:00/15:00", "*:07,22,37,52:30")."""
    words = calendar.split()
    fields = words[-1].split(":")
    if len(fields) not in (2, 3) or fields[0] not in ("*", "*/1", "0/1", "00/1"):
        raise ValueError("OnCalendar=%s is not an hourly schedule" % calendar)
    if len(words) == 2 and words[0] != "*-*-*":
        raise ValueError("OnCalendar=%s names days" % calendar)

    def values(field, limit):
        out = set()
        for part in field.split(","):
            if part == "*":
                out.update(range(limit))
            elif "/" in part:
                start, step = part.split("/")
                out.update(range(int(start), limit, int(step)))
            else:
                out.add(int(part))
        return sorted(out)

    minutes = values(fields[1], 60)
    seconds = values(fields[2], 60) if len(fields) == 3 else [0]
    return sorted(m * 60 + s for m in minutes for s in seconds)


def next_calendar(offsets, after):
    """The first calendar point strictly after `after` (seconds)."""
    hour = int(after // 3600) * 3600
    for h in (hour, hour + 3600):
        for off in offsets:
            if h + off > after:
                return h + off
    raise AssertionError("no calendar point")


def simulate(offsets, delay_max, fixed, hosts, hours, rng, run_seconds=(2, 120)):
    """Per-minute start counts and the longest gap between two starts of a host."""
    end = hours * 3600
    minutes = [0] * (int(end // 60) + 1)
    longest = 0.0
    for _ in range(hosts):
        fixed_delay = rng.random() * delay_max
        # The host came up at some moment of the hour before; its first arming follows.
        last_trigger = -rng.random() * 3600
        run_end = last_trigger
        prev_start = None
        while True:
            delay = fixed_delay if fixed else rng.random() * delay_max
            start = max(next_calendar(offsets, last_trigger) + delay, run_end)
            if start >= end:
                break
            if start >= 0:
                minutes[int(start // 60)] += 1
            if prev_start is not None:
                longest = max(longest, start - prev_start)
            prev_start = start
            last_trigger = start
            run_end = start + rng.uniform(*run_seconds)
    return minutes[:int(end // 60)], longest


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--timer", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--hosts", type=int, default=10000)
    ap.add_argument("--hours", type=int, default=24)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    timer = unit_settings(open(args.timer).read()).get("Timer", {})
    service = unit_settings(open(args.service).read()).get("Service", {})
    failures = []
    if service.get("Type") != "oneshot":
        failures.append("the service is not Type=oneshot: a start could begin a second run")
    offsets = calendar_offsets(timer["OnCalendar"])
    delay = timespan(timer.get("RandomizedDelaySec", "0"))
    accuracy = timespan(timer.get("AccuracySec", "1min"))
    fixed = timer.get("FixedRandomDelay", "false").lower() in ("1", "yes", "true", "on")
    print("timer: OnCalendar=%s (%d a hour) RandomizedDelaySec=%gs FixedRandomDelay=%s AccuracySec=%gs" %
          (timer["OnCalendar"], len(offsets), delay, "true" if fixed else "false", accuracy))
    if accuracy > 1:
        # systemd may move each expiry later by up to this much, which adds to every gap.
        failures.append("AccuracySec=%gs lets expiries slip; the gaps below assume 1 s" % accuracy)
    rng = random.Random(args.seed)
    kinds = [("systemd 247 and later (%s)" % ("FixedRandomDelay=: one delay per host" if fixed else
                                              "no FixedRandomDelay=: delay drawn anew"), fixed),
             ("systemd 229 to 246 (FixedRandomDelay= unknown: delay drawn anew)", False)]
    for label, fixed_kind in kinds:
        counts, longest = simulate(offsets, delay, fixed_kind, args.hosts, args.hours, rng)
        mean = sum(counts) / len(counts)
        ratio = max(counts) / mean
        print("%s: %d hosts, busiest minute %d starts = %.3f x the mean of %.1f a minute (%.1f a second); "
              "longest gap between two runs of a host %.1f min" %
              (label, args.hosts, max(counts), ratio, mean, mean / 60, longest / 60))
        if ratio > MAX_RATIO:
            failures.append("%s: the busiest minute carries %.3f x the mean, more than %.2f" % (label, ratio, MAX_RATIO))
        if longest > MAX_GAP:
            failures.append("%s: a host went %.1f min without a run" % (label, longest / 60))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
