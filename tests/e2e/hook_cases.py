"""The operator's hooks and the reboot record, end to end: real hook
scripts (run by the sandbox's copy of the machine's /bin/sh) in the three
stage directories, and records that an earlier run left before a reboot.

Each hook script appends its name, stage and kernel variables to
HOOK_LOG, so a case sees which hooks ran, in which order, with what. The
boot id of a case is the machine's own (the sandbox shares its kernel): a
record with that id is one of this boot, any other one of the boot before.
A record of this boot is one whose reboot did not happen once it is older
than 10 minutes: the cases that mean "the reboot may be under way" write
its time right before the run.
"""

import os
import re

from expect import collector, full, upto, window_not_open, with_
from hosts import (CLEANUP, CLOSED, DISABLED_EXIT, DISABLED_LOCK, DISABLED_OK, DISTRIBUTION_REBOOT, ENABLE, NEWER, P,
                   REBOOT, START, STATUS, UNAME, debian, window_closed)
from metrics_cases import samples
from sandbox import SIM_DIR, rule

CASES = []
case = collector(CASES)

G = "hooks"
HOOKS = "/etc/kestrum-system-update"
STATE = "/var/lib/kestrum-system-update"
RECORD = STATE + "/reboot"
UNBOOTABLE = STATE + "/unbootable-kernel"
HOOK_LOG = SIM_DIR + "/hooks.log"
RECORD_SEEN = SIM_DIR + "/record-seen"  # the record as the reboot command saw it
SH = "/usr/bin/sh"
RUNNING = "5.10.0-26-amd64"
NEWER_KERNEL = "5.10.0-28-amd64"

with open("/proc/sys/kernel/random/boot_id") as f:
    BOOT_ID = f.read().strip()
OTHER_BOOT = "0b7c2d4e-1111-4222-8333-944455556666"

NOT_UPGRADING = "Not upgrading: a pre-upgrade hook failed"
NOT_REBOOTING = "Not rebooting: a pre-reboot hook failed"
DID_NOT_BOOT = "Looks like newer kernel is installed, but it did not boot last time, so not rebooting"
NOT_STARTED = 'The reboot could not be started: exec: "reboot": executable file not found in $PATH'
DID_NOT_HAPPEN = "Ignoring the reboot record: the reboot it records did not happen"
AGENT = ("if [ -e %s ]; then echo \"${0##*/} saw the agent disabled\"; else echo \"${0##*/} saw the agent enabled\"; "
         "fi >> %s" % (DISABLED_LOCK, HOOK_LOG))


def script(body="", mode=0o755, uid=0):
    """A hook file: a shell script that logs what it sees, then runs `body`."""
    text = ("#!/bin/sh\n"
            "echo \"${0##*/} $KESTRUM_HOOK_STAGE "
            "running=${KESTRUM_RUNNING_KERNEL-unset} kernel=${KESTRUM_REBOOT_KERNEL-unset} "
            "reason=${KESTRUM_REBOOT_REASON-unset}${KESTRUM_REBOOT_CANCELLED+ cancelled=$KESTRUM_REBOOT_CANCELLED}\" "
            ">> %s\n"
            "echo \"hook $0 says hello\"\n%s\n" % (HOOK_LOG, body))
    return (text, mode, uid)


def hooked(h, **stages):
    """`h` with a shell and the hooks of `stages` (stage -> {name: script()})."""
    h.files["/usr/bin/sh"] = {"copy": os.path.realpath("/bin/sh"), "mode": 0o755}
    for stage, hooks in stages.items():
        for name, file in hooks.items():
            h.files["%s/%s.d/%s" % (HOOKS, stage.replace("_", "-"), name)] = file
    h.metrics = ""
    return h


def record(boot_id=OTHER_BOOT, kernel=NEWER_KERNEL, reason="kernel", time=1797500000, extra=""):
    return "boot_id=%s\nkernel=%s\nreason=%s\ntime=%d\n%s" % (boot_id, kernel, reason, time, extra)


def written_now(h, kernel=NEWER_KERNEL, reason="kernel", extra=""):
    """`h` starting from a record of this boot whose time is set right before the run (by the
    machine's date, copied in): a reboot that may be under way. Returns the record's pattern."""
    h.files["/usr/bin/date"] = {"copy": os.path.realpath("/bin/date"), "mode": 0o755}
    h.files[RECORD] = record(boot_id=BOOT_ID, kernel=kernel, reason=reason, extra=extra)
    h.setup.append([SH, "-c", "printf 'boot_id=%%s\\nkernel=%%s\\nreason=%%s\\ntime=%%s\\n%%s' \"$1\" \"$2\" \"$3\" "
                              "\"$(date +%%s)\" \"$4\" > %s" % RECORD, "sh", BOOT_ID, kernel, reason, extra])
    return re.compile(re.escape("boot_id=%s\nkernel=%s\nreason=%s\ntime=" % (BOOT_ID, kernel, reason)) + "[0-9]+\n" +
                      re.escape(extra))


def this_boot_now(kernel=NEWER_KERNEL, reason="kernel", extra=""):
    """The pattern of a record that this run wrote in this boot."""
    return re.compile(re.escape("boot_id=%s\nkernel=%s\nreason=%s\ntime=" % (BOOT_ID, kernel, reason)) + "[0-9]+\n" +
                      re.escape("running=%s\n%s" % (RUNNING, extra)))


def hook_log(*lines):
    """A check: HOOK_LOG holds exactly `lines` (each hook's logged line, with its path)."""
    def check(r, c):
        with open(os.path.join(r.dir, "hooks.log")) if os.path.exists(os.path.join(r.dir, "hooks.log")) else \
                open(os.devnull) as f:
            got = [l.rstrip("\n") for l in f]
        want = list(lines)
        return [] if got == want else ["hook log differs:\n   want %r\n   got  %r" % (want, got)]
    return check


def series(**want):
    """A check: the metrics file's samples hold `want` (name with labels -> value)."""
    def check(r, c):
        got = samples(r.metrics)
        return ["metrics: %s is %r, not %r" % (k, got.get(k), v) for k, v in want.items() if got.get(k) != v]
    return check


def stdout_has(*texts):
    def check(r, c):
        return ["standard output lacks %r" % t for t in texts if t not in r.stdout]
    return check


def after_checks(h, *files):
    """Runs the shell after the program to show each of `files` (path, want); returns the check."""
    for path, _ in files:
        h.after.append([SH, "-c", "if [ -e %s ]; then echo present; while IFS= read -r l; do echo \"$l\"; done "
                                  "< %s; else echo absent; fi" % (path, path)])

    def check(r, c):
        errors = []
        for (path, want), got in zip(files, r.after):
            shown = None if got == "absent\n" else got[len("present\n"):]
            if not (shown == want or (isinstance(want, re.Pattern) and shown is not None and want.fullmatch(shown))):
                errors.append("%s after the run: %r, not %r" % (path, shown, getattr(want, "pattern", want)))
        return errors
    return check


# --- Each stage, in order, with its variables; files that are not hooks -----------------

# The variable of the put-back, set in the run's environment, reaches no other hook.
h = hooked(with_(debian(newer=NEWER_KERNEL), lambda h: h.env.update(KESTRUM_REBOOT_CANCELLED="yes")),
           pre_upgrade={"20-second": script(), "10-first": script(), "10-first.dpkg-old": script(),
                        "10-first~": script(), "15-group-writable": script(mode=0o775),
                        "16-not-root": script(uid=1), "17-not-executable": script(mode=0o644)},
           pre_reboot={"10-drain": script(AGENT)})
h.add_tool("reboot", rule("reboot", argv=["--force"], steps=[{"copy": RECORD, "to": RECORD_SEEN}, {"sleep": 2.5}]))
e = full(h)
e["log"] = (upto(e["log"], DISABLED_OK) +
            ["Running pre-upgrade hook 10-first",
             "Skipping hook %s/pre-upgrade.d/15-group-writable: writable by group or others" % HOOKS,
             "Skipping hook %s/pre-upgrade.d/16-not-root: not owned by root" % HOOKS,
             "Running pre-upgrade hook 20-second"] +
            e["log"][e["log"].index(DISABLED_OK) + 1:])
# The pre-reboot hooks come before the clean-up: the agent stays disabled through them.
i = e["log"].index(CLOSED) + 1
e["log"][i:i] = ["Running pre-reboot hook 10-drain"]
e["stdout"] = None


def record_seen(r, c):
    try:
        with open(os.path.join(r.dir, "record-seen")) as f:
            text = f.read()
    except FileNotFoundError:
        return ["the reboot command found no record"]
    want = this_boot_now()
    return [] if want.fullmatch(text) else ["the record is %r, not %r" % (text, want.pattern)]


case(G, "each stage in order, with its variables; other names and unsafe files skipped; the agent disabled "
        "through the pre-reboot hooks", h, e,
     reboot_left_running=True,
     checks=[hook_log("10-first pre-upgrade running=unset kernel=unset reason=unset",
                      "20-second pre-upgrade running=unset kernel=unset reason=unset",
                      "10-drain pre-reboot running=%s kernel=%s reason=kernel" % (RUNNING, NEWER_KERNEL),
                      "10-drain saw the agent disabled"),
             stdout_has("hook %s/pre-upgrade.d/10-first says hello\n" % HOOKS,
                        "hook %s/pre-reboot.d/10-drain says hello\n" % HOOKS),
             record_seen,
             series(**{'kestrum_system_update_last_run_outcome{outcome="updated_reboot_started"}': 1,
                       'kestrum_system_update_last_hook_failed{stage="pre-upgrade"}': 0,
                       'kestrum_system_update_last_hook_failed{stage="pre-reboot"}': 0})])

# The distribution's reboot: its own reason, the running kernel as the one it reboots into.
h = hooked(debian(), pre_reboot={"10-drain": script(AGENT)})
h.env["KESTRUM_REBOOT_WHEN_REQUIRED"] = "yes"
h.files["/run/reboot-required"] = "*** System restart required ***\n"
h.patch_state = [l.replace("distribution: no", "distribution: yes") for l in h.patch_state]
e = full(h)
i = e["log"].index(CLOSED) + 1
e["log"][i:i] = ["Running pre-reboot hook 10-drain"] + CLEANUP + [DISTRIBUTION_REBOOT]
e["calls"][-1:-1] = [ENABLE, REBOOT]
e["stdout"] = None
case(G, "the distribution's reboot: its reason and the running kernel, the agent disabled through the hooks", h, e,
     reboot_left_running=True,
     checks=[hook_log("10-drain pre-reboot running=%s kernel=%s reason=distribution" % (RUNNING, RUNNING),
                      "10-drain saw the agent disabled")])

# --- A failing hook at each stage ------------------------------------------------------

h = hooked(debian(), pre_upgrade={"10-check": script("exit 3"), "20-never": script()})
e = full(h)
e.update(log=upto(e["log"], DISABLED_OK) + ["Running pre-upgrade hook 10-check",
                                            "pre-upgrade hook 10-check failed (exit status 3)", NOT_UPGRADING]
         + CLEANUP,
         calls=upto(e["calls"], e["calls"][2]) + [ENABLE], requests=[STATUS], stdout=None)
case(G, "a pre-upgrade hook fails: no upgrade, the window left open", h, e,
     checks=[hook_log("10-check pre-upgrade running=unset kernel=unset reason=unset"),
             series(**{'kestrum_system_update_last_run_outcome{outcome="upgrade_vetoed"}': 1,
                       'kestrum_system_update_last_hook_failed{stage="pre-upgrade"}': 1})])


def vetoed(h, lines, clean_first=False):
    """A run on `h` (newer kernel) whose reboot does not start: `lines` after the close (and
    after a clean-up with `clean_first`), then the clean-up; no reboot command."""
    e = full(h)
    i = e["log"].index(CLOSED) + 1
    e["log"][i:] = (CLEANUP if clean_first else []) + lines + CLEANUP
    e["calls"].remove(REBOOT)
    if not clean_first:
        e["calls"].remove(ENABLE)
    e["stdout"] = None
    return e


PUT_BACK = "10-undrain post-reboot running=%s kernel=%s reason=kernel cancelled=yes" % (RUNNING, NEWER_KERNEL)
DRAINED = "10-drain pre-reboot running=%s kernel=%s reason=kernel" % (RUNNING, NEWER_KERNEL)

h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script("kill -KILL $$"), "20-never": script()},
           post_reboot={"10-undrain": script(AGENT)})
e = vetoed(h, ["Running pre-reboot hook 10-drain", "pre-reboot hook 10-drain failed (signal: killed)",
               NOT_REBOOTING, "Running post-reboot hook 10-undrain"])
check_files = after_checks(h, (RECORD, None))
case(G, "a pre-reboot hook is killed: no reboot, no record, the host put back before the clean-up", h, e,
     checks=[hook_log(DRAINED, PUT_BACK, "10-undrain saw the agent disabled"),
             check_files,
             series(**{'kestrum_system_update_last_run_outcome{outcome="reboot_vetoed"}': 1,
                       "kestrum_system_update_reboot_pending": 1,
                       'kestrum_system_update_last_hook_failed{stage="pre-reboot"}': 1,
                       'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 0})])

h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script(), "20-check": script("exit 1")},
           post_reboot={"10-undrain": script()})
e = vetoed(h, ["Running pre-reboot hook 10-drain", "Running pre-reboot hook 20-check",
               "pre-reboot hook 20-check failed (exit status 1)", NOT_REBOOTING,
               "Running post-reboot hook 10-undrain"])
check_files = after_checks(h, (RECORD, None))
case(G, "a later pre-reboot hook fails: the drained host put back", h, e,
     checks=[hook_log(DRAINED, "20-check pre-reboot running=%s kernel=%s reason=kernel" % (RUNNING, NEWER_KERNEL),
                      PUT_BACK),
             check_files,
             series(**{'kestrum_system_update_last_run_outcome{outcome="reboot_vetoed"}': 1})])

h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script(), "20-check": script("exit 1")},
           post_reboot={"10-undrain": script("exit 5")})
e = vetoed(h, ["Running pre-reboot hook 10-drain", "Running pre-reboot hook 20-check",
               "pre-reboot hook 20-check failed (exit status 1)", NOT_REBOOTING,
               "Running post-reboot hook 10-undrain", "post-reboot hook 10-undrain failed (exit status 5)"])
check_files = after_checks(h, (RECORD, this_boot_now(extra="cancelled=yes\n")))
case(G, "the put-back fails: the record keeps it for the next run", h, e,
     checks=[check_files,
             series(**{'kestrum_system_update_last_run_outcome{outcome="reboot_vetoed"}': 1,
                       'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 1})])

# The record's directory is a file: the record cannot be written.
h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script()}, post_reboot={"10-undrain": script()})
h.files[STATE] = "not a directory\n"
e = vetoed(h, [P("Not rebooting: the reboot record cannot be written: .*%s.*" % re.escape(STATE)),
               "Running post-reboot hook 10-undrain"], clean_first=True)
e["log"][1:1] = [P("Ignoring the reboot record: .*%s.*" % re.escape(RECORD))]
i = e["log"].index(CLOSED) + 1
e["log"][i:i] = ["Running pre-reboot hook 10-drain"]
case(G, "the record cannot be written: no reboot, the host put back after the clean-up", h, e,
     checks=[hook_log(DRAINED, PUT_BACK),
             series(**{'kestrum_system_update_last_run_outcome{outcome="reboot_vetoed"}': 1})])

h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script()}, post_reboot={"10-undrain": script()})
h.remove_tool("reboot")
e = full(h, no_reboot=True)
i = e["log"].index(CLOSED) + 1
e["log"][i:i] = ["Running pre-reboot hook 10-drain"]
i = e["log"].index(NEWER) + 1
e["log"][i:i] = [NOT_STARTED, "Running post-reboot hook 10-undrain"]
e["stdout"] = None
check_files = after_checks(h, (RECORD, None))
case(G, "the reboot command cannot be started: its line, the host put back, no record", h, e,
     checks=[hook_log(DRAINED, PUT_BACK),
             check_files,
             series(**{'kestrum_system_update_last_run_outcome{outcome="updated_reboot_failed"}': 1,
                       "kestrum_system_update_reboot_pending": 1})])

h = hooked(debian(), post_reboot={"10-undrain": script("exit 2"), "20-never": script()})
h.files[RECORD] = record(kernel=RUNNING)
e = full(h)
e["log"][1:1] = ["Came back after the reboot on kernel " + RUNNING, "Running post-reboot hook 10-undrain",
                 "post-reboot hook 10-undrain failed (exit status 2)"]
e["calls"][1:1] = [UNAME]
e["stdout"] = None
check_files = after_checks(h, (RECORD, record(kernel=RUNNING, extra="came_back=yes\n")))
case(G, "a post-reboot hook fails: the run goes on, the record kept for the next run", h, e,
     checks=[hook_log("10-undrain post-reboot running=%s kernel=%s reason=kernel" % (RUNNING, RUNNING)),
             check_files,
             series(**{'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 1,
                       'kestrum_system_update_last_run_outcome{outcome="updated"}': 1})])

# --- The failed post-reboot stage at the later runs -------------------------------------

FAILED_BEFORE = 'kestrum_system_update_last_hook_failed{stage="post-reboot"} 1\n'

h = hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()})
h.files[RECORD] = record(kernel=RUNNING, extra="came_back=yes\n")
h.metrics = FAILED_BEFORE
e = window_not_open(h, ["Running post-reboot hook 10-undrain"])
e["calls"][1:1] = [UNAME]
e["stdout"] = None
check_files = after_checks(h, (RECORD, None))
case(G, "the failed post-reboot stage runs again: no came-back line; it passes, the record goes", h, e,
     checks=[hook_log("10-undrain post-reboot running=%s kernel=%s reason=kernel" % (RUNNING, RUNNING)),
             check_files,
             series(**{'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 0})])

h = hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script("exit 2")})
h.files[RECORD] = record(kernel=RUNNING, extra="came_back=yes\n")
h.metrics = FAILED_BEFORE
e = window_not_open(h, ["Running post-reboot hook 10-undrain", "post-reboot hook 10-undrain failed (exit status 2)"])
e["calls"][1:1] = [UNAME]
e["stdout"] = None
check_files = after_checks(h, (RECORD, record(kernel=RUNNING, extra="came_back=yes\n")))
case(G, "the failed post-reboot stage fails again: the record and the gauge stay", h, e,
     checks=[check_files, series(**{'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 1})])

h = hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()})
h.files[RECORD] = record(boot_id=BOOT_ID, extra="running=%s\ncancelled=yes\n" % RUNNING)
h.metrics = FAILED_BEFORE
e = window_not_open(h, ["Running post-reboot hook 10-undrain"])
e["stdout"] = None
check_files = after_checks(h, (RECORD, None))
case(G, "a failed put-back runs again: with the record's kernel, no line of its own; it passes, the record goes",
     h, e,
     checks=[hook_log(PUT_BACK), check_files,
             series(**{'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 0})])

# --- The record: which boot, which kernel -----------------------------------------------

h = hooked(with_(debian(), lambda h: h.locks.append(DISABLED_LOCK)), post_reboot={"10-undrain": script()})
h.files[RECORD] = record(kernel=RUNNING)
case(G, "back on its kernel: the post-reboot hooks run although the agent is disabled", h, exit=0,
     log=[START, "Came back after the reboot on kernel " + RUNNING, "Running post-reboot hook 10-undrain",
          DISABLED_EXIT],
     calls=[h.family.ca_query, UNAME], requests=[], agent_disabled=True,
     checks=[hook_log("10-undrain post-reboot running=%s kernel=%s reason=kernel" % (RUNNING, RUNNING)),
             after_checks(h, (RECORD, None))])

# Another kernel: /boot holds the newer one, which the boot loader did not boot.
h = hooked(debian(), post_reboot={"10-undrain": script()}, pre_reboot={"10-drain": script()})
h.kernels.append(NEWER_KERNEL)
h.files[RECORD] = record()
e = full(h)
e["log"][1:1] = ["Came back after the reboot on kernel %s, not on %s: the boot loader did not boot it" %
                 (RUNNING, NEWER_KERNEL), "Running post-reboot hook 10-undrain"]
i = e["log"].index(CLOSED) + 1
e["log"][i:i] = CLEANUP + [DID_NOT_BOOT]
e["calls"][1:1] = [UNAME]
e["calls"][-1:-1] = [ENABLE]
e["stdout"] = None
check_files = after_checks(h, (RECORD, None), (UNBOOTABLE, NEWER_KERNEL + "\n"))
case(G, "back on another kernel: remembered, and no reboot for it in the window", h, e,
     checks=[hook_log("10-undrain post-reboot running=%s kernel=%s reason=kernel" % (RUNNING, NEWER_KERNEL)),
             check_files,
             series(**{'kestrum_system_update_last_run_outcome{outcome="reboot_unbootable"}': 1,
                       "kestrum_system_update_boot_mismatch": 1, "kestrum_system_update_reboot_pending": 1})])

# The next window: a newer kernel than the one that did not boot is installed.
h = hooked(debian(newer="5.10.0-30-amd64"))
h.kernels.append(NEWER_KERNEL)
h.files[UNBOOTABLE] = NEWER_KERNEL + "\n"
h.add_tool("reboot", rule("reboot", argv=["--force"], steps=[{"copy": RECORD, "to": RECORD_SEEN}, {"sleep": 2.5}]))
check_files = after_checks(h, (UNBOOTABLE, None))
case(G, "a newer kernel than the one that did not boot: forgotten, and the reboot", h, full(h),
     reboot_left_running=True,
     checks=[check_files, series(**{"kestrum_system_update_boot_mismatch": 0})])

h = hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()})
check_files = after_checks(h, (RECORD, written_now(h)))
case(G, "a record of this boot written just now: kept, no post-reboot hook (the reboot may be under way)", h,
     window_not_open(h), checks=[hook_log(), check_files])

h = hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()})
h.files[RECORD] = record(boot_id=BOOT_ID, time=1700000000, extra="running=%s\n" % RUNNING)
e = window_not_open(h, [DID_NOT_HAPPEN, "Running post-reboot hook 10-undrain"])
e["stdout"] = None
check_files = after_checks(h, (RECORD, None))
case(G, "a record of this boot older than 10 minutes: the reboot did not happen, the host put back", h, e,
     checks=[hook_log(PUT_BACK), check_files])

# A reboot command that started and then did nothing, on a host without hooks: the next run's line.
h = hooked(with_(debian(), api=window_closed()))
h.files[RECORD] = record(boot_id=BOOT_ID, time=1700000000, extra="running=%s\n" % RUNNING)
case(G, "a record of this boot older than 10 minutes, no hooks: the line, the record removed", h,
     window_not_open(h, [DID_NOT_HAPPEN]), checks=[after_checks(h, (RECORD, None))])

h = hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()})
h.files[RECORD] = "kernel=%s\nreason=kernel\ntime=1797500000\n" % NEWER_KERNEL
check_files = after_checks(h, (RECORD, None))
case(G, "a malformed record: ignored and removed", h,
     window_not_open(h, ["Ignoring the reboot record: no boot id"]),
     checks=[hook_log(), check_files])
