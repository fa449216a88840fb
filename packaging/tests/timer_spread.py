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

systemd before 229 knows no randomized delay; there the Puppet module
(--puppet-module) gives each host a drop-in with its own OnCalendar=
(kestrum_system_update::spread_calendar: fqdn_rand(900, ...) of the
certname). That fleet is played with HOSTS certnames through the same
derivation, done here as Puppet does it (fqdn_rand: MD5 of
"FQDN:MAX:SEED", Ruby's Random.new(seed).rand(max), a Mersenne Twister);
its bounds are the same busiest minute and a run every 15 minutes. Before
that, the derivation is compared with the real thing: Ruby's Random for
seeds of every length, and the module's function under `puppet apply`
for a sample of the certnames.

  timer_spread.py --timer UNIT --service UNIT[.in] [--puppet-module DIR]
                  [--hosts 10000] [--hours 24]
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

MAX_RATIO = 1.25
MAX_GAP = 30 * 60
QUARTER = 15 * 60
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


def simulate(host_offsets, delay_max, fixed, hosts, hours, rng, run_seconds=(2, 120)):
    """Per-minute start counts and the longest gap between two starts of a
    host; host_offsets(i) gives host i's calendar points within the hour."""
    end = hours * 3600
    minutes = [0] * (int(end // 60) + 1)
    longest = 0.0
    for i in range(hosts):
        offsets = host_offsets(i)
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


# --- Puppet's fqdn_rand, as the module's derivation uses it ------------------------

MT_N = 624


def mt_init_genrand(s):
    """MT19937's state from one 32-bit seed (init_genrand)."""
    mt = [s & 0xffffffff]
    for i in range(1, MT_N):
        mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xffffffff)
    return mt


def mt_init_by_array(key):
    """MT19937's state from an array of 32-bit words (init_by_array)."""
    mt = mt_init_genrand(19650218)
    i, j = 1, 0
    for _ in range(max(MT_N, len(key))):
        mt[i] = ((mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525)) + key[j] + j) & 0xffffffff
        i, j = i + 1, j + 1
        if i >= MT_N:
            mt[0], i = mt[MT_N - 1], 1
        if j >= len(key):
            j = 0
    for _ in range(MT_N - 1):
        mt[i] = ((mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941)) - i) & 0xffffffff
        i += 1
        if i >= MT_N:
            mt[0], i = mt[MT_N - 1], 1
    mt[0] = 0x80000000
    return mt


def ruby_random(seed):
    """A generator of 32-bit words as Ruby's Random.new(seed) draws them
    (random.c, rand_init): the seed's magnitude in 32-bit words, least
    significant first; a top word of 1 is dropped (Ruby takes it for a guard
    word); one word seeds with init_genrand, more with init_by_array. The
    state is handed to Python's own Mersenne Twister, which draws the same
    words; a key that Python's seeding of the same integer would give
    identically takes that (faster) way."""
    words, n = [], abs(seed)
    while n:
        words.append(n & 0xffffffff)
        n >>= 32
    words = words or [0]
    if len(words) > 1 and words[-1] == 1:
        words.pop()
    rng = random.Random()
    if len(words) > 1 and words[-1] != 0:
        rng.seed(sum(w << (32 * k) for k, w in enumerate(words)))
    else:
        state = mt_init_genrand(words[0]) if len(words) == 1 else mt_init_by_array(words)
        rng.setstate((3, tuple(state) + (MT_N,), None))
    return rng


def ruby_rand_int(seed, limit):
    """Random.new(seed).rand(limit) for 0 < limit <= 2**32 (limited_rand:
    words masked to the bits of limit - 1, drawn again while too large)."""
    rng = ruby_random(seed)
    top = limit - 1
    mask = (1 << top.bit_length()) - 1
    while True:
        value = rng.getrandbits(32) & mask
        if value <= top:
            return value


def fqdn_rand(limit, fqdn, seed):
    """Puppet's fqdn_rand(limit, seed) on a host whose fqdn fact is `fqdn`
    (a Puppet server in FIPS mode takes SHA-256 instead of MD5)."""
    text = "%s:%d:%s" % (fqdn, limit, seed)
    return ruby_rand_int(int(hashlib.md5(text.encode()).hexdigest(), 16), limit)


def spread_calendar(certname, fqdn):
    """kestrum_system_update::spread_calendar(certname) on host `fqdn`."""
    offset = fqdn_rand(QUARTER, fqdn, "kestrum-system-update " + certname)
    return "*:%02d/15:%02d" % (offset // 60, offset % 60)


def fleet(hosts):
    """Certnames of a fleet named as fleets are: roles, numbers, sites."""
    roles, sites = ("web", "db", "app", "cache", "batch"), ("fra1", "ams2", "lon1", "nyc3")
    return ["%s%04d.%s.acme.example" % (roles[i % len(roles)], i // len(roles), sites[(i // 7) % len(sites)])
            for i in range(hosts)]


# Seeds of every length Ruby treats apart: zero, one word, a top word of 1
# (dropped), a zero word below the top, two to five words.
RUBY_SEEDS = [0, 1, 899, 2**31, 2**32 - 1, 2**32, 2**32 + 7, 2**64 + 2**32 + 5, 2**64 + 3, 5 * 2**64 + 3,
              2**96 - 1, 2**127 + 12345, 2**128 - 1, 2**128 + 99, 3 * 2**140 + 17]


def check_ruby_random(ruby):
    """Ruby's own Random.new(seed).rand(900) against ruby_rand_int; None when it agrees."""
    script = "ARGV.each { |s| puts Random.new(Integer(s)).rand(%d) }" % QUARTER
    p = subprocess.run([ruby, "-e", script] + [str(s) for s in RUBY_SEEDS], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
    if p.returncode != 0:
        return "ruby failed (%d): %s" % (p.returncode, p.stdout)
    got = p.stdout.split()
    want = [str(ruby_rand_int(s, QUARTER)) for s in RUBY_SEEDS]
    bad = ["seed %d: Ruby %s, here %s" % (s, g, w) for s, g, w in zip(RUBY_SEEDS, got, want) if g != w]
    if len(got) != len(want) or bad:
        return "Random.new(seed).rand(%d) differs: %s" % (QUARTER, "; ".join(bad) or p.stdout)
    return None


def check_module(puppet, module, certnames):
    """The module's own spread_calendar under `puppet apply` (its own
    scratch directories) against spread_calendar here; None when they agree."""
    with tempfile.TemporaryDirectory(prefix="ksu-spread-") as work:
        cmd = [puppet, "apply", "--color=false", "--modulepath", os.path.dirname(os.path.abspath(module)),
               "--certname", "spread-check.acme.example"]
        for setting in ("confdir", "codedir", "vardir", "logdir", "rundir", "publicdir", "ssldir"):
            cmd += ["--" + setting, os.path.join(work, setting)]
        manifest = os.path.join(work, "check.pp")
        with open(manifest, "w") as f:
            f.write("notice(\"fqdn ${facts['networking']['fqdn']}\")\n%s.each |$c| {\n"
                    "  notice(\"calendar ${c} ${kestrum_system_update::spread_calendar($c)}\")\n}\n"
                    % repr(list(certnames)).replace('"', "'"))
        p = subprocess.run(cmd + [manifest], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=240, env=dict(os.environ, HOME=work))
    notices = re.findall(r"^Notice: Scope\(Class\[main\]\): (\S+) (.*)$", p.stdout, re.M)
    fqdns = [v for k, v in notices if k == "fqdn"]
    got = dict(v.split(" ", 1) for k, v in notices if k == "calendar")
    if p.returncode != 0 or len(fqdns) != 1 or sorted(got) != sorted(certnames):
        return "puppet apply failed (%d) or printed no calendars:\n%s" % (p.returncode, p.stdout[-3000:])
    bad = ["%s: Puppet %s, here %s" % (c, got[c], spread_calendar(c, fqdns[0])) for c in certnames
           if got[c] != spread_calendar(c, fqdns[0])]
    if bad:
        return "the module's spread_calendar differs (fqdn %s): %s" % (fqdns[0], "; ".join(bad[:10]))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--timer", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--puppet-module", help="the Puppet module whose drop-in spreads hosts on systemd before 229")
    ap.add_argument("--hosts", type=int, default=10000)
    ap.add_argument("--hours", type=int, default=24)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--sample", type=int, default=200, help="certnames compared with the module under puppet apply")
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
    # (label, calendar points of host i, randomized delay, fixed per host, longest gap allowed)
    kinds = [("systemd 247 and later (%s)" % ("FixedRandomDelay=: one delay per host" if fixed else
                                              "no FixedRandomDelay=: delay drawn anew"),
              lambda i: offsets, delay, fixed, MAX_GAP),
             ("systemd 229 to 246 (FixedRandomDelay= unknown: delay drawn anew)",
              lambda i: offsets, delay, False, MAX_GAP)]
    if args.puppet_module:
        ruby, puppet = shutil.which("ruby"), shutil.which("puppet")
        if not ruby or not puppet:
            failures.append("ruby and puppet are needed to check the module's derivation "
                            "(scripts/bootstrap installs the Debian package puppet)")
        else:
            certnames = fleet(args.hosts)
            sample = certnames[::max(1, len(certnames) // max(1, args.sample))][:args.sample]
            for problem in (check_ruby_random(ruby), check_module(puppet, args.puppet_module, sample)):
                if problem:
                    failures.append(problem)
            print("module: spread_calendar here agrees with Ruby's Random for %d seeds and with the module "
                  "under puppet apply for %d certnames" % (len(RUBY_SEEDS), len(sample)))
            # On its own host (fqdn = certname); these systemd releases ignore
            # the randomized delay.
            calendars = [spread_calendar(c, c) for c in certnames]
            host_points = [calendar_offsets(c) for c in calendars]
            print("module: %d certnames, e.g. %s" %
                  (len(certnames), ", ".join("%s OnCalendar=%s" % x for x in zip(certnames[:3], calendars))))
            kinds.append(("systemd before 229 with the module's drop-in (its own OnCalendar= per host)",
                          lambda i: host_points[i], 0, True, QUARTER + accuracy))
    for label, host_offsets, delay_kind, fixed_kind, max_gap in kinds:
        counts, longest = simulate(host_offsets, delay_kind, fixed_kind, args.hosts, args.hours, rng)
        mean = sum(counts) / len(counts)
        ratio = max(counts) / mean
        print("%s: %d hosts, busiest minute %d starts = %.3f x the mean of %.1f a minute (%.1f a second); "
              "longest gap between two runs of a host %.1f min" %
              (label, args.hosts, max(counts), ratio, mean, mean / 60, longest / 60))
        if ratio > MAX_RATIO:
            failures.append("%s: the busiest minute carries %.3f x the mean, more than %.2f" % (label, ratio, MAX_RATIO))
        if longest > max_gap:
            failures.append("%s: a host went %.1f min without a run (at most %.1f)" % (label, longest / 60,
                                                                                      max_gap / 60))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
