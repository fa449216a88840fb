#!/usr/bin/env python3
"""Runs the end-to-end cases (suite.py) against the real binary.

Prints one line per case (with the reasons of a failure under it), then a
leak check of the real host, then exactly "N passed, N failed". Exits
non-zero when any case fails, and when this machine cannot run sandboxes
(not root, no namespaces): the suite never skips silently.

  run_cases.py --binary PROG --faketool FAKETOOL [--api-host HOST] [--jobs N]
               [-k PATTERN] [--keep] [--base-root DIR]
  run_cases.py --list [-k PATTERN] | --groups

With --base-root DIR, the cases of suite.ON_DEBIAN11_ROOT run instead, on
the libraries and layout of DIR, a Debian 11 root (FAKETOOL must then run on
its libraries: a static build). With --old-kernel LAUNCHER the program of
each case runs under that launcher (old_kernel.py: the system calls of
Linux 3.10 only), which is checked first, and must show the same.
"""

import argparse
import concurrent.futures
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import suite as casetable  # noqa: E402
import old_kernel  # noqa: E402
import sandbox  # noqa: E402
from hosts import (APT_HOLDS, APT_POLICY, DEBIAN, DISABLE, NEEDS_RESTARTING, REBOOT, SUSE, YUM_MAKECACHE, YUM_REPOLIST,  # noqa: E402
                   ZYPP_LOCK_TIMEOUT, ZYPPER_LOCKS, ZYPPER_REBOOT, P)

PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
PROGRAM_PATH_ENV = "/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin"
CLOSE_BODY = '{"comments": "server has been updated"}'
LEAK_PATHS = ("/etc", "/usr/bin", "/usr/sbin", "/bin", "/sbin", "/boot", "/opt", "/var/lib/dpkg", "/var/lib/rpm")

_tz_lock = threading.Lock()


def local_date(t, tz):
    """The date at time `t` in time zone `tz` (None: the host's /etc/localtime)."""
    with _tz_lock:
        old = os.environ.get("TZ")
        os.environ["TZ"] = tz if tz is not None else ":/etc/localtime"
        time.tzset()
        try:
            return time.strftime("%Y-%m-%d", time.localtime(t))
        finally:
            if old is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = old
            time.tzset()


def messages(stderr):
    """The log messages of `stderr` with their date prefix stripped, and the
    lines that have none where one is due."""
    msgs, bad = [], []
    lines = stderr.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    elif lines:
        bad.append("standard error does not end with a line break: %r" % lines[-1])
    for line in lines:
        m = PREFIX.match(line)
        if m:
            msgs.append(line[m.end():])
        elif msgs:  # a message that holds line breaks goes on
            msgs[-1] += "\n" + line
        else:
            bad.append("line without the date prefix: %r" % line)
    return msgs, bad


def same(want, got):
    return want.matches(got) if isinstance(want, P) else want == got


def compare_lists(what, want, got):
    if len(want) == len(got) and all(same(w, g) for w, g in zip(want, got)):
        return []
    out = ["%s differ:" % what]
    for i in range(max(len(want), len(got))):
        w = want[i] if i < len(want) else "(nothing)"
        g = got[i] if i < len(got) else "(nothing)"
        mark = "  " if i < len(want) and i < len(got) and same(w, g) else "! "
        out.append("   %s%-3d want %r" % (mark, i, w))
        if mark == "! ":
            out.append("         got  %r" % (g,))
    return ["\n".join(out)]


def os_release_keys(text):
    keys = []
    for line in (text or "").splitlines():
        m = re.match(r"\s*(?:export\s+)?([A-Za-z0-9_.]+)\s*[=:]", line)
        if m and not line.lstrip().startswith("#"):
            keys.append(m.group(1))
    return keys


def check_calls(want, calls, ends):
    """The commands in order. The reboot command is waited for as every other
    one: the command after it starts only once it has ended (`ends`: pid ->
    when; a command ended by a signal has only its start)."""
    want = [list(c) for c in want]
    got = [[c["tool"]] + c["argv"] for c in calls]
    errors = compare_lists("host commands", want, got)
    for i, c in enumerate(got[:-1]):
        if c == REBOOT and calls[i]["pid"] in ends and calls[i + 1]["time"] < ends[calls[i]["pid"]]:
            errors.append("%s started before the reboot command had ended" % " ".join(got[i + 1]))
    return errors


def check_calls_env(case, r):
    host = case.host
    errors = []
    keys = [k for k in os_release_keys(host.os_release) if k not in host.env]
    # The variables that a family's update sets for itself and every later
    # command: (variable, family, the first command that sees it, its value).
    updates = [("DEBIAN_FRONTEND", DEBIAN, (DEBIAN.repair, DEBIAN.refresh), "noninteractive"),
               ("ZYPP_LOCK_TIMEOUT", SUSE, (SUSE.refresh,), ZYPP_LOCK_TIMEOUT)]
    seen = set()
    for call in r.calls:
        env = call["env"]
        argv = [call["tool"]] + call["argv"]
        label = " ".join(argv)
        if env.get("PATH") != PROGRAM_PATH_ENV:
            errors.append("%s ran with PATH=%r" % (label, env.get("PATH")))
        missing = [k for k in keys if k not in env]
        if missing:
            errors.append("%s did not inherit %s from /etc/os-release" % (label, ", ".join(missing)))
        # The reboot questions, the refreshes and the queries of why updates
        # are pending, whose words are read, run untranslated; every other
        # command with the program's own locale.
        untranslated = (argv in (NEEDS_RESTARTING, ZYPPER_REBOOT, DEBIAN.refresh, SUSE.refresh, YUM_REPOLIST,
                                 YUM_MAKECACHE, APT_HOLDS, ZYPPER_LOCKS) or argv[:3] == APT_POLICY)
        for name, want in (("LC_ALL", "C" if untranslated else host.env.get("LC_ALL")),
                           ("LANGUAGE", None if untranslated else host.env.get("LANGUAGE"))):
            if env.get(name) != want:
                errors.append("%s ran with %s=%r, not %r" % (label, name, env.get(name), want))
        for name, family, first, value in updates:
            if name in host.env:
                continue
            if host.family is family and argv in first:
                seen.add(name)
            want = value if name in seen else None
            if env.get(name) != want:
                errors.append("%s ran with %s=%r, not %r" % (label, name, env.get(name), want))
            # With the real package managers the update's commands are not
            # recorded: the update starts right after the disable.
            if host.family is family and host.real_tools and argv == DISABLE:
                seen.add(name)
    return errors


def check_requests(case, r, api_host):
    e = case.expect
    errors = []
    got = ["%s %s" % (q["method"], q["path"]) for q in r.requests]
    if e["requests"] is not None:
        want = []
        for i, w in enumerate(e["requests"]):
            if "{date}" in w and i < len(r.requests):
                t = r.requests[i]["time"]
                tz = case.host.env.get("TZ")
                dates = [local_date(t, tz), local_date(t - 2, tz)]
                w = next((w.format(date=d) for d in dates if w.format(date=d) == got[i]), w.format(date=dates[0]))
            want.append(w)
        errors += compare_lists("API requests", want, got)
    for q in r.requests:
        label = "%s %s" % (q["method"], q["path"])
        headers = {}
        for k, v in q["headers"]:
            headers.setdefault(k.lower(), []).append(v)
        problems = []
        if q["version"] != "HTTP/1.1":
            problems.append("version %s" % q["version"])
        if q.get("alpn") not in (None, "http/1.1"):
            problems.append("ALPN %r" % q.get("alpn"))
        if headers.get("host") != [api_host]:
            problems.append("Host %r" % headers.get("host"))
        if headers.get("content-type") != ["application/json"]:
            problems.append("Content-Type %r" % headers.get("content-type"))
        if "gzip" not in ",".join(headers.get("accept-encoding", [])):
            problems.append("Accept-Encoding %r" % headers.get("accept-encoding"))
        for h in ("cookie", "authorization", "proxy-authorization", "proxy-connection"):
            if h in headers:
                problems.append("%s header sent" % h)
        if q["method"] == "PUT":
            if q["body"] != CLOSE_BODY or headers.get("content-length") != ["39"]:
                problems.append("body %r with Content-Length %r" % (q["body"], headers.get("content-length")))
        elif q["body_length"] != 0 or "content-length" in headers or "transfer-encoding" in headers:
            problems.append("a GET with a body (%r, Content-Length %r)" % (q["body"], headers.get("content-length")))
        if q.get("sni") != api_host:
            problems.append("server name %r sent" % q.get("sni"))
        if q.get("tls_version") not in ("TLSv1.2", "TLSv1.3"):
            problems.append("TLS version %r" % q.get("tls_version"))
        if q.get("client_cn") != e["client_cn"]:
            problems.append("client certificate CN %r, not %r" % (q.get("client_cn"), e["client_cn"]))
        if problems:
            errors.append("%s: %s" % (label, "; ".join(problems)))
    return errors


def check(case, r, api_host):
    e = case.expect
    errors = []
    if r.timed_out:
        errors.append("the run did not end within %d s" % case.host.timeout)
    if r.signal is not None:
        errors.append("the program was killed by signal %d" % r.signal)
    elif r.exit != e["exit"]:
        errors.append("exit status %s, not %s" % (r.exit, e["exit"]))
    r.messages, bad = messages(r.stderr)
    if e["stderr"] is not None:
        if not same(e["stderr"], r.stderr):
            errors.append("standard error differs:\n   want %r\n   got  %r" % (e["stderr"], r.stderr))
    else:
        errors += bad
        if e["log"] is not None:
            errors += compare_lists("log messages", e["log"], r.messages)
    if e["stdout"] is not None and not same(e["stdout"], r.stdout):
        errors.append("standard output differs:\n   want %r\n   got  %r" % (e["stdout"], r.stdout))
    if e["calls"] is not None:
        errors += check_calls(e["calls"], r.calls, r.ends)
    errors += check_calls_env(case, r)
    errors += check_requests(case, r, api_host)
    if e["agent_disabled"] is not None:
        disabled = r.agent_state is not None and "agent_disabled.lock" in r.agent_state
        if disabled != e["agent_disabled"]:
            errors.append("the agent is %s at the end" % ("disabled" if disabled else "enabled"))
    # What the run leaves behind on purpose must still be alive once the
    # program has ended: the program neither waited for it nor killed it.
    behind = case.host.left_behind
    for argv in behind:
        if argv not in [p["argv"] for p in r.left_running]:
            errors.append("%r was no longer running when the program had ended" % " ".join(argv))
    others = [p for p in r.left_running if p["argv"] not in behind]
    if others:
        errors.append("processes outlived the program: %r" % others)
    if r.killed_at_end:
        errors.append("processes had to be killed at the end of the case: %r" % r.killed_at_end)
    d = r.info.get("duration", 0)
    if e["min_duration"] is not None and d < e["min_duration"]:
        errors.append("the run took %.1f s, less than %.1f s" % (d, e["min_duration"]))
    if e["max_duration"] is not None and d > e["max_duration"]:
        errors.append("the run took %.1f s, more than %.1f s" % (d, e["max_duration"]))
    for fn in e["checks"]:
        errors += fn(r, case)
    return errors


# --- The real host stays untouched -------------------------------------------------

def snapshot():
    seen = {}
    for top in LEAK_PATHS:
        if os.path.islink(top) or not os.path.exists(top):
            continue
        for d, dirs, files in os.walk(top):
            for name in dirs + files:
                p = os.path.join(d, name)
                try:
                    st = os.lstat(p)
                except OSError:
                    continue
                seen[p] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino, st.st_uid, st.st_gid)
        st = os.lstat(top)
        seen[top] = (st.st_mode, st.st_mtime_ns, st.st_ino)
    return seen


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return sorted(line.split()[4] for line in f)


def leak_check(before, mounts_before, base, binary, faketool):
    errors = []
    after = snapshot()
    changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
    if changed:
        errors.append("the real host changed: %s" % ", ".join(changed[:20]))
    new_mounts = sorted(set(mount_points()) - set(mounts_before))
    if new_mounts:
        errors.append("mounts of the sandbox on the real host: %s" % ", ".join(new_mounts))
    # A case's processes run in PID namespaces of their own; the same binary
    # in ours is another test's (a unit test that runs it beside the suite).
    own_pid_ns = os.readlink("/proc/self/ns/pid")
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().decode("utf-8", "replace").replace("\0", " ")
            in_own_ns = os.readlink("/proc/%s/ns/pid" % pid) == own_pid_ns
        except OSError:
            continue
        if (exe in (binary, faketool) and not in_own_ns) or base in cmd or "ksu-faketool" in exe:
            errors.append("process %s (%s) of a case is still running" % (pid, cmd.strip()))
    return errors


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary")
    ap.add_argument("--faketool")
    ap.add_argument("--api-host", default="api.kestrum.example")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("-k", dest="pattern", help="run only the cases whose group/name matches this regex")
    ap.add_argument("--portable", action="store_true",
                    help="the binary is the portable one: run its own cases too")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--groups", action="store_true", help="list the groups of cases and exit")
    ap.add_argument("--keep", action="store_true", help="keep every case's sandbox directory")
    ap.add_argument("--base-root", help="run the Debian 11 root's cases on this Debian 11 root")
    ap.add_argument("--old-kernel", metavar="LAUNCHER",
                    help="run the program under this launcher (ksu_old_kernel: Linux 3.10's system calls)")
    args = ap.parse_args()

    table = casetable.ON_DEBIAN11_ROOT if args.base_root else casetable.CASES
    selected = [c for c in table if (not args.pattern or re.search(args.pattern, c.id))
                and (args.portable or not c.portable_only)]
    if args.list:
        for c in selected:
            print(c.id)
        return 0
    if args.groups:
        for g in sorted({c.group for c in casetable.CASES if args.portable or not c.portable_only}):
            print(g)
        return 0
    if not args.binary or not args.faketool:
        ap.error("--binary and --faketool are required")
    if not selected:
        print("e2e: no case matches %r" % args.pattern, flush=True)
        return 2
    reason = sandbox.check_support()
    if reason:
        print("e2e: cannot run the end-to-end suite: %s" % reason, flush=True)
        return sandbox.SKIPPED if os.geteuid() != 0 else 2
    binary = os.path.realpath(args.binary)
    faketool = os.path.realpath(args.faketool)
    for path in (binary, faketool):
        if not os.access(path, os.X_OK):
            print("e2e: %s is not an executable program" % path, flush=True)
            return 2
    if args.base_root and not os.path.isdir(os.path.join(args.base_root, "usr", "lib")):
        print("e2e: %s is no system tree (no usr/lib)" % args.base_root, flush=True)
        return 2

    wrapper, n_checks, failed = None, 0, []
    if args.old_kernel:
        launcher = os.path.realpath(args.old_kernel)
        errors = old_kernel.check(launcher)
        n_checks += 1
        print("%s old-kernel/the launcher refuses the system calls after Linux 3.10 and no other" %
              ("ok  " if not errors else "FAIL"), flush=True)
        for err in errors:
            print("       " + err, flush=True)
        if errors:
            failed.append("old-kernel launcher")
        wrapper = {"argv": [old_kernel.INSIDE], "binds": {old_kernel.INSIDE: launcher}}

    before, mounts_before = snapshot(), mount_points()
    try:
        sb = sandbox.Sandbox(binary, faketool, args.api_host, keep=args.keep, base_root=args.base_root,
                             ca_bundle=casetable.DEBIAN11_CA_BUNDLE if args.base_root else sandbox.CA_BUNDLE,
                             wrapper=wrapper)
    except sandbox.SandboxError as ex:
        print("e2e: %s" % ex, flush=True)
        return 2
    out_lock = threading.Lock()

    def one(c):
        t0 = time.monotonic()
        try:
            r = sb.run(c.host, c.argv, name=c.id)
            errors = check(c, r, args.api_host) + (old_kernel.check_calls(r) if args.old_kernel else [])
        except Exception as ex:  # a broken sandbox is a failed case, not a crash of the suite
            r, errors = None, ["%s: %s" % (type(ex).__name__, ex)]
        dt = time.monotonic() - t0
        with out_lock:
            print("%s %s (%.1fs)" % ("ok  " if not errors else "FAIL", c.id, dt), flush=True)
            for err in errors:
                print("       " + err.replace("\n", "\n       "), flush=True)
            if errors:
                failed.append(c.id)
                if r is not None:
                    print("       sandbox kept in %s" % r.case_dir, flush=True)
        if r is not None and not errors:
            sb.discard(r)

    t_start = time.monotonic()
    # Slow cases first, so that they overlap with the many quick ones.
    ordered = sorted(selected, key=lambda c: -(c.expect["min_duration"] or 0))
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        list(pool.map(one, ordered))

    leaks = leak_check(before, mounts_before, sb.base, binary, faketool)
    print("%s leak/the real host is untouched and no process of a case is left" % ("ok  " if not leaks else "FAIL"))
    for err in leaks:
        print("       " + err)
    if not failed and not leaks:
        sb.close()
    n_failed = len(failed) + (1 if leaks else 0)
    n_passed = len(selected) + 1 + n_checks - n_failed
    print("e2e: %.0f s" % (time.monotonic() - t_start))
    print("%d passed, %d failed" % (n_passed, n_failed))
    return 1 if n_failed else 0


if __name__ == "__main__":
    sys.exit(main())
