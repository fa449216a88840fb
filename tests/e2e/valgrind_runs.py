#!/usr/bin/env python3
"""Runs the happy path of each distribution family (the "family/" cases of
cases.py) with the program started under valgrind memcheck inside the
sandbox, and checks each run as run_cases.py does, plus memcheck's verdict:
no invalid access, no use of uninitialised values, nothing definitely or
indirectly lost. The commands the program runs are not traced
(no --trace-children), they are the simulated tools.

  valgrind_runs.py --binary PROG --faketool FAKETOOL [--api-host HOST]
                   [-k PATTERN] [--keep]

Prints one line per case, memcheck's summary under it, then exactly
"N passed, N failed". Exits non-zero when any run fails, and when valgrind or
the sandbox is not available here.
"""

import argparse
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import suite as casetable  # noqa: E402
import run_cases  # noqa: E402
import sandbox  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPRESSIONS = os.path.join(HERE, "valgrind.supp")
# Where the sandbox shows the launcher and its suppressions; memcheck's own
# tool directory (/usr/libexec/valgrind) is inside the read-only /usr/libexec.
LAUNCHER = "/usr/local/libexec/valgrind"
SUPP_INSIDE = "/usr/local/share/ksu-valgrind.supp"
LOG_INSIDE = "/run/ksu-sim/memcheck.log"
ERROR_EXIT = 99
# One case per family: each upgrades, installs a newer kernel and reboots.
# Timing is not judged under memcheck. The simulated reboot stays alive 2.5 s
# so that a case sees nobody waited for it; memcheck's leak search at the
# program's exit can take longer than that. That the reboot was started, and
# after the agent was enabled, is still checked from the calls record.
NOT_LEFT_RUNNING = "the program waited for the reboot command (or never started it)"
DEFAULT = r"^family/(Debian 11|RHEL 8\.9|SLES 15 SP5)$"


def launcher_binary():
    """valgrind's launcher program. Debian's /usr/bin/valgrind is a shell
    script (the sandbox has no shell) that only sets LD_LIBRARY_PATH to the
    debug libraries and execs /usr/bin/valgrind.bin; run that directly."""
    path = os.path.realpath(shutil.which("valgrind"))
    return path + ".bin" if os.path.exists(path + ".bin") else path


class ValgrindSandbox(sandbox.Sandbox):
    def config(self, host, case_dir, argv, stream):
        cfg = super().config(host, case_dir, argv, stream)
        cfg["wrapper"] = {
            "argv": [LAUNCHER, "--tool=memcheck", "--leak-check=full",
                     "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=%d" % ERROR_EXIT,
                     "--track-fds=no", "--num-callers=30", "--suppressions=" + SUPP_INSIDE,
                     "--log-file=" + LOG_INSIDE],
            "binds": {LAUNCHER: launcher_binary(), SUPP_INSIDE: SUPPRESSIONS},
        }
        return cfg


def summary(log):
    keep = ("ERROR SUMMARY", "definitely lost", "indirectly lost", "possibly lost", "still reachable",
            "suppressed:", "All heap blocks were freed")
    return [re.sub(r"^==\d+== *", "", line) for line in log.splitlines() if any(k in line for k in keep)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--faketool", required=True)
    ap.add_argument("--api-host", default="api.kestrum.example")
    ap.add_argument("-k", dest="pattern", default=DEFAULT,
                    help="the family/ cases to run (regex, default: one per family)")
    ap.add_argument("--keep", action="store_true", help="keep every case's sandbox directory")
    args = ap.parse_args()

    if shutil.which("valgrind") is None or not os.path.isdir("/usr/libexec/valgrind"):
        print("valgrind: valgrind is not installed (apt-get install valgrind)", flush=True)
        return 2
    reason = sandbox.check_support()
    if reason:
        print("valgrind: cannot run sandboxes: %s" % reason, flush=True)
        return sandbox.SKIPPED if os.geteuid() != 0 else 2
    selected = [c for c in casetable.CASES if c.id.startswith("family/") and re.search(args.pattern, c.id)]
    if not selected:
        print("valgrind: no family/ case matches %r" % args.pattern)
        return 2

    sb = ValgrindSandbox(os.path.realpath(args.binary), os.path.realpath(args.faketool), args.api_host,
                         keep=args.keep)
    failed = 0
    t_start = time.monotonic()
    for c in selected:
        c.host.timeout = max(c.host.timeout, 300)  # memcheck runs the program some 20-50 times slower
        c.expect["max_duration"] = None
        t0 = time.monotonic()
        try:
            r = sb.run(c.host, c.argv, name="valgrind-" + c.id)
        except Exception as ex:
            print("FAIL %s: %s: %s" % (c.id, type(ex).__name__, ex), flush=True)
            failed += 1
            continue
        log_path = os.path.join(r.case_dir, "record", "memcheck.log")
        log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
        errors = []
        if r.info.get("exit") == ERROR_EXIT:
            errors.append("memcheck found errors (exit %d), see %s" % (ERROR_EXIT, log_path))
        if "ERROR SUMMARY: 0 errors" not in log:
            errors.append("memcheck did not report 0 errors, see %s" % log_path)
        if not errors:
            errors = [e for e in run_cases.check(c, r, args.api_host) if e != NOT_LEFT_RUNNING]
        print("%s %s (%.1fs)" % ("ok  " if not errors else "FAIL", c.id, time.monotonic() - t0), flush=True)
        for line in summary(log):
            print("       " + line)
        for err in errors:
            print("       " + err.replace("\n", "\n       "), flush=True)
        if errors:
            failed += 1
            print("       sandbox kept in %s" % r.case_dir, flush=True)
        else:
            sb.discard(r)
    if not failed:
        sb.close()
    print("valgrind: %.0f s" % (time.monotonic() - t_start))
    print("%d passed, %d failed" % (len(selected) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
