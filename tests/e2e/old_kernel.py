"""The launcher of the old-kernel runs (old_kernel.cpp, ksu_old_kernel):
with run_cases.py --old-kernel LAUNCHER, the program of every case (and so
every command it starts) runs under it, with the system calls of Linux 3.10
only and uname reporting a 2.6 release. Before the cases, `check` shows that
the launcher does what the runs rely on: each call after 3.10 fails with
ENOSYS under it (and works without it, so the test can tell), each older one
answers as it does without it."""

import json
import subprocess
import sys

INSIDE = "/usr/local/libexec/ksu-old-kernel"  # where the sandbox shows the launcher

# (name, x86-64 number, arguments that make the call fail harmlessly or do nothing)
BEFORE = [("read", 0, (-1, 0, 0)), ("getpid", 39, ()), ("kcmp", 312, (0, 0, 0, 0, 0)),
          ("finit_module", 313, (-1, 0, 0))]
AFTER = [("sched_setattr", 314, (0, 0, 1)), ("getrandom", 318, (0, 0, 0)), ("memfd_create", 319, (0, 0)),
         ("statx", 332, (-1, 0, 0, 0, 0)), ("rseq", 334, (0, 0, 0, 0)), ("clone3", 435, (0, 0)),
         ("close_range", 436, (5, 4, 0)), ("faccessat2", 439, (-1, 0, 0, 0)),
         ("x32 getpid", 0x40000000 | 39, ())]
# Calls that this kernel must have for the test to tell a refusal from a missing call.
KNOWN_HERE = ("getrandom", "statx", "clone3")

PROBE = r'''
import ctypes, errno, json, os, sys
libc = ctypes.CDLL(None, use_errno=True)
out = {"release": os.uname().release, "calls": {}}
for name, nr, args in json.loads(sys.argv[1]):
    ctypes.set_errno(0)
    r = libc.syscall(ctypes.c_long(nr), *[ctypes.c_long(a) for a in args])
    out["calls"][name] = "ok" if r != -1 else errno.errorcode.get(ctypes.get_errno(), "?")
print(json.dumps(out))
'''


def _probe(prefix):
    p = subprocess.run(prefix + [sys.executable, "-c", PROBE, json.dumps(BEFORE + AFTER)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=30)
    if p.returncode != 0:
        raise RuntimeError("the probe failed (%d): %s" % (p.returncode, p.stdout))
    return json.loads(p.stdout)


def check(launcher):
    """The launcher's faults, as a list of texts (empty: none)."""
    try:
        native, old = _probe([]), _probe([launcher])
    except (RuntimeError, ValueError, OSError, subprocess.TimeoutExpired) as ex:
        return [str(ex)]
    errors = []
    if not old["release"].startswith("2.6."):
        errors.append("uname reports %s under the launcher, not a 2.6 release" % old["release"])
    for name, _, _ in BEFORE:
        if old["calls"][name] != native["calls"][name]:
            errors.append("%s answers %s under the launcher, %s without" % (name, old["calls"][name],
                                                                           native["calls"][name]))
    for name, _, _ in AFTER:
        if old["calls"][name] != "ENOSYS":
            errors.append("%s answers %s under the launcher, not ENOSYS" % (name, old["calls"][name]))
    for name in KNOWN_HERE:
        if native["calls"][name] == "ENOSYS":
            errors.append("this kernel has no %s: the refusal cannot be told from it" % name)
    return errors


def check_calls(r):
    """Every command of a case's run ran under the launcher's personality and
    filter (as the simulated tools record them)."""
    off = ["%s %s" % (c["tool"], " ".join(c["argv"])) for c in r.calls
           if not c.get("kernel", {}).get("release", "").startswith("2.6.") or c["kernel"].get("seccomp") != "2"]
    return ["commands ran without the launcher's personality or filter: %s" % "; ".join(off)] if off else []
