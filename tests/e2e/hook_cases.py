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

import json
import os
import re

from expect import collector, full, upto, window_not_open, with_
from hosts import (APT_UPGRADE, CLEANUP, CLOSED, DISABLED_EXIT, DISABLED_LOCK, DISABLED_OK, DISTRIBUTION_REBOOT, ENABLE,
                   NEWER, NO_FALLBACK, P, REBOOT, START, STATUS, UNAME, debian, window_closed)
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
PY = "/usr/bin/python3"  # for the set-up's changes of directories, and for a second process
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


def python_setup(h, code):
    """Runs `code` with the sandbox's copy of the machine's python3, as root, before the program."""
    # The machine's own python3, whose library the sandbox shows (/usr/lib), whichever Python runs the suite.
    h.files[PY] = {"copy": os.path.realpath("/usr/bin/python3"), "mode": 0o755}
    h.setup.append([PY, "-c", "import os\n" + code])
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


def this_boot_now(kernel=NEWER_KERNEL, reason="kernel", extra="", boot_id=BOOT_ID):
    """The pattern of a record that this run wrote in this boot (its time and boot time any)."""
    return re.compile(re.escape("boot_id=%s\nkernel=%s\nreason=%s\ntime=" % (boot_id, kernel, reason)) +
                      "[0-9]+\nsince_boot=[0-9]+\n" + re.escape("running=%s\n%s" % (RUNNING, extra)))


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
                        "10-first~": script(), "15-not-executable": script(mode=0o644),
                        "16-not-executable-group-writable": script(mode=0o664)},
           pre_reboot={"10-drain": script(AGENT)})
h.add_tool("reboot", rule("reboot", argv=[], steps=[{"copy": RECORD, "to": RECORD_SEEN}]))
h.files[HOOKS + "/pre-upgrade.d/18-dir/x"] = script()
python_setup(h, "os.symlink(%r, %r)" % (HOOKS + "/pre-upgrade.d/10-first", HOOKS + "/pre-upgrade.d/17-link"))
e = full(h)
e["log"] = (upto(e["log"], DISABLED_OK) +
            ["Running pre-upgrade hook 10-first", "Running pre-upgrade hook 20-second"] +
            e["log"][e["log"].index(DISABLED_OK) + 1:])
# The pre-reboot hooks come before the clean-up: the agent stays disabled through them.
i = e["log"].index(CLOSED) + 1
e["log"][i:i] = ["Running pre-reboot hook 10-drain"]
e["stdout"] = None


def record_seen(who, extra=""):
    """A check: the copy of the record that `who` (a command of the run) wrote to record-seen is this boot's, with
    `extra` after its lines."""
    def check(r, c):
        try:
            with open(os.path.join(r.dir, "record-seen")) as f:
                text = f.read()
        except FileNotFoundError:
            return ["%s found no record" % who]
        want = this_boot_now(extra=extra)
        return [] if want.fullmatch(text) else ["%s saw %r, not %r" % (who, text, want.pattern)]
    return check


case(G, "each stage in order, with its variables; other names, links and other files passed over; the agent "
        "disabled through the pre-reboot hooks", h, e,
     checks=[hook_log("10-first pre-upgrade running=unset kernel=unset reason=unset",
                      "20-second pre-upgrade running=unset kernel=unset reason=unset",
                      "10-drain pre-reboot running=%s kernel=%s reason=kernel" % (RUNNING, NEWER_KERNEL),
                      "10-drain saw the agent disabled"),
             stdout_has("hook %s/pre-upgrade.d/10-first says hello\n" % HOOKS,
                        "hook %s/pre-reboot.d/10-drain says hello\n" % HOOKS),
             record_seen("the reboot command"),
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
     checks=[hook_log("10-drain pre-reboot running=%s kernel=%s reason=distribution" % (RUNNING, RUNNING),
                      "10-drain saw the agent disabled")])

# --- What a hook writes, and what it leaves ---------------------------------------------

# The run's standard output not read for its first 4 s (a stalled journal):
# a hook's report of 207,000 bytes, written and ended long before, reaches
# it in full, and no process is said to be left behind (none is).
REPORT = "".join("hook report line %d\n" % i for i in range(10000, 19000))
h = hooked(debian(), pre_upgrade={"10-report": script("i=10000; while [ $i -lt 19000 ]; do "
                                                     "echo \"hook report line $i\"; i=$((i+1)); done")})
h.stdout_stall = 4
e = full(h)
e["log"] = upto(e["log"], DISABLED_OK) + ["Running pre-upgrade hook 10-report"] + \
    e["log"][e["log"].index(DISABLED_OK) + 1:]
e["stdout"] = None
case(G, "a hook's long report while the run's output is not read for 4 s: all of it, no leftover line", h, e,
     min_duration=4, checks=[stdout_has(REPORT)])

# A hook's orphan that ends while the run goes on is nobody's zombie: the
# upgrade, after the hook, finds no child of the run's that has ended and
# was not reaped.
ZOMBIES = SIM_DIR + "/zombies"
h = hooked(debian(), pre_upgrade={"10-spawn": script(
    "sh -c '%s -c \"import time; time.sleep(0.2)\" >/dev/null 2>&1 &'; %s -c 'import time; time.sleep(0.8)'"
    % (PY, PY))})
h.files[PY] = {"copy": os.path.realpath("/usr/bin/python3"), "mode": 0o755}
upgrade = next(r for r in h.tools["apt-get"] if r.get("argv") == APT_UPGRADE[1:])
h.add_tool("apt-get", dict(upgrade, steps=[{"parent_zombies": ZOMBIES}] + upgrade["steps"]))
e = full(h)
e["log"] = upto(e["log"], DISABLED_OK) + ["Running pre-upgrade hook 10-spawn"] + \
    e["log"][e["log"].index(DISABLED_OK) + 1:]
e["stdout"] = None


def no_zombies(r, c):
    path = os.path.join(r.dir, os.path.basename(ZOMBIES))
    if not os.path.exists(path):
        return ["the upgrade did not look at the run's children"]
    with open(path) as f:
        left = f.read().split()
    return ["the run's children %s had ended and were not reaped" % left] if left else []


case(G, "a hook's orphan that ends during the run is reaped, no zombie of the run's stays", h, e,
     checks=[no_zombies])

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

# The record's directory is a file: the record cannot be written. It is
# written before the first pre-reboot hook: nothing is drained, nothing put back.
h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script()}, post_reboot={"10-undrain": script()})
h.files[STATE] = "not a directory\n"
e = vetoed(h, [P("Not rebooting: the reboot record cannot be written: .*%s.*" % re.escape(STATE))])
e["log"][1:1] = [P("Ignoring the reboot record: .*%s.*" % re.escape(RECORD))]
case(G, "the record cannot be written before the drain: no hook runs, no reboot", h, e,
     checks=[hook_log(),
             series(**{'kestrum_system_update_last_run_outcome{outcome="reboot_vetoed"}': 1})])

# The drain sees the record on disk, marked as a reboot being prepared.
h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script(
    "while IFS= read -r l; do echo \"$l\"; done < %s > %s" % (RECORD, RECORD_SEEN))})
h.add_tool("reboot", rule("reboot", argv=[]))
e = full(h)
i = e["log"].index(CLOSED) + 1
e["log"][i:i] = ["Running pre-reboot hook 10-drain"]
e["stdout"] = None


case(G, "the record is written before the drain, marked prepared, and completed before the reboot", h, e,
     checks=[record_seen("the drain", "prepared=yes\n"), after_checks(h, (RECORD, this_boot_now()))])

h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script()}, post_reboot={"10-undrain": script()})
h.remove_tool("reboot")
e = full(h, no_reboot=True)
i = e["log"].index(CLOSED) + 1
e["log"][i:i] = ["Running pre-reboot hook 10-drain"]
e["log"].insert(e["log"].index(NEWER), NO_FALLBACK)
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

# --- Hooks that another user could change: refused, and their stage fails ---------------

STAGE_DIRS = {stage: "%s/%s.d" % (HOOKS, stage) for stage in ("pre-upgrade", "pre-reboot", "post-reboot")}
OUTCOMES = {"pre-upgrade": "upgrade_vetoed", "pre-reboot": "reboot_vetoed", "post-reboot": "updated"}


def refusal_host(stage, hooks):
    """A host that runs `stage` with `hooks` (name -> script()): the upgrade's
    stage; a newer kernel's reboot; a record of the boot before."""
    h = hooked(debian(newer=NEWER_KERNEL if stage == "pre-reboot" else None),
               **{stage.replace("-", "_"): hooks})
    if stage == "post-reboot":
        h.files[RECORD] = record(kernel=RUNNING)
    return h


def stage_fails(stage, h, lines):
    """What the run on `h` shows when its `stage` logs `lines` (the hooks'
    lines and the refusal) and fails there."""
    e = full(h)
    if stage == "pre-upgrade":
        e.update(log=upto(e["log"], DISABLED_OK) + lines + [NOT_UPGRADING] + CLEANUP,
                 calls=upto(e["calls"], e["calls"][2]) + [ENABLE], requests=[STATUS])
    elif stage == "pre-reboot":
        # Before the clean-up, the agent still disabled; the clean-up once, at the end.
        i = e["log"].index(CLOSED) + 1
        e["log"][i:] = lines + [NOT_REBOOTING] + CLEANUP
        e["calls"].remove(REBOOT)
        e["calls"].remove(ENABLE)
    else:
        e["log"][1:1] = ["Came back after the reboot on kernel " + RUNNING] + lines
        e["calls"][1:1] = [UNAME]
    e["stdout"] = None
    return e


def chmod(path, mode):
    return "os.chmod(%r, %#o)" % (path, mode)


def chown(path, uid):
    return "os.chown(%r, %d, -1)" % (path, uid)


def linked(path):
    """`path` becomes a symbolic link to itself moved aside (as safe as it was)."""
    return "os.rename(%r, %r)\nos.symlink(%r, %r)" % (path, path + ".real", path + ".real", path)


def a_file(path):
    """A regular file in place of the directory `path`."""
    return "import shutil\nshutil.rmtree(%r)\nopen(%r, 'w').close()" % (path, path)


# (stage, what is wrong, the hooks, the set-up's change, the refusal's PATH and REASON, the hooks that ran first).
# Each REASON at each stage, the directories' at different levels.
W = "writable by group or others"
REFUSALS = []
for stage in ("pre-upgrade", "pre-reboot", "post-reboot"):
    d = STAGE_DIRS[stage]
    first = {"10-first": script()}
    REFUSALS += [
        (stage, "a hook writable by its group, after one that ran",
         dict(first, **{"20-group": script(mode=0o775), "30-never": script()}), None, (d + "/20-group", W),
         ["10-first"]),
        (stage, "a hook writable by others", {"10-others": script(mode=0o757), "20-never": script()}, None,
         (d + "/10-others", W), []),
        (stage, "a hook that is not root's, after one that ran",
         dict(first, **{"20-daemon": script(uid=1), "30-never": script()}), None,
         (d + "/20-daemon", "not owned by root"), ["10-first"]),
    ]
REFUSALS += [
    ("pre-upgrade", "/etc/kestrum-system-update writable by others", {"10-check": script(), "20-never": script()},
     chmod(HOOKS, 0o777), (STAGE_DIRS["pre-upgrade"] + "/10-check", HOOKS + " is " + W), []),
    ("pre-upgrade", "the stage's directory not root's", {"10-check": script()}, chown(STAGE_DIRS["pre-upgrade"], 1),
     (STAGE_DIRS["pre-upgrade"] + "/10-check", STAGE_DIRS["pre-upgrade"] + " is not owned by root"), []),
    # A link on the way hides whether a stage has hooks: every stage is refused, the first one here.
    ("pre-upgrade", "/etc/kestrum-system-update a link", {"10-check": script()}, linked(HOOKS),
     (STAGE_DIRS["pre-upgrade"], "cannot be examined: open %s: too many levels of symbolic links" % HOOKS), []),
    ("pre-reboot", "the stage's directory writable by its group", {"10-drain": script()},
     chmod(STAGE_DIRS["pre-reboot"], 0o775), (STAGE_DIRS["pre-reboot"] + "/10-drain",
                                              STAGE_DIRS["pre-reboot"] + " is " + W), []),
    ("pre-reboot", "/etc not root's", {"10-drain": script()}, chown("/etc", 1),
     (STAGE_DIRS["pre-reboot"] + "/10-drain", "/etc is not owned by root"), []),
    ("pre-reboot", "the stage's directory a link", {"10-drain": script()}, linked(STAGE_DIRS["pre-reboot"]),
     (STAGE_DIRS["pre-reboot"], "cannot be examined: open %s: too many levels of symbolic links" %
      STAGE_DIRS["pre-reboot"]), []),
    ("post-reboot", "/ writable by others", {"10-undrain": script()}, chmod("/", 0o777),
     (STAGE_DIRS["post-reboot"] + "/10-undrain", "/ is " + W), []),
    ("post-reboot", "/etc/kestrum-system-update not root's", {"10-undrain": script()}, chown(HOOKS, 1),
     (STAGE_DIRS["post-reboot"] + "/10-undrain", HOOKS + " is not owned by root"), []),
    ("post-reboot", "a file in place of the stage's directory", {}, a_file(STAGE_DIRS["post-reboot"]),
     (STAGE_DIRS["post-reboot"], "cannot be examined: open %s: not a directory" % STAGE_DIRS["post-reboot"]), []),
]

for stage, what, hooks, change, (path, reason), ran in REFUSALS:
    h = refusal_host(stage, hooks)
    if change is not None:
        python_setup(h, change)
    if stage == "post-reboot" and not hooks:
        h.files[STAGE_DIRS[stage] + "/.keep"] = ""  # the directory, made a file by the set-up
    e = stage_fails(stage, h, ["Running %s hook %s" % (stage, n) for n in ran] +
                    ["Refusing hook %s: %s" % (path, reason)])
    variables = ("running=unset kernel=unset reason=unset" if stage == "pre-upgrade" else
                 "running=%s kernel=%s reason=kernel" % (RUNNING, NEWER_KERNEL if stage == "pre-reboot" else RUNNING))
    case(G, "%s refused: %s" % (stage, what), h, e,
         checks=[hook_log(*["%s %s %s" % (n, stage, variables) for n in ran]),
                 series(**{'kestrum_system_update_last_run_outcome{outcome="%s"}' % OUTCOMES[stage]: 1,
                           'kestrum_system_update_last_hook_failed{stage="%s"}' % stage: 1})])

# The race that a check of the path alone loses: with /etc/kestrum-system-update
# writable by others, a process of nobody's swaps the stage's directory with
# one of its own, atomically (renameat2 with RENAME_EXCHANGE), over and over
# while the run lists, checks and starts the hooks. Its own 10-check would
# run as root if the path were resolved again after a check that passed.
SWAPPER = "/usr/local/lib/ksu-swapper.py"
SWAP_READY = "/tmp/swapper.ready"
SWAP_REPORT = SIM_DIR + "/swapper.json"
ATTACKER_RAN = SIM_DIR + "/attacker-ran"
SWAPPER_CODE = r"""
import ctypes, json, os, time

SYS_RENAMEAT2, AT_FDCWD, RENAME_EXCHANGE = 316, -100, 2  # x86_64
base = %(base)r
stage, mine = base + "/pre-upgrade.d", base + "/mine.d"
report, ran, stderr = %(report)r, %(ran)r, %(stderr)r
# Root's part, before it becomes nobody: files the attacker may write to
# (its report, and the trace its own hook leaves whoever runs it).
for path in (report, ran):
    open(path, "w").close()
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o666)
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
os.mkdir(mine)
with open(mine + "/10-check", "w") as f:
    f.write("#!/bin/sh\nwhile read -r key value rest; do\n"
            "  [ \"$key\" = Uid: ] && echo \"the attacker's hook ran as uid $value\" >> %%s\n"
            "done < /proc/self/status\n" %% ran)
os.chmod(mine + "/10-check", 0o755)
libc = ctypes.CDLL(None, use_errno=True)
exchange = lambda: libc.syscall(SYS_RENAMEAT2, AT_FDCWD, stage.encode(), AT_FDCWD, mine.encode(), RENAME_EXCHANGE)
state = {"uid": os.getuid(), "swaps": 0, "errors": [], "saw_end": False}
if exchange() != 0:
    state["errors"].append(os.strerror(ctypes.get_errno()))
else:
    state["swaps"] = 1
    open(%(ready)r, "w").close()
    # Bounded: 2,000,000 swaps or 20 s, or the run's closing line.
    deadline = time.monotonic() + 20
    while state["swaps"] < 2000000 and time.monotonic() < deadline:
        if exchange() == 0:
            state["swaps"] += 1
        elif len(state["errors"]) < 10:
            state["errors"].append(os.strerror(ctypes.get_errno()))
        if state["swaps"] %% 500 == 0:
            try:  # made when the run starts
                with open(stderr, errors="replace") as f:
                    state["saw_end"] = "Ending Kestrum System Update Script" in f.read()
            except FileNotFoundError:
                pass
            if state["saw_end"]:
                break
with open(report, "w") as f:
    json.dump(state, f)
""" % {"base": HOOKS, "report": SWAP_REPORT, "ran": ATTACKER_RAN, "stderr": SIM_DIR + "/stderr",
       "ready": SWAP_READY}


def swapped_throughout(r, c):
    """The swapper ran as nobody, swapped until the run's closing line, and its hook never ran."""
    errors = []
    try:
        with open(os.path.join(r.dir, "swapper.json")) as f:
            state = json.load(f)
    except (OSError, ValueError) as e:
        return ["no report of the swapper: %s" % e]
    if state.get("uid") != 65534 or state.get("errors") or not state.get("saw_end") or state.get("swaps", 0) < 500:
        errors.append("the swapper did not swap as nobody until the run ended: %r" % state)
    with open(os.path.join(r.dir, "attacker-ran")) as f:
        trace = f.read()
    if trace:
        errors.append("the attacker's hook ran: %r" % trace)
    return errors


h = hooked(debian(), pre_upgrade={"10-check": script(), "20-never": script()})
python_setup(h, chmod(HOOKS, 0o777))
h.files[SWAPPER] = SWAPPER_CODE
h.background = [([PY, SWAPPER], SWAP_READY, True)]
e = stage_fails("pre-upgrade", h, ["Refusing hook %s/10-check: %s is %s" % (STAGE_DIRS["pre-upgrade"], HOOKS, W)])
case(G, "directories swapped by nobody under a directory open to all: refused, the attacker's hook never runs", h, e,
     checks=[hook_log(), swapped_throughout,
             series(**{'kestrum_system_update_last_run_outcome{outcome="upgrade_vetoed"}': 1,
                       'kestrum_system_update_last_hook_failed{stage="pre-upgrade"}': 1})])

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
h.add_tool("reboot", rule("reboot", argv=[], steps=[{"copy": RECORD, "to": RECORD_SEEN}]))
check_files = after_checks(h, (UNBOOTABLE, None))
case(G, "a newer kernel than the one that did not boot: forgotten, and the reboot", h, full(h),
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

# --- A run that dies in the drain, and the reboot command's own end ----------------------

PUTTING_BACK = "Putting the host back: the run that prepared the reboot did not finish"
DRAINING = SIM_DIR + "/draining"
TAKEOVER = "Puppet was left disabled by an interrupted run of this script, taking over"
OUR_LOCK = json.dumps({"disabled_message": "Puppet has been disabled by the kestrum-system-update script."}) + "\n"


def killed_in_drain(boot_id=None):
    """A host whose first run is killed (SIGKILL, the whole tree) while its
    drain hook sleeps; the second run finds the window closed."""
    h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script(": > %s\nsleep 60" % DRAINING)},
               post_reboot={"10-undrain": script()})
    h.files["/usr/bin/sleep"] = {"copy": os.path.realpath("/bin/sleep"), "mode": 0o755}
    h.add_tool("puppet", rule("puppet", prefix=["agent", "--disable"], create=DISABLED_LOCK, content=OUR_LOCK))
    h.killed_runs = [dict({"kill_at": {"file": DRAINING}}, **({"boot_id": boot_id} if boot_id else {}))]
    h.later_api = window_closed()
    return h


for label, boot_id, calls in (("this boot", None, []), ("a new boot (a power cut in the drain)", OTHER_BOOT, [UNAME])):
    h = killed_in_drain(boot_id)
    e = window_not_open(h, [PUTTING_BACK, "Running post-reboot hook 10-undrain", TAKEOVER, "Successfully Enabled Puppet"])
    e["calls"] += calls + [ENABLE]
    e["requests"] = full(h)["requests"] + e["requests"]  # the killed run's, then this one's
    e["stdout"] = None
    case(G, "a run killed in the drain, then a run in %s: the host put back at once, the record gone" % label, h, e,
         checks=[hook_log(DRAINED, PUT_BACK), after_checks(h, (RECORD, None)),
                 series(**{'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 0,
                           "kestrum_system_update_interrupted_runs_total": 1})])


def reboot_ends(h, rule_, lines, record_after):
    """A drained reboot whose reboot command follows `rule_`: `lines` after the reboot line."""
    h.add_tool("reboot", rule_)
    e = full(h)
    i = e["log"].index(CLOSED) + 1
    e["log"][i:i] = ["Running pre-reboot hook 10-drain"]
    i = e["log"].index(NEWER) + 1
    e["log"][i:i] = lines
    e["stdout"] = None
    return e, after_checks(h, (RECORD, record_after))


h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script()}, post_reboot={"10-undrain": script()})
e, check_files = reboot_ends(h, rule("reboot", argv=[], err="Failed to talk to init daemon.\n", exit=1),
                             ["The reboot could not be started: reboot exited with status 1",
                              "Running post-reboot hook 10-undrain"], None)
case(G, "the reboot command exits 1: its line and output, the host put back at once, the record gone", h, e,
     checks=[hook_log(DRAINED, PUT_BACK), check_files, stdout_has("Failed to talk to init daemon.\n"),
             series(**{'kestrum_system_update_last_run_outcome{outcome="updated_reboot_failed"}': 1,
                       "kestrum_system_update_reboot_pending": 1})])

h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script()}, post_reboot={"10-undrain": script()})
e, check_files = reboot_ends(h, rule("reboot", argv=[], signal=9),
                             ["The reboot could not be started: reboot was killed by signal killed",
                              "Running post-reboot hook 10-undrain"], None)
case(G, "the reboot command is killed by a signal: the host put back at once", h, e,
     checks=[hook_log(DRAINED, PUT_BACK), check_files,
             series(**{'kestrum_system_update_last_run_outcome{outcome="updated_reboot_failed"}': 1})])

h = hooked(debian(newer=NEWER_KERNEL), pre_reboot={"10-drain": script()}, post_reboot={"10-undrain": script()})
e, check_files = reboot_ends(h, rule("reboot", argv=[], out="Rebooting.\n"), [], this_boot_now())
case(G, "the reboot command ends well: the record kept for the run after the reboot", h, e,
     checks=[hook_log(DRAINED), check_files, stdout_has("Rebooting.\n"),
             series(**{'kestrum_system_update_last_run_outcome{outcome="updated_reboot_started"}': 1})])

# --- The age of a record of this boot: the boot clock ------------------------------------

UPTIME = "read up rest < /proc/uptime; since_boot=${up%.*}"


def written_on_clocks(h, wall_offset, boot_offset):
    """A record of this boot written right before the run, its wall time
    `wall_offset` s and its boot time `boot_offset` s from now (None: no boot
    time, as an older version wrote it)."""
    h.files["/usr/bin/date"] = {"copy": os.path.realpath("/bin/date"), "mode": 0o755}
    h.files[RECORD] = ""  # its directory; the set-up writes it
    since = "" if boot_offset is None else "since_boot=$((since_boot + %d))\\n" % boot_offset
    h.setup.append([SH, "-c", "%s; printf \"boot_id=%s\\nkernel=%s\\nreason=kernel\\ntime=$(( $(date +%%s) + %d ))\\n"
                              "%srunning=%s\\n\" > %s" % (UPTIME, BOOT_ID, NEWER_KERNEL, wall_offset, since, RUNNING,
                                                          RECORD)])
    return h


h = written_on_clocks(hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()}), 86400, 0)
case(G, "a record of this boot whose wall time is a day ahead, written now on the boot clock: kept", h,
     window_not_open(h), checks=[hook_log(), after_checks(h, (RECORD, re.compile(".*since_boot=.*", re.S)))])

h = written_on_clocks(hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()}), 0, -601)
e = window_not_open(h, [DID_NOT_HAPPEN, "Running post-reboot hook 10-undrain"])
e["stdout"] = None
case(G, "a record of this boot written now on the wall clock, 601 s ago on the boot clock: put back", h, e,
     checks=[hook_log(PUT_BACK), after_checks(h, (RECORD, None))])

h = written_on_clocks(hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()}), 3600, None)
e = window_not_open(h, [DID_NOT_HAPPEN, "Running post-reboot hook 10-undrain"])
e["stdout"] = None
case(G, "an older version's record of this boot with a time an hour ahead: the line and the put-back", h, e,
     checks=[hook_log(PUT_BACK), after_checks(h, (RECORD, None))])

# --- A script hook's interpreter ---------------------------------------------------------

for label, interp, reason in (("owned by nobody", ("#!/bin/sh\nexit 0\n", 0o755, 65534), "not owned by root"),
                              ("writable by all", ("#!/bin/sh\nexit 0\n", 0o777, 0), "writable by group or others")):
    h = hooked(debian(), pre_upgrade={"10-check": ("#!/srv/interp\n", 0o755, 0), "20-never": script()})
    h.files["/srv/interp"] = interp
    e = stage_fails("pre-upgrade", h, ["Refusing hook %s/10-check: interpreter /srv/interp: %s" %
                                       (STAGE_DIRS["pre-upgrade"], reason)])
    case(G, "pre-upgrade refused: a script's interpreter %s" % label, h, e,
         checks=[hook_log(), series(**{'kestrum_system_update_last_hook_failed{stage="pre-upgrade"}': 1})])

# env's program, as the run's PATH finds it.
h = hooked(debian(), pre_upgrade={"10-check": ("#!/usr/bin/env interp\n", 0o755, 0)})
h.files["/usr/bin/env"] = {"copy": os.path.realpath("/usr/bin/env"), "mode": 0o755}
h.files["/usr/sbin/interp"] = ("#!/bin/sh\nexit 0\n", 0o755, 65534)
# /sbin, a link to usr/sbin here, comes first on the PATH.
e = stage_fails("pre-upgrade", h, ["Refusing hook %s/10-check: interpreter /sbin/interp: not owned by root" %
                                   STAGE_DIRS["pre-upgrade"]])
case(G, "pre-upgrade refused: env's program not root's", h, e, checks=[hook_log()])

# --- The record after its stage: removal, the gauge --------------------------------------

h = hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()})
h.metrics = FAILED_BEFORE
case(G, "no record: the post-reboot gauge of a failed stage is 0 (its record removed by hand)", h,
     window_not_open(h), checks=[hook_log(), series(**{'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 0})])


def read_only_state(scratch):
    """The state directory with a record of the boot before, bound read only: the record cannot be removed."""
    d = os.path.join(scratch, "state-ro")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "reboot"), "w") as f:
        f.write(record(kernel=RUNNING))
    return d


h = hooked(with_(debian(), api=window_closed()), post_reboot={"10-undrain": script()})
h.binds[STATE] = read_only_state
h.killed_runs = [{"kill_at": {"line": "Exiting, Service window is NOT active"}, "same_boot": True}]
h.metrics = FAILED_BEFORE
REMOVE_FAILED = "Failed to remove the reboot record: remove %s: read-only file system" % RECORD


def first_run(r, c):
    want = [START, "Came back after the reboot on kernel " + RUNNING, "Running post-reboot hook 10-undrain",
            REMOVE_FAILED, "Exiting, Service window is NOT active"]
    got = [re.sub(r"^\S+ \S+ ", "", l) for l in r.killed[0]["stderr"].splitlines()] if r.killed else []
    return [] if got == want else ["the first run logged %r, not %r" % (got, want)]


e = window_not_open(h, [REMOVE_FAILED])
e["requests"] = [STATUS, STATUS]
case(G, "a record that cannot be removed after its stage passed: its line; the next run does not run the stage", h, e,
     checks=[first_run, hook_log("10-undrain post-reboot running=%s kernel=%s reason=kernel" % (RUNNING, RUNNING)),
             series(**{'kestrum_system_update_last_hook_failed{stage="post-reboot"}': 0})])
