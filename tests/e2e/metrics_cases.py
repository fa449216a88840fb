"""Whole runs with KESTRUM_METRICS_FILE set: one case per outcome.

Each case expects exactly what the same run without the variable shows (log,
commands, requests, exit status, agent state), and then checks the metrics
file the run left: its outcome, exit status, timestamps, carried-over values,
mode, that no temporary file is left, and that `promtool check metrics`
accepts it. One case reads the series back from the real node exporter.
"""

import os
import re
import shutil
import subprocess
import time

from expect import (with_refresh_failed, collector, api_stop, close_stop, full, noop_lines, reboot_host, up_to_update, upto, window_not_open,
                    with_)
from hosts import (ACTIVE, APT_LIST, APT_UPGRADE, CLEANUP, CLOSED, DEBIAN, DISABLED_EXIT, DISABLED_LOCK,
                   ENABLE, ENABLED_OK, NEWER, NO_FALLBACK, NOOP, NOOP_OUTPUT, NOOP_PENDING, NO_INITRAMFS, NO_RUNNING_KERNEL, P,
                   REASON,
                   REBOOT, ROOT_AND_BOOT, START, STATUS, UNAME, USAGE, crafted_mounts, debian, redhat, sles,
                   window, window_closed, window_open, YUM_CHECK, patch_state, ubuntu)
from sandbox import METRICS_FILE, SIM_DIR, rule

CASES = []
case = collector(CASES)

G = "metrics"
PREFIX = "kestrum_system_update_"
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$")
OLD_SUCCESS = 1700000000
SEEN = SIM_DIR + "/metrics-seen.prom"   # the file as a command of the run saw it
OWN_LOCK = '{"disabled_message":"%s"}\n' % REASON


def previous(success=OLD_SUCCESS, left_disabled=0, pending=0):
    """A metrics file as an earlier run left it."""
    return ("%slast_run_outcome{outcome=\"updated\"} 1\n%slast_success_timestamp_seconds %d\n"
            "%sagent_left_disabled %d\n%sreboot_pending %d\n" %
            (PREFIX, PREFIX, success, PREFIX, left_disabled, PREFIX, pending))


def series(**want):
    """The metrics file's series (name without the prefix -> value)."""
    def check(r, c):
        got = samples(r.metrics)
        return ["%s is %r, not %r" % (n, got.get(PREFIX + n), v) for n, v in sorted(want.items())
                if got.get(PREFIX + n) != v]
    return check


def samples(text):
    """name or name{labels} -> value of a metrics text; malformed lines under None."""
    out = {}
    for line in (text or "").splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            out.setdefault(None, []).append(line)
            continue
        out[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return out


def promtool_problems(text):
    tool = shutil.which("promtool")
    if tool is None:
        return ["promtool is not installed (scripts/bootstrap installs the prometheus package)"]
    proc = subprocess.run([tool, "check", "metrics"], input=text, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=60)
    return [] if proc.returncode == 0 and not proc.stdout.strip() else \
        ["promtool check metrics: status %d: %s" % (proc.returncode, proc.stdout.strip())]


def series_problems(text, outcome, status, success, left_disabled, pending, ended=True, refresh=None, warning=None):
    """What the metrics text gets wrong; `success` is "now" (the run's end), a value, or None;
    `refresh` the refresh gauge's value, None when the run did not reach the refresh;
    `warning` the upgrade warning's, 0 by default when the run completed the upgrade (`success` "now")."""
    s = samples(text)
    errors = []
    if None in s:
        errors.append("malformed lines: %r" % s[None])
    outcomes = {k: v for k, v in s.items() if k and k.startswith(PREFIX + "last_run_outcome")}
    want = {PREFIX + 'last_run_outcome{outcome="%s"}' % outcome: 1.0}
    if outcomes != want:
        errors.append("outcome series %r, not %r" % (outcomes, want))
    start = s.get(PREFIX + "last_run_start_timestamp_seconds")
    end = s.get(PREFIX + "last_run_end_timestamp_seconds")
    if start is None or abs(start - time.time()) > 300:  # the runs here take seconds
        errors.append("start timestamp %r is not of this run" % start)
    if ended:
        if end is None or start is None or not 0 <= end - start <= 200:
            errors.append("end timestamp %r does not follow the start %r" % (end, start))
        if s.get(PREFIX + "last_run_exit_status") != status:
            errors.append("exit status series %r, not %r" % (s.get(PREFIX + "last_run_exit_status"), status))
    elif end is not None or PREFIX + "last_run_exit_status" in s:
        errors.append("a run that has not ended has an end or exit status")
    got_success = s.get(PREFIX + "last_success_timestamp_seconds")
    want_success = end if success == "now" else success
    if got_success != want_success:
        errors.append("last success %r, not %r" % (got_success, want_success))
    if warning is None and success == "now":
        warning = 0
    for name, value in (("agent_left_disabled", left_disabled), ("reboot_pending", pending),
                        ("last_refresh_failed", refresh), ("last_upgrade_warning", warning)):
        if s.get(PREFIX + name) != value:
            errors.append("%s is %r, not %r" % (name, s.get(PREFIX + name), value))
    return errors + promtool_problems(text)


def metrics(outcome, status=0, success="now", left_disabled=0, pending=0, refresh=None, warning=None):
    """The check of the file a run left, and that nothing else is in its directory."""
    def check(r, c):
        if r.metrics is None:
            return ["no metrics file after the run"]
        errors = series_problems(r.metrics, outcome, status, success, left_disabled, pending, refresh=refresh,
                                 warning=warning)
        path = os.path.join(r.dir, "metrics", os.path.basename(METRICS_FILE))
        mode = os.stat(path).st_mode & 0o7777
        if mode != 0o644:
            errors.append("the file's mode is %o" % mode)
        others = sorted(set(os.listdir(os.path.dirname(path))) - {os.path.basename(path)})
        if others:
            errors.append("left in the metrics directory: %r" % others)
        return errors
    return check


def seen(outcome, status=0, success="now", left_disabled=0, pending=0, ended=True, refresh=None):
    """The check of the file as the command that copied it saw it."""
    def check(r, c):
        if r.metrics_seen is None:
            return ["the command saw no metrics file"]
        return ["while the run went on: " + e for e in
                series_problems(r.metrics_seen, outcome, status, success, left_disabled, pending, ended, refresh)]
    return check


def copies_metrics(h, tool, argv, sleep=None):
    """`tool argv` copies the metrics file as it is at that moment (then sleeps `sleep` s)."""
    steps = [{"copy": METRICS_FILE, "to": SEEN}] + ([{"sleep": sleep}] if sleep else [])
    h.add_tool(tool, rule(tool, argv=argv, steps=steps))


def mcase(name, h, expect, check, prev=None, argv=(), **kw):
    """A case with KESTRUM_METRICS_FILE set and `prev` as the file before the run (None: no file)."""
    h.metrics = prev if prev is not None else ""
    case(G, name, h, list(argv), expect, checks=[check] + kw.pop("checks", []), **kw)


# The host is not fit: the values from before stay.
h = with_(debian(), lambda h: h.env.update(PUPPETCERT=None))
mcase("host unfit", h, dict(exit=1, log=["PUPPETCERT env variable not set"], calls=[], requests=[]),
      metrics("host_unfit", status=1, success=OLD_SUCCESS, left_disabled=1, pending=1),
      prev=previous(left_disabled=1, pending=1))

# The agent disabled at the start: by an administrator, or left so by an earlier run.
h = with_(debian(), lambda h: h.locks.append(DISABLED_LOCK))
mcase("agent disabled by an administrator", h,
      dict(exit=0, log=[START, DISABLED_EXIT], calls=[DEBIAN.ca_query], requests=[], agent_disabled=True),
      metrics("agent_disabled", success=OLD_SUCCESS, left_disabled=0, pending=1),
      prev=previous(left_disabled=1, pending=1))
# Left so by an interrupted run: taken over, the run goes all the way and counts it.
TAKEOVER = "Puppet was left disabled by an interrupted run of this script, taking over"
h = with_(debian(), lambda h: h.files.update({DISABLED_LOCK: OWN_LOCK}))
e = full(h)
e["log"] = [START, TAKEOVER, ENABLED_OK] + e["log"][1:]
e["calls"] = [DEBIAN.ca_query, ENABLE] + e["calls"][1:]
mcase("agent left disabled by an interrupted run: taken over", h, e, metrics("updated", left_disabled=0, refresh=0),
      checks=[series(interrupted_runs_total=1)])
# Its enable fails: the lock stays, and so does the flag.
h = with_(debian(), lambda h: h.files.update({DISABLED_LOCK: OWN_LOCK}))
h.add_tool("puppet", rule("puppet", argv=ENABLE[1:], exit=1))
mcase("agent left disabled by an interrupted run, its enable fails", h,
      dict(exit=0, log=[START, TAKEOVER, "Failed To Enable Puppet", DISABLED_EXIT], calls=[DEBIAN.ca_query, ENABLE],
           requests=[], agent_disabled=True),
      metrics("agent_disabled", success=None, left_disabled=1), checks=[series(interrupted_runs_total=1)])
# A killed run's file: the next run counts it once, and carries the count on.
h = debian()
mcase("a killed run's file is counted once", h, full(h), metrics("updated", refresh=0),
      prev=previous().replace('outcome="updated"', 'outcome="running"') + PREFIX + "interrupted_runs_total 4\n",
      checks=[series(interrupted_runs_total=5)])
h = debian()
mcase("an ended run's count is carried over", h, full(h), metrics("updated", refresh=0),
      prev=previous() + PREFIX + "interrupted_runs_total 4\n", checks=[series(interrupted_runs_total=4)])

h = with_(debian(), api=window_closed())
mcase("window not active", h, window_not_open(h), metrics("window_not_active", success=OLD_SUCCESS, pending=1),
      prev=previous(pending=1))

# An agent run that holds its lock for longer than the run waits (600 s) is
# proven in-process, through the run's pause seam (run_test.cpp: an agent
# busy for the whole bound keeps what the previous runs left).

h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", argv=NOOP[1:], exit=4)))
mcase("no-op run forbids the update", h,
      dict(exit=0, log=[START, ACTIVE] + noop_lines(4) + [NOOP_PENDING], calls=[DEBIAN.ca_query, NOOP],
           requests=[STATUS], agent_disabled=False),
      metrics("noop_forbids_update", success=OLD_SUCCESS), prev=previous())

h = with_(debian(), api=window({"status": 500, "body": "internal error"}))
mcase("API exchange failed", h,
      api_stop(h, ["Response: internal error", "http status is not 200; status code: 500"]),
      metrics("api_failed", success=OLD_SUCCESS), prev=previous())

h = debian()
h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], out="E: something broke\n", exit=100))
log, calls = up_to_update(h)
mcase("upgrade failed", h,
      dict(exit=0, log=log + [DEBIAN.fail] + CLEANUP, calls=calls + [DEBIAN.upgrade, ENABLE], requests=[STATUS],
           stdout=NOOP_OUTPUT + "E: something broke\n", agent_disabled=False),
      metrics("upgrade_failed", success=OLD_SUCCESS, refresh=0), prev=previous())

h = debian()
h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], out="Unpacking...\n", signal=9))
log, calls = up_to_update(h)
mcase("fatal line after the disable", h,
      dict(exit=1, log=log + ["signal: killed"], calls=calls + [DEBIAN.upgrade], requests=[STATUS],
           stdout=NOOP_OUTPUT + "Unpacking...\n", agent_disabled=True),
      metrics("fatal_agent_disabled", status=1, success=OLD_SUCCESS, left_disabled=1, refresh=0), prev=previous())

h = with_(debian(), api=window_open({"status": 500, "body": "not logged"}))
mcase("close failed", h, close_stop(h, ["Closing service window failed, wrong response code from API 500"]),
      metrics("close_failed", refresh=0), prev=previous())

# Upgraded: the kernel decides. A reboot pending from before is settled by the comparison.
h = debian()
copies_metrics(h, "apt-get", ["update"])
mcase("updated, kernel current", h, full(h), metrics("updated", pending=0, refresh=0), prev=previous(pending=1),
      checks=[seen("running", success=OLD_SUCCESS, pending=1, ended=False)])
h = with_(debian(), kernels=[])
mcase("updated, no kernel image: the pending reboot stays", h, full(h), metrics("updated", pending=1, refresh=0),
      prev=previous(pending=1))
h = reboot_host()
copies_metrics(h, "reboot", [])
mcase("newer kernel, reboot started", h, full(h), metrics("updated_reboot_started", refresh=0),
      checks=[seen("updated_reboot_started", refresh=0)])
h = reboot_host()
h.remove_tool("reboot")
e = full(h, no_reboot=True)
e["log"].insert(e["log"].index(NEWER), NO_FALLBACK)
e["log"].insert(e["log"].index(NEWER) + 1,
                'The reboot could not be started: exec: "reboot": executable file not found in $PATH')
e["stdout"] += 'exec: "reboot": executable file not found in $PATH\n'
mcase("newer kernel, the reboot command cannot be started", h, e,
      metrics("updated_reboot_failed", pending=1, refresh=0))
h = reboot_host()
h.add_tool("reboot", rule("reboot", argv=[], steps=[{"copy": METRICS_FILE, "to": SEEN}, {"signal": 15}]))
e = full(h)
e["log"].insert(e["log"].index(NEWER) + 1, "The reboot could not be started: reboot was killed by signal terminated")
mcase("newer kernel, the reboot command killed by a signal: a reboot still owed", h, e,
      metrics("updated_reboot_failed", pending=1, refresh=0),
      checks=[seen("updated_reboot_started", refresh=0)])
h = reboot_host()
mcase("newer kernel with -no-reboot", h, full(h, no_reboot=True), metrics("updated_reboot_skipped", pending=1, refresh=0),
      argv=["-no-reboot"])
h = reboot_host()
h.boot_size = "8m"
crafted_mounts(h, *ROOT_AND_BOOT)
e = full(h)
e["log"] = upto(e["log"], CLOSED) + ["/boot has 8388608 bytes of space left, exiting"] + CLEANUP
e["calls"] = upto(e["calls"], UNAME) + [ENABLE]
mcase("newer kernel, disk too full", h, e, metrics("updated_disk_full", pending=1, refresh=0))
h = reboot_host()
h.add_tool("uname", rule("uname", argv=["-r"], exit=1))
e = full(h)
e["log"] = upto(e["log"], CLOSED) + [NO_RUNNING_KERNEL] + CLEANUP
e["calls"] = upto(e["calls"], UNAME) + [ENABLE]
mcase("running kernel unknown", h, e, metrics("updated_running_kernel_unknown", refresh=0))

# A refresh that failed: the run goes on, the gauge tells.
for fam_host in (debian, sles, redhat):
    h = fam_host()
    refresh = h.family.refresh
    h.add_tool(refresh[0], rule(refresh[0], argv=refresh[1:], out="E: could not reach the mirror\n", exit=100))
    mcase("%s refresh failed: the run goes on" % h.family.name, h,
          with_refresh_failed(full(h), h, "%s exited with status 100" % refresh[0]), metrics("updated", refresh=1))
# zypper's 106 and 107: the upgrade completed with a warning, the run goes on.
for status, line in ((106, "suse update completed, but some repositories were skipped"),
                     (107, "suse update completed, but a package script failed")):
    h = sles()
    h.add_tool("zypper", rule("zypper", argv=["update", "-y"], out=h.upgrade_output, exit=status))
    e = full(h)
    e["log"].insert(e["log"].index(h.family.start) + 1, line)
    mcase("suse upgrade exit %d: completed with a warning" % status, h, e,
          metrics("updated", refresh=0, warning=1))
# A newer kernel without the initramfs that the running one has: no reboot.
h = reboot_host()
h.boot_files["initrd.img-" + h.running] = "initramfs\n"
e = full(h)
e["log"][e["log"].index(NEWER)] = NO_INITRAMFS
e["log"].remove(NO_FALLBACK)
e["calls"].remove(REBOOT)
mcase("newer kernel without its initramfs", h, e, metrics("updated_initramfs_missing", pending=1, refresh=0))

# A failed write: one line, nothing else of the run changes.
h = with_(debian(), lambda h: h.env.update(KESTRUM_METRICS_FILE="/var/lib/node-exporter/ksu.prom"), api=window_closed())
e = window_not_open(h)
# The first write comes once the run holds the run lock, right after the start line.
# The reason names the first directory on the way that is not there.
e["log"] = e["log"][:1] + ["Failed to write metrics file /var/lib/node-exporter/ksu.prom: open "
                           "/var/lib: no such file or directory"] + e["log"][1:]
case(G, "file cannot be written: one line, same exit", h, e)
# Set but empty: as if unset.
h = with_(debian(), lambda h: h.env.update(KESTRUM_METRICS_FILE=""))
case(G, "empty variable changes nothing", h, full(h),
     checks=[lambda r, c: [] if r.metrics is None and "metrics" not in r.stderr else ["a metrics file or line"]])


# The real node exporter publishes the file through its textfile collector.
def exporter_publishes(r, c):
    page = r.exporter_page or "no page"
    want = {k: v for k, v in samples(r.metrics).items() if k and k.startswith(PREFIX)}
    got = {k: v for k, v in samples(page).items() if k and k.startswith(PREFIX)}
    if not want:
        return ["no metrics file to compare with"]
    if got != want:
        return ["the node exporter's page shows %r, the file %r; page starts %r" % (got, want, page[:300])]
    if samples(page).get('node_textfile_scrape_error') != 0:
        return ["the textfile collector reports a scrape error"]
    return []


h = reboot_host()
h.node_exporter = True
mcase("node exporter publishes the series", h, full(h, no_reboot=True), metrics("updated_reboot_skipped", pending=1, refresh=0),
      argv=["-no-reboot"], checks=[exporter_publishes])

# The command line is parsed first: help and a bad option are not runs and leave the file alone.
for argv, status, stderr in ((["-h"], 0, USAGE), (["-x"], 2, "flag provided but not defined: -x\n" + USAGE)):
    h = debian()
    mcase("%s writes nothing" % argv[0], h, dict(exit=status, stderr=stderr, stdout="", calls=[], requests=[]),
          lambda r, c: [] if r.metrics == previous() else ["the file changed: %r" % r.metrics],
          prev=previous(), argv=argv)


# --- The patch state after a completed upgrade ---------------------------------------------

def patch_block(pending, reboot, stale, units, time_, held=0, phased=0):
    """The patch-state series as the program writes them (None: absent)."""
    def series(name, help_, lines):
        return "# HELP %s%s %s\n# TYPE %s%s gauge\n%s" % (PREFIX, name, help_, PREFIX, name,
                                                        "".join("%s%s%s\n" % (PREFIX, name, l) for l in lines))
    text = ""
    if pending is not None:
        text += series("updates_pending", "Package updates still pending after the last completed upgrade.",
                       [" %d" % pending])
        text += series("updates_pending_by_reason",
                       "The pending package updates by why they are pending: held by the operator (a hold, lock, "
                       "exclude or versionlock), phased (deferred by apt's phasing), other.",
                       ['{reason="held"} %d' % held, '{reason="phased"} %d' % phased,
                        '{reason="other"} %d' % (pending - held - phased)])
    if reboot is not None:
        text += series("reboot_required", "1 when the distribution asked for a reboot after the last completed "
                                          "upgrade.", [" %d" % reboot])
    text += series("stale_processes", "Processes using files replaced by the last completed upgrade.", [" %d" % stale])
    if units:
        text += series("stale_service", "1 for each service whose processes use files replaced by the upgrade.",
                       ['{unit="%s"} 1' % u for u in units])
    text += series("last_assessment_timestamp_seconds", "When the patch state was measured (after the last "
                                                        "completed upgrade), in seconds since the epoch.",
                   [" %d" % time_])
    return text


def package_version():
    """The version that the packages carry (the Debian changelog's, without the package release)."""
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                           "packaging", "debian", "changelog")) as f:
        return re.match(r"\S+ \(([^)-]+)-[^)]+\)", f.readline()).group(1)


def patch_state_written(pending, reboot, stale=0, units=()):
    """The file holds the patch state of this run, measured between its start and end, and the build's version."""
    def check(r, c):
        s = samples(r.metrics)
        start = s.get(PREFIX + "last_run_start_timestamp_seconds") or 0
        end = s.get(PREFIX + "last_run_end_timestamp_seconds") or 0
        at = s.get(PREFIX + "last_assessment_timestamp_seconds")
        errors = []
        if at is None or not start <= at <= end:
            errors.append("assessment at %r, not within the run (%r to %r)" % (at, start, end))
            at = 0
        want = patch_block(pending, reboot, stale, units, at)
        if want not in (r.metrics or ""):
            errors.append("the file lacks the patch state\n%s\nfile:\n%s" % (want, r.metrics))
        version = 'build_info{version="%s"}' % package_version()
        if s.get(PREFIX + version) != 1 or len([k for k in s if k and "build_info" in k]) != 1:
            errors.append("no single %s%s 1" % (PREFIX, version))
        return errors
    return check


h = with_(ubuntu(), patch_state=patch_state(pending=2, reboot="yes"))
h.add_tool("apt", rule("apt", argv=APT_LIST[1:], err="\nWARNING: apt does not have a stable CLI interface. "
                                                       "Use with caution in scripts.\n\n",
                       out="Listing...\nlibssl3/jammy-updates,jammy-security 3.0.2-0ubuntu1.15 amd64 "
                           "[upgradable from: 3.0.2-0ubuntu1.14]\nacme-agent/jammy 2.0 all [upgradable from: 1.0]\n"))
h.files["/run/reboot-required"] = "*** System restart required ***\n"
mcase("updated: the patch state and the version", h, full(h), metrics("updated", pending=0, refresh=0),
      prev=previous(), checks=[patch_state_written(2, 1)])
h = with_(redhat(), lambda h: h.remove_tool("needs-restarting"),
          patch_state=patch_state(pending="unknown", reboot="unknown"))
h.add_tool("yum", rule("yum", argv=YUM_CHECK[1:], exit=1))
mcase("updated: unknown answers have no series", h, full(h), metrics("updated", pending=0, refresh=0),
      prev=previous(), checks=[patch_state_written(None, None)])

# The patch state of an earlier completed upgrade, as it wrote it (see the
# first case above), is carried over byte for byte by runs that do not
# complete one; the version is this build's.
EARLIER = previous() + patch_block(3, 1, 2, ["acme-worker.service", "nginx.service"], 1699990000)
NO_BUILD_INFO = patch_block(3, 1, 2, ["acme-worker.service", "nginx.service"], 1699990000)


def carried_over(r, c):
    text = r.metrics or ""
    errors = [] if NO_BUILD_INFO in text else ["the patch state is not carried over as it was:\n" + text]
    if text.count("last_assessment_timestamp_seconds 1699990000\n") != 1:
        errors.append("the assessment's timestamp changed")
    if samples(text).get(PREFIX + 'build_info{version="%s"}' % package_version()) != 1:
        errors.append("no build_info of this version")
    return errors


h = with_(debian(), api=window_closed())
mcase("window not active: the last patch state is carried over", h, window_not_open(h),
      metrics("window_not_active", success=OLD_SUCCESS), prev=EARLIER, checks=[carried_over])
h = debian()
h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], out="E: something broke\n", exit=100))
log, calls = up_to_update(h)
mcase("upgrade failed: the last patch state is carried over", h,
      dict(exit=0, log=log + [DEBIAN.fail] + CLEANUP, calls=calls + [DEBIAN.upgrade, ENABLE], requests=[STATUS],
           stdout=NOOP_OUTPUT + "E: something broke\n", agent_disabled=False),
      metrics("upgrade_failed", success=OLD_SUCCESS, refresh=0), prev=EARLIER, checks=[carried_over])
