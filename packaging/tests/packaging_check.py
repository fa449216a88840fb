#!/usr/bin/env python3
"""Checks of the install layout, the systemd units, the manual page, the
packages and the Puppet example, one per ctest test:

  layout   cmake --install into a scratch DESTDIR: exactly the expected files
  units    systemd-analyze verify on the installed units, in a scratch root
  manpage  groff -ww, mandoc -T lint and man -l render without a warning, and
           the log lines of DIAGNOSTICS are the program's own
  puppet   puppet parser validate, and puppet apply into a scratch directory
  package  scripts/package (Release build, .deb with lintian, .rpm)
  deb      the .deb's control data and files, installed into a throwaway root
  rpm      the .rpm's header, files, configuration files and scriptlets
  deb-debian11  the .deb installed with dpkg in the Debian 11 root of the
           debian11 tests (an overlay on it): maintainer scripts, files, -h
           from PATH, Debian 11's systemd-analyze verify and man, upgrades
           to newer builds keeping a changed environment file, remove, purge
  rpm-root the .rpm's header as rpm 4.11 reads it, and the package
           installed, upgraded to a newer build (a changed configuration
           file kept) and erased with rpm in a root of this machine's /usr

Nothing here touches the host outside the work directory: installs go to
scratch roots, dpkg gets --root, puppet gets its own directories; the
installed-package checks change only overlays in new mount namespaces (the
Debian 11 root gets systemd and man-db once, through tests/debian11/root.py).
A missing tool that scripts/bootstrap does not install exits with 77 (skip).
"""
import argparse
import calendar
import gzip
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import time

SKIP = 77
NAME = "kestrum-system-update"


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def run(cmd, ok=(0,), env=None, cwd=None, timeout=600):
    """Runs cmd; returns (status, stdout, stderr); fails on an unexpected status."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                       timeout=timeout, universal_newlines=True)
    if ok is not None and p.returncode not in ok:
        raise Failure("%s exited with %d\nstdout:\n%s\nstderr:\n%s" %
                      (" ".join(cmd), p.returncode, p.stdout, p.stderr))
    return p.returncode, p.stdout, p.stderr


def need(tool, package):
    """The tool's path; scripts/bootstrap installs every tool asked for here."""
    path = shutil.which(tool)
    check(path is not None, "%s is missing: scripts/bootstrap installs the Debian package %s" % (tool, package))
    return path


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def under(root, path):
    return os.path.join(root, path.lstrip("/"))


def files_below(root):
    """Every file below root (not directories), as absolute paths inside it."""
    found = set()
    for d, _, names in os.walk(root):
        rel = "/" + os.path.relpath(d, root)
        for n in names:
            found.add(os.path.normpath(os.path.join(rel, n)))
    return found


def unit_settings(text):
    """The unit file's key=value settings per section (last one wins)."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
        else:
            key, _, value = line.partition("=")
            current[key.strip()] = value.strip()
    return sections


class Layout:
    def __init__(self, a, extra=()):
        self.extra = set(extra)
        self.binary = a.sbindir + "/" + NAME
        self.man = a.mandir + "/" + NAME + ".8.gz"
        self.service = a.unitdir + "/" + NAME + ".service"
        self.timer = a.unitdir + "/" + NAME + ".timer"
        self.boot_timer = a.unitdir + "/" + NAME + "-boot.timer"
        self.envfile = a.envfile
        self.logrotate = a.logrotate
        self.copyright = a.docdir + "/copyright"
        self.changelog = a.docdir + "/changelog.Debian.gz"
        # The hooks' directories at the program's fixed path, one empty directory per stage.
        self.hooks = "/etc/" + NAME
        self.hook_dirs = {self.hooks + "/" + stage + ".d" for stage in ("pre-upgrade", "pre-reboot", "post-reboot")}
        # The program's state directory at its fixed path, shipped empty.
        self.state = "/var/lib/" + NAME

    def all(self):
        return {self.binary, self.man, self.service, self.timer, self.boot_timer, self.envfile, self.logrotate,
                self.copyright, self.changelog} | self.extra


def check_gzip_debian(path, original):
    """gzip -9n: no name and no time stamp in the header, and the original content."""
    with open(path, "rb") as f:
        head = f.read(10)
    check(head[:2] == b"\x1f\x8b", "%s is not gzip data" % path)
    check(head[3] & 0x08 == 0, "%s carries a file name in its gzip header" % path)
    check(head[4:8] == b"\0\0\0\0", "%s carries a time stamp in its gzip header" % path)
    check(head[8] == 2, "%s is not compressed with -9" % path)
    with gzip.open(path, "rb") as f, open(original, "rb") as g:
        check(f.read() == g.read(), "%s does not hold %s" % (path, original))


def check_installed_tree(a, root, layout):
    """The files of one installation below root: the set, modes and contents."""
    got = files_below(root)
    check(got == layout.all(), "installed files differ:\n  missing %s\n  extra %s" %
          (sorted(layout.all() - got), sorted(got - layout.all())))
    for path in layout.all():
        mode = stat.S_IMODE(os.lstat(under(root, path)).st_mode)
        want = 0o755 if path == layout.binary else 0o644
        check(mode == want, "%s has mode %o, not %o" % (path, mode, want))
    for path in layout.hook_dirs | {layout.hooks, layout.state}:
        st = os.lstat(under(root, path)) if os.path.lexists(under(root, path)) else None
        check(st is not None and stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o755,
              "%s is not a directory of mode 0755" % path)
    for path in layout.hook_dirs | {layout.state}:
        check(os.listdir(under(root, path)) == [], "%s is not empty" % path)

    service = unit_settings(open(under(root, layout.service)).read())
    check("@" not in open(under(root, layout.service)).read(), "the service still holds a placeholder")
    exec_start = service["Service"]["ExecStart"].split()
    check(exec_start[0] == layout.binary, "ExecStart runs %s, not %s" % (exec_start[0], layout.binary))
    check(service["Service"]["EnvironmentFile"] == layout.envfile,
          "EnvironmentFile is %s, not %s" % (service["Service"]["EnvironmentFile"], layout.envfile))
    check(service["Service"]["Type"] == "oneshot", "the service is not a one-shot")
    check(service["Service"]["KillMode"] == "process", "a stop would signal the package manager too")
    check(service["Service"]["KillSignal"] == "SIGCONT", "a stop would end the program mid-upgrade")
    check("Install" not in service, "the service can be enabled on its own; only the timer is")
    timer = unit_settings(open(under(root, layout.timer)).read())
    check(timer["Timer"]["OnCalendar"] == "*:0/15", "the timer does not run every 15 minutes")
    check(int(timer["Timer"]["RandomizedDelaySec"]) > 0, "the timer has no randomized delay")
    check(timer["Install"]["WantedBy"] == "timers.target", "the timer is not enabled through timers.target")
    check_boot_timer(a, unit_settings(open(under(root, layout.boot_timer)).read()), timer)

    env = open(under(root, layout.envfile)).read()
    check(env == open(os.path.join(a.source_dir, "packaging/default")).read(),
          "the environment file is not packaging/default")
    active = [l for l in env.splitlines() if l.strip() and not l.lstrip().startswith("#")]
    check(active == ["KESTRUM_SYSTEM_UPDATE_OPTS="], "the shipped environment file sets %s" % active)
    for var in ("PUPPETCERT", "PUPPETPRIVKEY"):
        check(re.search(r"^#%s=/etc/puppetlabs/puppet/ssl/" % var, env, re.M),
              "the environment file shows no example for %s" % var)

    check(open(under(root, layout.logrotate)).read() == open(os.path.join(a.source_dir, "packaging/logrotate")).read(),
          "the logrotate file is not packaging/logrotate")

    check_gzip_debian(under(root, layout.man), os.path.join(a.source_dir, "man", NAME + ".8"))
    check_gzip_debian(under(root, layout.changelog), os.path.join(a.source_dir, "packaging/debian/changelog"))


def reboot_record(a):
    """The reboot record's path, as the program names it."""
    text = open(os.path.join(a.source_dir, "cmd", NAME, "run.cpp"), encoding="utf-8").read()
    found = re.findall(r'\.reboot_record = "([^"]+)";', text)
    check(len(found) == 1, "run.cpp does not name one reboot record: %s" % found)
    return found[0]


def check_boot_timer(a, boot, timer):
    """The boot timer's settings: the service itself, right at boot when
    the program's reboot record is there, none of the timer's delays, and
    wanted by multi-user.target."""
    check(boot["Unit"].get("ConditionPathExists") == reboot_record(a),
          "the boot timer is not conditioned on the reboot record %s: %s" % (reboot_record(a), boot["Unit"]))
    check(boot["Timer"].get("Unit") == NAME + ".service", "the boot timer does not start %s.service" % NAME)
    check(set(boot["Timer"]) == {"Unit", "OnBootSec", "AccuracySec"} and boot["Timer"]["OnBootSec"] == "1s"
          and boot["Timer"]["AccuracySec"] == "1s",
          "the boot timer does not elapse right at boot with no delay of its own: %s" % boot["Timer"])
    check(boot["Install"] == {"WantedBy": "multi-user.target"}, "the boot timer is not wanted by multi-user.target")
    check(timer["Timer"].get("Unit", NAME + ".service") == NAME + ".service", "the timers start different services")


def check_help(binary):
    status, out, err = run([binary, "-h"], ok=None)
    check(status == 0, "%s -h exited with %d" % (binary, status))
    check(out == "", "%s -h wrote to standard output: %r" % (binary, out))
    check(err.startswith("Usage of %s:\n" % binary) and "-no-reboot" in err,
          "%s -h printed no usage text: %r" % (binary, err))


def cmd_layout(a):
    root = fresh_dir(os.path.join(a.work_dir, "layout"))
    env = dict(os.environ, DESTDIR=root)
    run(["cmake", "--install", a.build_dir], env=env)
    layout = Layout(a)
    check_installed_tree(a, root, layout)
    check_help(under(root, layout.binary))
    check_logrotate(a, under(root, layout.logrotate))


CRON_LOG = "/var/log/%s.log" % NAME


def check_logrotate(a, path):
    """The logrotate file of the cron form's log, as logrotate itself reads
    it and rotates with it: weekly, four kept, compressed one rotation late,
    a missing log and an empty one left alone."""
    logrotate = need("logrotate", "logrotate")
    work = fresh_dir(os.path.join(a.work_dir, "logrotate"))
    state = os.path.join(work, "state")
    # The file as shipped: logrotate reads it without an error, with these rules.
    _, _, err = run([logrotate, "-d", "-s", state, path])
    check("error" not in err.lower() and
          re.search(r"^rotating pattern: %s\s+weekly \(4 rotations\)$" % re.escape(CRON_LOG), err, re.M) and
          "empty log files are not rotated" in err,
          "logrotate -d does not read %s as a weekly rotation of %s, four kept, empty files left:\n%s" %
          (path, CRON_LOG, err))
    text = open(path).read()
    check(text.count(CRON_LOG) == 1, "the logrotate file names %s %d times" % (CRON_LOG, text.count(CRON_LOG)))
    # The same rules on a log in the work directory.
    log = os.path.join(work, "log", NAME + ".log")
    os.makedirs(os.path.dirname(log))
    conf = os.path.join(work, "conf")
    with open(conf, "w") as f:
        f.write(text.replace(CRON_LOG, log))
    os.chmod(conf, 0o644)
    rotate = lambda *opts: run([logrotate, "-s", state] + list(opts) + [conf])  # noqa: E731
    logs = lambda: sorted(os.listdir(os.path.dirname(log)))  # noqa: E731
    rotate("-f")
    check(logs() == [], "a forced rotation without a log made %s" % logs())
    open(log, "w").close()
    rotate("-f")
    check(logs() == [NAME + ".log"], "a forced rotation of an empty log left %s" % logs())
    for n in range(1, 7):
        with open(log, "w") as f:
            f.write("run %d\n" % n)
        rotate("-f")
    # The newest rotated file stays uncompressed (a run may still write to it).
    check(logs() == [NAME + ".log.1"] + [NAME + ".log.%d.gz" % k for k in (2, 3, 4)],
          "six forced rotations left %s" % logs())
    check(open(log + ".1").read() == "run 6\n", "the newest rotated log holds %r" % open(log + ".1").read())
    with gzip.open(log + ".4.gz", "rt") as f:
        check(f.read() == "run 3\n", "the oldest kept log does not hold the third run")
    # Without -f: not again in the same week; a week after the last rotation, yes.
    with open(log, "w") as f:
        f.write("run 7\n")
    rotate()
    check(os.path.exists(log), "logrotate rotated a log it had rotated a moment before")
    last = time.strftime("%Y-%m-%d-%H:%M:%S", time.localtime(time.time() - 8 * 86400))
    with open(state, "w") as f:
        f.write('logrotate state -- version 2\n"%s" %s\n' % (log, last))
    rotate()
    check(not os.path.exists(log) and open(log + ".1").read() == "run 7\n",
          "a log last rotated 8 days ago was not rotated: %s" % logs())


def unit_verifier(root, layout, mandir_root):
    """systemd-analyze verify in a scratch root that holds the host's own units
    (for the targets the units name) beside the installed ones: a function of
    unit paths that returns the finished process (output in stdout)."""
    tool = need("systemd-analyze", "systemd")
    _, helptext, _ = run([tool, "verify", "--help"])
    if "--root" not in helptext:
        print("SKIP: this systemd-analyze cannot verify in another root")
        sys.exit(SKIP)
    if os.path.islink("/lib") and not os.path.lexists(os.path.join(root, "lib")):
        os.symlink(os.readlink("/lib"), os.path.join(root, "lib"))
    for unitdir in ("/lib/systemd/system", "/usr/lib/systemd/system"):
        real = os.path.realpath(unitdir)
        if os.path.isdir(real) and not os.path.exists(under(root, real) + "/sysinit.target"):
            shutil.copytree(real, under(root, real), symlinks=True, dirs_exist_ok=True,
                            ignore=lambda d, names: [n for n in names if n.startswith(NAME)])
    env = dict(os.environ, MANPATH=under(mandir_root, os.path.dirname(os.path.dirname(layout.man))),
               SYSTEMD_LOG_COLOR="0", LC_ALL="C")

    def verify(*units, debug=False):
        return subprocess.run([tool, "verify", "--root=" + root] + list(units), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=dict(env, **({"SYSTEMD_LOG_LEVEL": "debug"} if debug else {})),
                              universal_newlines=True, timeout=120)
    return verify


def loaded_settings(verify, path, key, clean=True):
    """The values of one setting of a unit as systemd loads it, drop-ins
    applied: the dump of the unit that systemd-analyze verify prints at the
    debug level (one line per value, in order). `clean`: the verify must
    also pass (not for a unit of the machine's, whose manual pages the
    scratch root lacks)."""
    p = verify(path, debug=True)
    m = re.search(r"^\t-> Unit %s:\n((?:\t\t.*\n)*)" % re.escape(os.path.basename(path)), p.stdout, re.M)
    check((p.returncode == 0 or not clean) and m, "systemd-analyze verify dumped no unit %s (status %d):\n%s" %
          (path, p.returncode, p.stdout[-3000:]))
    return re.findall(r"^\t\t%s: (.*)$" % re.escape(key), m.group(1), re.M)


def check_shutdown(verify, root, layout):
    """A shutdown that a run starts, as this machine's systemd loads the
    units: the service is stopped in the shutdown's own transaction
    (Conflicts= and Before=shutdown.target from its default dependencies),
    its stop waits for the program alone (KillMode=process: what a hook
    left running does not hold it), and reboot.target bounds the whole
    shutdown with a forced reboot, so the service's 30-minute stop timeout
    and its SIGCONT never keep the host from rebooting."""
    service = under(root, layout.service)
    wants = {"Conflicts": "shutdown.target (origin-default)", "Before": "shutdown.target (origin-default)",
             "KillMode": "process", "KillSignal": "SIGCONT", "TimeoutStopSec": "30min"}
    for key, want in wants.items():
        got = loaded_settings(verify, service, key)
        check(want in got, "the service as systemd loads it has %s %r, not %r" % (key, got, want))
    target = under(root, os.path.realpath("/lib/systemd/system")) + "/reboot.target"
    if not os.path.exists(target):
        print("SKIP: no reboot.target of this machine's systemd")
        return
    for key, want in (("Job Timeout", "30min"), ("Job Timeout Action", "reboot-force")):
        got = loaded_settings(verify, target, key, clean=False)
        check(got == [want], "reboot.target as systemd loads it has %s %r, not %r" % (key, got, want))


def verify_units(a, root, layout, mandir_root):
    """The installed units pass systemd-analyze verify (unit_verifier), which
    does report a fault."""
    verify = unit_verifier(root, layout, mandir_root)
    p = verify(under(root, layout.service), under(root, layout.timer), under(root, layout.boot_timer))
    check(p.returncode == 0 and p.stdout.strip() == "",
          "systemd-analyze verify (status %d):\n%s" % (p.returncode, p.stdout))
    # The same check sees a fault: a unit with an unknown key.
    broken = under(root, layout.service).replace(".service", "-broken.service")
    with open(under(root, layout.service)) as f, open(broken, "w") as g:
        g.write(f.read().replace("Nice=", "Nicety=", 1))
    p = verify(broken)
    os.remove(broken)
    check("Nicety" in p.stdout, "systemd-analyze verify did not report an unknown key:\n%s" % p.stdout)
    check_shutdown(verify, root, layout)


def cmd_units(a):
    root = fresh_dir(os.path.join(a.work_dir, "units"))
    layout = Layout(a)
    if os.path.islink("/lib"):
        os.makedirs(os.path.join(root, os.readlink("/lib").lstrip("/")))
        os.symlink(os.readlink("/lib"), os.path.join(root, "lib"))
    run(["cmake", "--install", a.build_dir], env=dict(os.environ, DESTDIR=root))
    verify_units(a, root, layout, root)


# Manual page.

def roff_args(line):
    """The arguments of a macro line, as roff splits them."""
    args, i = [], 0
    while i < len(line):
        if line[i] == " ":
            i += 1
        elif line[i] == '"':
            j, arg = i + 1, ""
            while j < len(line):
                if line[j] == '"':
                    if line[j + 1:j + 2] == '"':
                        arg, j = arg + '"', j + 2
                        continue
                    break
                arg, j = arg + line[j], j + 1
            args.append(arg)
            i = j + 1
        else:
            j = line.find(" ", i)
            j = len(line) if j < 0 else j
            args.append(line[i:j])
            i = j
    return args


ESCAPES = [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\e", "\\"), (r"\&", ""), (r"\ ", " ")]


def font_runs(text, font):
    """(font, text) runs of one argument, following \\fB, \\fI, \\fR and \\fP."""
    runs, previous = [], font
    for piece in re.split(r"(\\f[BIRP])", text):
        if re.fullmatch(r"\\f[BIRP]", piece):
            font, previous = (previous if piece[2] == "P" else piece[2]), font
            continue
        for k, v in ESCAPES:
            piece = piece.replace(k, v)
        if piece:
            runs.append((font, piece))
    return runs


def bold_fragments(line):
    """The bold texts of one input line of the page."""
    fonts = {".B": "B", ".I": "I", ".BR": "BR", ".RB": "RB", ".BI": "BI", ".IB": "IB", ".IR": "IR", ".RI": "RI"}
    runs = []
    if line.startswith("."):
        macro, _, rest = line.partition(" ")
        if macro not in fonts:
            return []
        args = roff_args(rest)
        if len(fonts[macro]) == 1:
            runs = font_runs(" ".join(args), fonts[macro])
        else:
            for k, arg in enumerate(args):
                runs += font_runs(arg, fonts[macro][k % 2])
    else:
        runs = font_runs(line, "R")
    return [t.strip() for f, t in runs if f == "B" and t.strip() and t.strip() != "..."]


def source_literals(source_dir):
    """Every string literal of the program's sources, and the first literal of
    each log call (Print, Fatal, Line, FatalLine)."""
    literals, logged = [], []
    lit = r'"((?:[^"\\\n]|\\.)*)"'
    for top in ("cmd", "pkg", "util"):
        for d, _, names in os.walk(os.path.join(source_dir, top)):
            for n in names:
                if not n.endswith((".cpp", ".h")) or n.endswith("_test.cpp"):
                    continue
                text = open(os.path.join(d, n), encoding="utf-8").read()
                unescape = lambda s: re.sub(r"\\(.)", r"\1", s.replace("\\n", "\n"))
                literals += [unescape(m) for m in re.findall(lit, text)]
                logged += [unescape(m) for m in
                           re.findall(r"\b(?:Print|Fatal|Line|FatalLine)\(\s*" + lit, text)]
    return literals, logged


def cmd_manpage(a):
    page = os.path.join(a.source_dir, "man", NAME + ".8")
    groff = need("groff", "groff-base")
    _, _, err = run([groff, "-man", "-ww", "-z", "-Tutf8", page])
    check(err == "", "groff -ww warns:\n" + err)
    mandoc = need("mandoc", "mandoc")
    status, out, err = run([mandoc, "-T", "lint", "-W", "warning", page], ok=None)
    check(status == 0 and out == "" and err == "", "mandoc -T lint warns:\n" + out + err)
    man = need("man", "man-db")
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    _, rendered, err = run([man, "--warnings", "-l", page], env=env)
    check(err == "", "man -l warns:\n" + err)
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
                    "DIAGNOSTICS", "EXAMPLES"):
        check(re.search("^" + section + "$", rendered, re.M), "the page has no %s section" % section)

    text = open(page, encoding="utf-8").read()
    sections = dict(re.findall(r'^\.SH "?([A-Z ]+?)"?\n(.*?)(?=^\.SH |\Z)', text, re.M | re.S))
    for var in ("PUPPETCERT", "PUPPETPRIVKEY", "HOST_PROC"):
        check(re.search(r"^\.B " + var + "$", sections["ENVIRONMENT"], re.M), "ENVIRONMENT lacks " + var)
    for code in ("0", "1", "2"):
        check(re.search(r"^\.B " + code + "$", sections["EXIT STATUS"], re.M), "EXIT STATUS lacks " + code)

    literals, logged = source_literals(a.source_dir)
    # Each log line that DIAGNOSTICS names (the tags of its lists) is one the
    # program writes.
    lines = sections["DIAGNOSTICS"].splitlines()
    tags = [lines[i + 1] for i, l in enumerate(lines[:-1]) if l in (".TP", ".TQ")]
    named = [frag for tag in tags for frag in bold_fragments(tag)]
    for known in ("Puppet has been disabled, exiting", "Failed to fetch partitions:"):
        check(known in named, "the list tags of DIAGNOSTICS were not read (%s)" % known)
    # A fragment between two operands (": REASON") is matched without the
    # separator that the program writes around the operand.
    unknown = [frag for frag in named if not any(frag.strip(" :") in lit for lit in literals)]
    check(not unknown, "DIAGNOSTICS names lines the program does not write: %s" % unknown)
    # Each line the program logs appears on the page.
    _, flat, _ = run([groff, "-man", "-Tascii", "-P-cbou", "-rLL=2000n", page])
    flat = " ".join(flat.split())
    missing = sorted({l for l in logged if l.strip(" :\n") and " ".join(l.strip(" :\n").split()) not in flat})
    check(not missing, "log lines the page does not mention: %s" % missing)


# Puppet example.

def cmd_puppet(a):
    puppet = need("puppet", "puppet")
    module = os.path.join(a.source_dir, "examples/puppet", "kestrum_system_update")
    manifests = sorted(os.path.join(d, n) for sub in ("manifests", "functions")
                       for d, _, names in os.walk(os.path.join(module, sub)) for n in names if n.endswith(".pp"))
    check(manifests, "no manifests in " + module)
    run([puppet, "parser", "validate", "--color=false"] + manifests)
    run([puppet, "epp", "validate", "--color=false"] +
        sorted(os.path.join(module, "templates", n) for n in os.listdir(os.path.join(module, "templates"))))
    # Debian's puppet-lint, with its default checks: no warning either.
    run([need("puppet-lint", "puppet-lint"), "--fail-on-warnings", os.path.join(module, "manifests")])
    if os.geteuid() != 0:
        print("SKIP: puppet apply needs root (the file belongs to root); the manifests validate")
        sys.exit(SKIP)

    work = fresh_dir(os.path.join(a.work_dir, "puppet"))
    # Everything puppet writes goes below work, HOME too (rpm queries keep a
    # database there on Debian).
    base = [puppet, "apply", "--color=false", "--detailed-exitcodes",
            "--modulepath", os.path.dirname(module), "--certname", "agent01.acme.example"]
    for setting in ("confdir", "codedir", "vardir", "logdir", "rundir", "publicdir", "ssldir"):
        base += ["--" + setting, fresh_dir(os.path.join(work, setting))]
    ssldir = os.path.join(work, "ssldir")
    watched = ["/var/lib/puppet/ssl", "/etc/puppetlabs", "/opt/puppetlabs", "/etc/default/" + NAME,
               os.path.dirname(DEFAULT_DROPIN), os.path.dirname(ENV_DROPIN), PACKAGEKIT_MASK, APT_SETTING, BOOT_WANTS,
               os.path.expanduser("~/.rpmdb")]
    existed = {p for p in watched if os.path.lexists(p)}
    envfile = os.path.join(work, "etc/default", NAME)
    # Puppet drops HOME from the commands it runs, and Debian's rpm (which
    # the rpm package provider asks for its version) then opens a database
    # in root's home; this rpm keeps it below work.
    home = fresh_dir(os.path.join(work, "home"))
    bindir = fresh_dir(os.path.join(work, "bin"))
    env = dict(os.environ, HOME=home, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    real_rpm = shutil.which("rpm")
    if real_rpm:
        with open(os.path.join(bindir, "rpm"), "w") as f:
            f.write('#!/bin/sh\nHOME=%s exec %s "$@"\n' % (home, real_rpm))
        os.chmod(os.path.join(bindir, "rpm"), 0o755)
    # And a systemctl: --version prints KSU_SYSTEMCTL_VERSION (the module's
    # fact reads it; empty: fails), daemon-reload is only recorded, the
    # commands on unit files go to the real one in the root KSU_SYSTEMCTL_ROOT
    # (none without it), where no unit is active and none is started or
    # stopped; anything else goes to the real one. Every command but
    # --version is written to systemctl.all.
    with open(os.path.join(bindir, "systemctl"), "w") as f:
        f.write('#!/bin/sh\n[ "$1" = --version ] || echo "$*" >> %s\ncase "$1" in\n'
                '--version) [ -n "$KSU_SYSTEMCTL_VERSION" ] || exit 1\n'
                '  printf "%%s\\n+PAM +AUDIT +SELINUX -APPARMOR +SYSVINIT +ACL +XZ\\n" "$KSU_SYSTEMCTL_VERSION" ;;\n'
                'daemon-reload) echo "$*" >> %s ;;\n'
                'is-enabled|enable|disable|reenable|mask|unmask)\n'
                '  [ -n "$KSU_SYSTEMCTL_ROOT" ] || { echo "systemctl $1: no unit root" >&2; exit 1; }\n'
                '  exec %s --root="$KSU_SYSTEMCTL_ROOT" "$@" ;;\n'
                'is-active|start|stop|restart|reload) [ -n "$KSU_SYSTEMCTL_ROOT" ] || exec %s "$@"\n'
                '  [ "$1" = is-active ] && { echo inactive; exit 3; }\n'
                '  echo "systemctl $1 in the unit root" >&2; exit 1 ;;\n'
                '*) exec %s "$@" ;;\nesac\n' % ((os.path.join(work, "systemctl.all"),
                                                 os.path.join(work, "systemctl.calls")) +
                                                (shutil.which("systemctl") or "false",) * 3))
    os.chmod(os.path.join(bindir, "systemctl"), 0o755)
    env["KSU_SYSTEMCTL_VERSION"] = ""

    def apply(params, noop=False, extra_env=None, certname=None, binds=None, systemd_pid1=False):
        """puppet apply of the class; `binds` (host directory: scratch
        directory) are mounted over the host's in a mount namespace of the
        apply's own, for the paths that the class has no parameter for.
        With `systemd_pid1` it runs in a PID namespace whose first process
        is named systemd, the sign by which Puppet takes its systemd service
        provider (this machine's PID 1 is not systemd)."""
        manifest = os.path.join(work, "site.pp")
        with open(manifest, "w") as f:
            f.write("class { 'kestrum_system_update':\n%s}\n" %
                    "".join("  %s => %s,\n" % kv for kv in sorted(params.items())))
        cmd = list(base)
        if certname:
            cmd[cmd.index("--certname") + 1] = certname
        if binds:
            cmd = (["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 1; shift 2; done; shift; exec "$@"', "sh"] +
                   [x for target, scratch in sorted(binds.items()) for x in (scratch, target)] + ["--"] + cmd)
        if systemd_pid1:
            cmd = ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", PID1_NAMED_SYSTEMD] + cmd
        status, out, err = run(cmd + (["--noop"] if noop else []) + [manifest], ok=None,
                               env=dict(env, **(extra_env or {})), timeout=300)
        errors = [l for l in err.splitlines() if l.startswith("Error:") and "/proc/1/environ" not in l]
        check(status in (0, 2) and not errors, "puppet apply failed (%d):\n%s\n%s" % (status, out, err))
        return status, out

    os.makedirs(os.path.dirname(envfile))
    # The drop-ins go below work too, into a root with the installed units
    # for systemd-analyze (see check_timer_spread and check_env_dropin).
    units = units_root(a, work)
    sandboxed = {"env_file": "'%s'" % envfile, "manage_package": "false", "manage_timer": "false",
                 "timer_dropin_dir": "'%s'" % under(units, os.path.dirname(DEFAULT_DROPIN)),
                 "service_dropin_dir": "'%s'" % under(units, os.path.dirname(ENV_DROPIN))}
    status, _ = apply(sandboxed)
    check(status == 2, "the first apply changed nothing")
    content = open(envfile).read()
    settings = dict(l.split("=", 1) for l in content.splitlines() if l and not l.startswith("#"))
    check(settings == {"PUPPETCERT": ssldir + "/certs/agent01.acme.example.pem",
                       "PUPPETPRIVKEY": ssldir + "/private_keys/agent01.acme.example.pem",
                       "KESTRUM_SYSTEM_UPDATE_OPTS": ""},
          "the environment file does not name the agent's certificate and key:\n" + content)
    check(stat.S_IMODE(os.stat(envfile).st_mode) == 0o644, "the environment file's mode is not 0644")
    status, _ = apply(sandboxed)
    check(status == 0, "a second apply changed something: the class is not idempotent")

    status, _ = apply(dict(sandboxed, no_reboot="true"))
    check(status == 2 and "KESTRUM_SYSTEM_UPDATE_OPTS=-no-reboot\n" in open(envfile).read(),
          "no_reboot => true does not reach the environment file")
    status, _ = apply(dict(sandboxed, reboot_when_required="true"))
    check(status == 2 and "\nKESTRUM_REBOOT_WHEN_REQUIRED=yes\n" in open(envfile).read(),
          "reboot_when_required => true does not reach the environment file:\n" + open(envfile).read())
    metrics = "/var/lib/prometheus/node-exporter/kestrum_system_update.prom"
    status, _ = apply(dict(sandboxed, metrics_file="'%s'" % metrics))
    check(status == 2 and "\nKESTRUM_METRICS_FILE=%s\n" % metrics in open(envfile).read(),
          "metrics_file does not reach the environment file:\n" + open(envfile).read())
    check_hooks(work, apply, sandboxed, base, env)
    # The paths come from the agent's facts, not from settings of the
    # compiling side (on a Puppet server those are the server's own).
    apply(sandboxed, extra_env={"FACTER_kestrum_puppet_hostcert": "/srv/agent/cert.pem",
                                "FACTER_kestrum_puppet_hostprivkey": "/srv/agent/key.pem"})
    content = open(envfile).read()
    check("PUPPETCERT=/srv/agent/cert.pem\n" in content and "PUPPETPRIVKEY=/srv/agent/key.pem\n" in content,
          "the class does not take the paths from the agent's facts:\n" + content)
    # A path that the environment file cannot hold unquoted is refused.
    manifest_status, _, err = run(base + [os.path.join(work, "site.pp")], ok=None,
                                  env=dict(env, FACTER_kestrum_puppet_hostcert="/srv/my cert.pem"))
    check(manifest_status not in (0, 2) and "hostcert" in err, "a path with a blank was accepted")

    check_timer_spread(a, work, apply, sandboxed, env)
    # Scratch directories for the host's apt.conf.d and /etc/systemd/system
    # (the automatic upgrades' settings, below).
    auto_binds = {d: fresh_dir(os.path.join(work, "bind", d.strip("/").replace("/", "_")))
                  for d in (os.path.dirname(APT_SETTING), os.path.dirname(PACKAGEKIT_MASK))}
    check_env_dropin(a, work, apply, sandboxed, envfile, auto_binds)
    check_boot_run(work, apply, sandboxed, env)

    # The whole class (package, file, timer) in no-op mode: the catalog
    # compiles and would install the package, start the timer and, on
    # systemd 219 (the fact given as an external value, a string), write
    # the timer's drop-in.
    _, out = apply({"env_file": "'%s'" % (envfile + ".full")}, noop=True,
                   extra_env={"FACTER_kestrum_systemd_version": "219"})
    for resource in ("Package[%s]" % NAME, "File[%s.full]" % envfile, "Service[%s.timer]" % NAME,
                     "Service[%s-boot.timer]" % NAME,
                     "File[%s]" % DEFAULT_DROPIN, "File[%s]" % ENV_DROPIN):
        check(re.search(re.escape(resource) + r".*\(noop\)", out), "no-op apply would not change " + resource)
    check(not os.path.exists(envfile + ".full"), "the no-op apply wrote the file")

    # The distribution's automatic upgrades: left alone by default; turned
    # off on request (in no-op mode: this machine's own are not touched).
    auto = ("File[%s]" % APT_SETTING, "Service[packagekit.service]", "File[%s]" % PACKAGEKIT_MASK)
    _, out = apply(sandboxed, noop=True)
    check(not any(r in out for r in auto), "by default the class touches the automatic upgrades:\n" + out)
    status, out = apply(dict(sandboxed, disable_os_auto_updates="true"), noop=True)
    check(re.search(re.escape(auto[0]) + r".*\(noop\)", out) and status in (0, 2),
          "disable_os_auto_updates => true would not turn unattended-upgrades off:\n" + out)
    check(not os.path.exists(auto[0][5:-1]), "the no-op apply wrote the apt setting")
    # Applied, with the host's apt.conf.d and /etc/systemd/system replaced by
    # empty scratch directories: by default (check_env_dropin's last apply)
    # nothing was written there; on request the apt setting, and PackageKit
    # masked as systemctl mask masks it (a link to /dev/null; this machine's
    # PackageKit, if any, is static: Puppet neither stops nor disables it),
    # then daemon-reload.
    calls = os.path.join(work, "systemctl.calls")
    check(all(os.listdir(d) == [] for d in auto_binds.values()),
          "by default the class wrote %s" % {d: os.listdir(d) for d in auto_binds.values()})
    for n in (1, 2):
        if os.path.exists(calls):
            os.remove(calls)
        status, out = apply(dict(sandboxed, disable_os_auto_updates="true"), binds=auto_binds)
        mask = under(auto_binds[os.path.dirname(PACKAGEKIT_MASK)], "/" + os.path.basename(PACKAGEKIT_MASK))
        check(os.path.islink(mask) and os.readlink(mask) == "/dev/null",
              "disable_os_auto_updates => true did not mask PackageKit:\n" + out)
        check(os.path.exists(under(auto_binds[os.path.dirname(APT_SETTING)], "/" + os.path.basename(APT_SETTING))),
              "disable_os_auto_updates => true did not write the apt setting:\n" + out)
        reloads = open(calls).read().splitlines() if os.path.exists(calls) else []
        check((status, reloads) == ((2, ["daemon-reload"]) if n == 1 else (0, [])),
              "disable_os_auto_updates => true, apply %d: status %d, systemctl called with %s\n%s" %
              (n, status, reloads, out))

    created = [p for p in watched if os.path.lexists(p) and p not in existed]
    check(not created, "puppet apply created files on the host: %s" % created)


# The first process of a PID namespace, named systemd (prctl PR_SET_NAME,
# which is what /proc/1/comm shows), that runs its arguments and exits with
# their status.
PID1_NAMED_SYSTEMD = ("import ctypes, subprocess, sys\n"
                      "ctypes.CDLL(None).prctl(15, b'systemd', 0, 0, 0)\n"
                      "sys.exit(subprocess.call(sys.argv[1:]))\n")


def check_boot_run(work, apply, sandboxed, env):
    """boot_run, applied for real by Puppet's systemd service provider (a PID
    namespace whose first process is named systemd): the commands on unit
    files go to the real systemctl in the root of the installed units
    (units_root), in which no unit is active. With manage_timer the boot
    timer is enabled through its [Install] section whatever timer_enable
    says, a second apply changes nothing, boot_run => false disables it;
    without manage_timer it is left as it is; it is never started."""
    units = os.path.join(work, "units")
    real = need("systemctl", "systemd")
    unit = NAME + "-boot.timer"
    link = under(units, BOOT_WANTS)
    log = os.path.join(work, "systemctl.all")
    root_env = {"KSU_SYSTEMCTL_ROOT": units}
    # Only Puppet's systemd provider may apply these: another (this
    # machine's init scripts) would act on the host.
    script = 'require "puppet"; Puppet.initialize_settings; puts Puppet::Type.type(:service).defaultprovider.name'
    cmd = ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", PID1_NAMED_SYSTEMD, "ruby", "-e", script]
    status, out, err = run(cmd, ok=None, env=dict(env, **root_env))
    check(status == 0 and out.split()[-1:] == ["systemd"],
          "with a first process named systemd Puppet's service provider is %r:\n%s" % (out, err))

    def state():
        _, out, _ = run([real, "--root=" + units, "is-enabled", unit], ok=None)
        return out.strip(), os.path.islink(link) and os.readlink(link)

    installed = under(units, "/lib/systemd/system/" + unit)
    check(os.path.exists(installed), "the units root holds no " + installed)
    check(state() == ("disabled", False), "the boot timer of the units root is %s before the applies" % (state(),))
    # The timer stopped and disabled (as in the root), the boot timer by boot_run.
    managed = dict(sandboxed, manage_timer="true", timer_enable="false")
    # (parameters, is-enabled afterwards, the apply changed something)
    steps = [(managed, "enabled", True), (managed, "enabled", False),
             (dict(managed, boot_run="false"), "disabled", True), (dict(managed, boot_run="false"), "disabled", False),
             (dict(managed, boot_run="true"), "enabled", True), (dict(sandboxed, boot_run="false"), "enabled", False)]
    for params, want, changed in steps:
        label = "manage_timer => %s, boot_run => %s" % (params["manage_timer"], params.get("boot_run", "(default)"))
        if os.path.exists(log):
            os.remove(log)
        status, out = apply(params, systemd_pid1=True, extra_env=root_env)
        commands = [c.split() for c in open(log).read().splitlines()] if os.path.exists(log) else []
        check(status == (2 if changed else 0), "%s: puppet apply exited %d\n%s" % (label, status, out))
        got = state()
        check(got == (want, "/lib/systemd/system/" + unit if want == "enabled" else False),
              "%s: the boot timer is %s, not %s\n%s" % (label, got, want, out))
        check(not any(c[0] in ("start", "restart", "reload", "stop") for c in commands if c),
              "%s: the apply ran systemctl %s" % (label, commands))
        asked = any(c[:3] == ["is-enabled", "--", unit] for c in commands)
        check(asked == (params["manage_timer"] == "true"), "%s: the apply %s the boot timer (systemctl %s)" %
              (label, "looked at" if asked else "did not look at", commands))


def check_hooks(work, apply, sandboxed, base, env):
    """The hooks parameter: each hook a root-owned executable (0755) in its
    stage's directory, made for the stages that have hooks; idempotent; a
    name the program would skip, or an unknown stage, is refused."""
    hooks_dir = fresh_dir(os.path.join(work, "hooks"))
    os.chmod(hooks_dir, 0o775)  # the class makes it root's alone
    want = {("pre-reboot", "10-drain"): "#!/bin/sh\nexit 0\n",
            ("post-reboot", "10-undrain"): "#!/bin/sh\necho back\n"}
    hooks = "{ %s }" % ", ".join(
        "'%s' => { %s }" % (stage, ", ".join("'%s' => %s" % (n, json.dumps(c)) for (s, n), c in want.items() if s == stage))
        for stage in sorted({s for s, _ in want}))
    with_hooks = dict(sandboxed, hooks_dir="'%s'" % hooks_dir, hooks=hooks)
    status, out = apply(with_hooks)
    check(status == 2, "the apply with hooks changed nothing:\n" + out)
    for (stage, name), content in want.items():
        path = os.path.join(hooks_dir, stage + ".d", name)
        check(os.path.isfile(path) and open(path).read() == content, "hook %s is not written as given" % path)
        for p, mode in ((path, 0o755), (os.path.dirname(path), 0o755), (hooks_dir, 0o755)):
            st = os.stat(p)
            check(stat.S_IMODE(st.st_mode) == mode and st.st_uid == 0 and st.st_gid == 0,
                  "%s has mode %o, owner %d:%d, not %o root:root" % (p, stat.S_IMODE(st.st_mode), st.st_uid,
                                                                    st.st_gid, mode))
    check(not os.path.exists(os.path.join(hooks_dir, "pre-upgrade.d")), "a stage without hooks got a directory")
    status, _ = apply(with_hooks)
    check(status == 0, "a second apply with hooks changed something: the class is not idempotent")
    manifest = os.path.join(work, "site.pp")
    for label, bad in (("a name the program skips", "{ 'pre-reboot' => { '10-drain.sh' => '' } }"),
                       ("an unknown stage", "{ 'post-upgrade' => { '10-x' => '' } }")):
        with open(manifest, "w") as f:
            f.write("class { 'kestrum_system_update':\n%s}\n" % "".join(
                "  %s => %s,\n" % kv for kv in sorted(dict(sandboxed, hooks_dir="'%s'" % hooks_dir, hooks=bad).items())))
        status, _, err = run(base + [manifest], ok=None, env=env)
        check(status not in (0, 2) and "hooks" in err, "%s was accepted:\n%s" % (label, err))


# Where the class writes on a host: the timer's drop-in, the one it wrote
# under an older name before, the service's drop-in for another env_file,
# PackageKit's mask and the apt setting (disable_os_auto_updates).
DEFAULT_DROPIN = "/etc/systemd/system/%s.timer.d/10-spread.conf" % NAME
OLD_DROPIN = "/etc/systemd/system/%s.timer.d/spread.conf" % NAME
ENV_DROPIN = "/etc/systemd/system/%s.service.d/10-env-file.conf" % NAME
PACKAGEKIT_MASK = "/etc/systemd/system/packagekit.service"
APT_SETTING = "/etc/apt/apt.conf.d/51kestrum-system-update"
# systemctl --version's first line and the version the module's fact makes of it.
SYSTEMCTL_VERSIONS = [("systemd 219", 219), ("systemd 228", 228), ("systemd 229", 229),
                      ("systemd 252 (252.38-1~deb12u1)", 252), ("systemd 239 (239-78.el8)", 239),
                      ("", None), ("Unknown command --version", None)]


def check_systemd_fact(a, env):
    """The module's fact kestrum_systemd_version, resolved by Facter from
    what a stand-in systemctl on PATH prints (line, then the feature line)."""
    fact = os.path.join(a.source_dir, "examples/puppet", "kestrum_system_update", "lib/facter",
                        "kestrum_systemd_version.rb")
    script = 'require "facter"; load ARGV[0]; puts "fact " + Facter.value(:kestrum_systemd_version).inspect'
    for line, want in SYSTEMCTL_VERSIONS:
        _, out, err = run(["ruby", "-e", script, fact], env=dict(env, KSU_SYSTEMCTL_VERSION=line))
        got = re.findall(r"^fact (.*)$", out, re.M)
        check(got == ["nil" if want is None else str(want)],
              "systemctl --version %r gives the fact %s, not %s\n%s" % (line, got, want, err))


def units_root(a, work):
    """A root for systemd-analyze with the installed units, which the
    class's drop-ins go into."""
    units = os.path.join(work, "units")
    if os.path.islink("/lib"):
        os.makedirs(os.path.join(units, os.readlink("/lib").lstrip("/")))
        os.symlink(os.readlink("/lib"), os.path.join(units, "lib"))
    run(["cmake", "--install", a.build_dir], env=dict(os.environ, DESTDIR=units))
    os.makedirs(under(units, "/etc/systemd/system"), exist_ok=True)  # as on every systemd host
    return units


def elapses(cal, n):
    """The first n times at which OnCalendar=cal elapses, as systemd-analyze
    calendar gives them (UTC, seconds since the epoch)."""
    _, out, _ = run([need("systemd-analyze", "systemd"), "calendar", "--iterations=%d" % n, cal],
                    env=dict(os.environ, LC_ALL="C", TZ="UTC"))
    found = re.findall(r"(?:Next elapse|Iter\. #\d+): \w+ (\S+ \S+) UTC$", out, re.M)
    check(len(found) == n, "systemd-analyze calendar %s:\n%s" % (cal, out))
    return [calendar.timegm(time.strptime(e, "%Y-%m-%d %H:%M:%S")) for e in found]


def normalized(cal):
    _, out, _ = run([need("systemd-analyze", "systemd"), "calendar", cal], env=dict(os.environ, LC_ALL="C", TZ="UTC"))
    m = re.search(r"^\s*Normalized form: (.*)$", out, re.M)
    check(m, "systemd-analyze calendar %s:\n%s" % (cal, out))
    return m.group(1)


def check_timer_spread(a, work, apply, sandboxed, env):
    """The timer's drop-in on systemd before 229: written from the module's
    fact (a stand-in systemctl first on PATH prints the version and records
    its calls), stable, one per certname, removed on newer systemd and when
    turned off, the one of its former name removed, valid for systemd-analyze
    verify, and an operator's own override applied after it."""
    calls = os.path.join(work, "systemctl.calls")
    check_systemd_fact(a, env)

    units = os.path.join(work, "units")
    layout = Layout(a)
    dropin, old = under(units, DEFAULT_DROPIN), under(units, OLD_DROPIN)
    params = sandboxed

    def step(version, extra=None, certname=None):
        """One apply; (status, the drop-in's OnCalendar= values or None, systemctl daemon-reloads)."""
        if os.path.exists(calls):
            os.remove(calls)
        status, _ = apply(dict(params, **(extra or {})), certname=certname,
                          extra_env={"KSU_SYSTEMCTL_VERSION": version})
        calendars = None
        if os.path.exists(dropin):
            check(stat.S_IMODE(os.stat(dropin).st_mode) == 0o644, "the drop-in's mode is not 0644")
            text = open(dropin).read()
            calendars = re.findall(r"^OnCalendar=(.*)$", text, re.M)
            check(re.search(r"^\[Timer\]$", text, re.M), "the drop-in has no [Timer] section:\n" + text)
        made = open(calls).read().splitlines() if os.path.exists(calls) else []
        return status, calendars, made

    # (systemctl --version, parameters, certname, the drop-in of the former
    # name there before, drop-in written, changed by this apply)
    steps = [("systemd 219", None, None, True, True, True),
             ("systemd 219", None, None, False, True, False),
             ("systemd 219", {"spread_timer": "false"}, None, False, False, True),
             ("systemd 228", None, "agent02.acme.example", False, True, True),
             ("systemd 229", None, None, True, False, True),
             ("systemd 219", None, None, False, True, True),
             ("", None, None, False, False, True)]
    seen = {}
    for version, extra, certname, former, written, changed in steps:
        label = "%s%s%s%s" % (version or "no systemctl version", " " + str(extra) if extra else "",
                              " certname " + certname if certname else "", " after spread.conf" if former else "")
        if former:
            os.makedirs(os.path.dirname(old), exist_ok=True)
            with open(old, "w") as f:
                f.write("[Timer]\nOnCalendar=\nOnCalendar=*:05/15:00\n")
        status, calendars, made = step(version, extra, certname)
        check(status == (2 if changed else 0), "%s: puppet apply exited %d" % (label, status))
        check((calendars is not None) == written, "%s: the drop-in is %s" %
              (label, "missing" if written else "still there"))
        check(not os.path.lexists(old), "%s: the drop-in of the former name is still there" % label)
        check(made == (["daemon-reload"] if changed else []), "%s: systemctl called with %s" % (label, made))
        if not written:
            continue
        # The schedule is reset, then one calendar: a minute below 15 of each
        # quarter hour and a second.
        check(len(calendars) == 2 and calendars[0] == "" and
              re.fullmatch(r"\*:(0\d|1[0-4])/15:[0-5]\d", calendars[1]),
              "%s: the drop-in's OnCalendar= lines are %r" % (label, calendars))
        seen.setdefault(certname or "agent01.acme.example", set()).add(calendars[1])
    check(all(len(v) == 1 for v in seen.values()) and len(set.union(*seen.values())) == len(seen),
          "the calendar is not one per certname, stable across applies: %s" % seen)

    # systemd-analyze reads the drop-in with the units, and sees a fault in it.
    verify = unit_verifier(units, layout, units)
    step("systemd 219")
    p = verify(under(units, layout.service), under(units, layout.timer))
    check(p.returncode == 0 and p.stdout.strip() == "",
          "systemd-analyze verify with the drop-in (status %d):\n%s" % (p.returncode, p.stdout))
    # The timer as systemd loads it starts at the drop-in's calendar alone,
    # every 15 minutes.
    cal = re.findall(r"^OnCalendar=(.+)$", open(dropin).read(), re.M)[-1]
    timer = under(units, layout.timer)
    loaded = loaded_settings(verify, timer, "OnCalendar")
    check(loaded == [normalized(cal)], "the timer loads the calendars %s, not just the drop-in's %s" % (loaded, cal))
    stamps = elapses(cal, 5)
    check(all(b - a == 900 for a, b in zip(stamps, stamps[1:])), "OnCalendar=%s does not elapse every 15 minutes" % cal)
    # An operator's schedule of their own (systemctl edit writes override.conf)
    # comes after the class's drop-in and replaces its calendar.
    override = os.path.join(os.path.dirname(dropin), "override.conf")
    with open(override, "w") as f:
        f.write("[Timer]\nOnCalendar=\nOnCalendar=*-*-* 03:00:00\n")
    loaded = loaded_settings(verify, timer, "OnCalendar")
    check(loaded == [normalized("*-*-* 03:00:00")],
          "with an operator's override.conf the timer loads the calendars %s, not the operator's" % loaded)
    stamps = elapses(loaded[0], 3)
    check(all(b - a == 86400 for a, b in zip(stamps, stamps[1:])) and time.gmtime(stamps[0]).tm_hour == 3,
          "the operator's schedule %s does not elapse daily at 03:00" % loaded[0])
    os.remove(override)
    with open(dropin, "a") as f:
        f.write("OnCalendarr=*:00\n")
    p = verify(timer)
    check("OnCalendarr" in p.stdout, "systemd-analyze verify did not read the drop-in:\n" + p.stdout)
    os.remove(dropin)


def check_env_dropin(a, work, apply, sandboxed, envfile, binds):
    """Another env_file than the packaged unit's: the service's drop-in
    points the unit at it (as systemd loads the unit), an operator's override
    still comes after it, and the drop-in goes when env_file is the packaged
    path again. The last apply runs with `binds` (the class's defaults)."""
    calls = os.path.join(work, "systemctl.calls")
    units = os.path.join(work, "units")
    layout = Layout(a)
    verify = unit_verifier(units, layout, units)
    service = under(units, layout.service)
    dropin = under(units, ENV_DROPIN)
    # The class's earlier applies wrote it (the sandbox's env_file is below work).
    check(os.path.exists(dropin) and stat.S_IMODE(os.stat(dropin).st_mode) == 0o644,
          "another env_file gives the service no drop-in with mode 0644")
    p = verify(service)
    check(p.returncode == 0 and p.stdout.strip() == "",
          "systemd-analyze verify with the service's drop-in (status %d):\n%s" % (p.returncode, p.stdout))
    loaded = loaded_settings(verify, service, "EnvironmentFile")
    check(loaded == [envfile], "the service loads the environment files %s, not just %s" % (loaded, envfile))
    override = os.path.join(os.path.dirname(dropin), "override.conf")
    with open(override, "w") as f:
        f.write("[Service]\nEnvironmentFile=\nEnvironmentFile=/etc/operator.env\n")
    loaded = loaded_settings(verify, service, "EnvironmentFile")
    check(loaded == ["/etc/operator.env"], "with an operator's override.conf the service loads %s" % loaded)
    os.remove(override)

    # The packaged path (the host's /etc/default replaced by a scratch
    # directory): no drop-in, the unit's own path, one daemon-reload.
    packaged = "/etc/default/" + NAME
    scratch = fresh_dir(os.path.join(work, "bind", "etc_default"))
    if os.path.exists(calls):
        os.remove(calls)
    status, out = apply(dict(sandboxed, env_file="'%s'" % packaged), binds={os.path.dirname(packaged): scratch})
    reloads = open(calls).read().splitlines() if os.path.exists(calls) else []
    check(status == 2 and not os.path.lexists(dropin) and reloads == ["daemon-reload"],
          "env_file => '%s': status %d, the drop-in %s, systemctl called with %s\n%s" %
          (packaged, status, "still there" if os.path.lexists(dropin) else "gone", reloads, out))
    check(os.path.exists(os.path.join(scratch, NAME)), "env_file => '%s' was not written" % packaged)
    own = unit_settings(open(service).read())["Service"]["EnvironmentFile"]
    loaded = loaded_settings(verify, service, "EnvironmentFile")
    check(loaded == [own], "without the drop-in the service loads %s, not its own %s" % (loaded, own))
    status, _ = apply(sandboxed, binds=binds)
    check(status == 2 and os.path.exists(dropin), "the drop-in did not come back with env_file => '%s'" % envfile)


# Packages.

def package_dir(a):
    return os.path.join(a.work_dir, "package", "out")


def cmd_package(a):
    work = os.path.join(a.work_dir, "package")
    shutil.rmtree(package_dir(a), ignore_errors=True)  # the build tree is kept, as any build's is
    status, out, err = run([os.path.join(a.source_dir, "scripts/package"), "--no-bootstrap", "--rpm",
                            "--build-dir", os.path.join(work, "build"), "--out-dir", package_dir(a)],
                           ok=None, timeout=1400)
    print(out[-6000:])
    print(err[-6000:], file=sys.stderr)
    check(status == 0, "scripts/package exited with %d" % status)
    check("\nE: " not in "\n" + out, "lintian reports errors")


def the_package(a, pattern):
    found = sorted(f for f in os.listdir(package_dir(a)) if re.fullmatch(pattern, f))
    check(len(found) == 1, "expected one package matching %s in %s, found %s" % (pattern, package_dir(a), found))
    return os.path.join(package_dir(a), found[0])


BUNDLED = "/usr/share/doc/%s/BUNDLED-LIBRARIES" % NAME


def shipped_layout(a, fmt):
    """The layout of the packages: scripts/package configures the prefix /usr,
    the units go where the package's families keep them, and the portable
    binary's documentation lists the libraries inside it."""
    class Shipped:
        pass
    s = Shipped()
    s.sbindir, s.envfile, s.logrotate = "/usr/sbin", "/etc/default/" + NAME, "/etc/logrotate.d/" + NAME
    s.unitdir = "/lib/systemd/system" if fmt == "deb" else "/usr/lib/systemd/system"
    s.mandir, s.docdir = "/usr/share/man/man8", "/usr/share/doc/" + NAME
    extra = [BUNDLED] + (["/usr/share/lintian/overrides/" + NAME] if fmt == "deb" else [])
    return Layout(s, extra)


def cpio_member(data, name):
    """The content of `name` in a cpio archive of the newc format (rpm2cpio's)."""
    pos = 0
    align = lambda n: (n + 3) & ~3  # noqa: E731
    while pos + 110 <= len(data) and data[pos:pos + 6] in (b"070701", b"070702"):
        fields = [int(data[pos + 6 + 8 * i:pos + 14 + 8 * i], 16) for i in range(13)]
        size, namesize = fields[6], fields[11]
        member = data[pos + 110:pos + 110 + namesize - 1].decode(errors="replace")
        start = align(pos + 110 + namesize)
        if member == "TRAILER!!!":
            return None
        if member == name:
            return data[start:start + size]
        pos = align(start + size)
    return None


def check_portable(binary, bundled):
    """The packaged binary is the portable one, and its documentation names
    each library inside it with a version."""
    _, headers, _ = run(["readelf", "-lW", binary])
    check(not re.search(r"^\s*INTERP\b", headers, re.M), "the packaged binary has a program interpreter")
    _, dynamic, _ = run(["readelf", "-dW", binary])
    check("(NEEDED)" not in dynamic, "the packaged binary needs shared libraries:\n" + dynamic)
    if bundled is None:
        return
    text = open(bundled).read()
    for lib in ("libcurl", "OpenSSL", "c-ares", "zlib", "glibc", "libstdc++"):
        check(re.search(r"^%s +[0-9][^ ]*[0-9] " % re.escape(lib), text, re.M),
              "BUNDLED-LIBRARIES names no version of %s:\n%s" % (lib, text))


def cmd_deb(a):
    dpkg_deb = need("dpkg-deb", "dpkg")
    deb = the_package(a, re.escape(NAME) + r"_[0-9.]+-[0-9]+_[a-z0-9]+\.deb")
    _, arch, _ = run(["dpkg", "--print-architecture"])
    _, control, _ = run([dpkg_deb, "-f", deb])
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", control, re.M))
    check(fields["Package"] == NAME, "Package is " + fields["Package"])
    check(fields["Section"] == "admin" and fields["Priority"] == "optional",
          "Section/Priority are %s/%s" % (fields["Section"], fields["Priority"]))
    check(fields["Architecture"] == arch.strip(), "Architecture is " + fields["Architecture"])
    # The portable binary needs no library package (nor a libc6 that
    # Debian 11 or Ubuntu 18.04 lack).
    check(fields["Depends"] == "ca-certificates", "Depends is not just ca-certificates: " + fields["Depends"])

    layout = shipped_layout(a, "deb")
    extract = fresh_dir(os.path.join(a.work_dir, "deb", "extract"))
    run([dpkg_deb, "-x", deb, extract])
    check_installed_tree(a, extract, layout)
    check_portable(under(extract, layout.binary), under(extract, BUNDLED))
    _, listing, _ = run([dpkg_deb, "-c", deb])
    for line in listing.splitlines():
        check(line.split()[1] == "root/root", "not owned by root: " + line)
    for path in layout.hook_dirs | {layout.hooks, layout.state}:
        check([l.split()[0] for l in listing.splitlines() if l.split()[-1] == "." + path + "/"] == ["drwxr-xr-x"],
              "the .deb does not hold %s as a directory of mode 0755:\n%s" % (path, listing))
    _, kind, _ = run([need("file", "file"), "-b", under(extract, layout.binary)])
    check("ELF" in kind and ", stripped" in kind, "the binary is not a stripped ELF file: " + kind)
    info = fresh_dir(os.path.join(a.work_dir, "deb", "control"))
    run([dpkg_deb, "-e", deb, info])
    check(open(os.path.join(info, "conffiles")).read().split() == [layout.envfile, layout.logrotate],
          "conffiles are not just %s and %s" % (layout.envfile, layout.logrotate))
    for script in ("postinst", "prerm", "postrm"):
        check(os.stat(os.path.join(info, script)).st_mode & 0o777 == 0o755, script + " is not 0755")

    # Install into a throwaway root. The maintainer scripts run outside a
    # chroot with DPKG_ROOT set, which they honour: nothing reaches the host.
    root = fresh_dir(os.path.join(a.work_dir, "deb", "root"))
    for d in ("var/lib/dpkg/updates", "var/lib/dpkg/info"):
        os.makedirs(os.path.join(root, d))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    dpkg = [need("dpkg", "dpkg"), "--root=" + root, "--log=" + os.path.join(root, "dpkg.log"),
            "--force-depends", "--force-script-chrootless"]
    if os.geteuid() != 0:
        dpkg = [need("fakeroot", "fakeroot")] + dpkg
    host_paths = layout.all() | {BOOT_WANTS, DSH_STATE}
    host_had = {p: os.path.lexists(p) for p in host_paths}
    run(dpkg + ["-i", deb])
    status_line = run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"), "-W",
                       "-f=${Status}|${Conffiles}", NAME])[1]
    check(status_line.startswith("install ok installed|") and layout.envfile in status_line,
          "dpkg does not hold the package as installed with its conffile: " + status_line)
    check_help(under(root, layout.binary))
    check({p: os.path.lexists(p) for p in host_paths} == host_had, "installing into the root touched the host")
    verify_units(a, root, layout, root)
    # The boot timer enabled in the root (deb-systemd-helper honours DPKG_ROOT).
    boot_wants = under(root, BOOT_WANTS)
    check(os.path.islink(boot_wants) and os.readlink(boot_wants) == layout.boot_timer
          and os.path.exists(under(root, DSH_STATE)),
          "the install did not enable the boot timer in the root (%s)" % BOOT_WANTS)

    # Removal keeps the conffiles; purge drops them and the timer's enable link.
    run(dpkg + ["-r", NAME])
    check(not os.path.lexists(under(root, layout.binary)), "remove left the program")
    check(os.path.exists(under(root, layout.envfile)) and os.path.exists(under(root, layout.logrotate)),
          "remove dropped the environment file or the logrotate file")
    wants = under(root, "/etc/systemd/system/timers.target.wants/" + NAME + ".timer")
    os.makedirs(os.path.dirname(wants))
    os.symlink(layout.timer, wants)
    run(dpkg + ["-P", NAME])
    check(not os.path.lexists(under(root, layout.envfile)) and not os.path.lexists(under(root, layout.logrotate)),
          "purge left the environment file or the logrotate file")
    check(not os.path.lexists(wants), "purge left the timer's enable link")
    check(not os.path.lexists(boot_wants) and not os.path.lexists(under(root, DSH_STATE)),
          "purge left the boot timer's enable link or deb-systemd-helper's record of it")
    check({p: os.path.lexists(p) for p in host_paths} == host_had, "the removal touched the host")


def cmd_rpm(a):
    rpm = need("rpm", "rpm")
    package = the_package(a, re.escape(NAME) + r"-[0-9.]+-[0-9]+[^ ]*\.[a-z0-9_]+\.rpm")
    env = dict(os.environ, HOME=fresh_dir(os.path.join(a.work_dir, "rpm-home")))
    q = lambda *args: run([rpm, "-qp"] + list(args) + [package], env=env)[1]
    layout = shipped_layout(a, "rpm")
    files = set(q("--qf", "[%{FILENAMES}\n]").split())
    want = layout.all() | {layout.copyright.rsplit("/", 1)[0], layout.hooks, layout.state} | layout.hook_dirs
    check(files == want, "the rpm's files differ:\n  missing %s\n  extra %s" %
          (sorted(want - files), sorted(files - want)))
    check(sorted(q("--configfiles").split()) == [layout.envfile, layout.logrotate],
          "configuration files: " + q("--configfiles"))
    # %config(noreplace) (RPMFILE_CONFIG | RPMFILE_NOREPLACE), 0644, root's.
    listing = q("--qf", "[%{FILEFLAGS} %{FILEMODES:octal} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]")
    for path in (layout.envfile, layout.logrotate):
        check(re.findall(r"^(\d+) (\S+) (\S+) " + re.escape(path) + "$", listing, re.M) == [("17", "100644", "root:root")],
              "%s is not %%config(noreplace), 0644 and root's:\n%s" % (path, listing))
    for path in layout.hook_dirs | {layout.hooks, layout.state}:
        check(re.findall(r"^\d+ (\S+) (\S+) " + re.escape(path) + "$", listing, re.M) == [("40755", "root:root")],
              "%s is not a directory of mode 0755 and root's:\n%s" % (path, listing))
    check(q("--qf", "%{PREFIXES}") in ("(none)", ""), "the rpm is relocatable")
    # Only what the scriptlets use: the portable binary needs no library.
    # (rpmlib() features and config(NAME), which the package itself provides
    # for its %config file, are rpm's own.)
    requires = q("-R")
    others = [r for r in requires.splitlines() if r.strip() and r.strip() != "/bin/sh"
              and not r.startswith("rpmlib(") and not r.startswith("config(%s) " % NAME)]
    check(not others, "Requires more than the scriptlets' shell:\n" + requires)
    check(not re.search(r"rpmlib\((PayloadIsZstd|PayloadIsXz|PayloadIsLzma)", requires),
          "rpm 4.11 cannot read the payload:\n" + requires)
    check(q("--qf", "%{PAYLOADCOMPRESSOR}") == "gzip", "the payload is not gzip: " + q("--qf", "%{PAYLOADCOMPRESSOR}"))
    # The portable binary, the same build as the .deb's (rpmbuild strips it
    # once more and gives it a build ID of its own; the code stays).
    payload = subprocess.run([need("rpm2cpio", "rpm"), package], stdout=subprocess.PIPE, check=True).stdout
    binary = cpio_member(payload, "." + layout.binary)
    check(binary is not None, "the rpm's payload holds no " + layout.binary)
    extract = fresh_dir(os.path.join(a.work_dir, "rpm", "extract"))
    rpm_binary = os.path.join(extract, NAME)
    with open(rpm_binary, "wb") as f:
        f.write(binary)
    check_portable(rpm_binary, None)
    deb = the_package(a, re.escape(NAME) + r"_[0-9.]+-[0-9]+_[a-z0-9]+\.deb")
    deb_extract = fresh_dir(os.path.join(a.work_dir, "rpm", "deb-extract"))
    run([need("dpkg-deb", "dpkg"), "-x", deb, deb_extract])
    texts = []
    for path in (rpm_binary, under(deb_extract, layout.binary)):
        text = os.path.join(extract, "text-%d" % len(texts))
        run(["objcopy", "-O", "binary", "--only-section=.text", path, text])
        with open(text, "rb") as f:
            texts.append(hashlib.sha256(f.read()).hexdigest())
    check(texts[0] == texts[1], "the rpm's binary is not the build of the .deb's (their code differs)")
    scripts = q("--scripts")
    preun = re.search(r"preuninstall scriptlet.*?(?=\n\S+ scriptlet|\Z)", scripts, re.S)
    for unit in (NAME + ".timer", NAME + "-boot.timer"):
        check(preun and re.search(r"systemctl [^\n]*\bdisable\b[^\n]* %s " % re.escape(unit), preun.group(0)),
              "the erase scriptlet does not disable %s:\n%s" % (unit, scripts))
    # The boot timer alone is enabled (rpm-root checks when); nothing is started.
    enabled = re.findall(r"systemctl\b[^\n]*\benable\b([^\n]*)", scripts)
    check(enabled and all(e.split()[0] == NAME + "-boot.timer" for e in enabled),
          "the scriptlets enable %s, not just the boot timer:\n%s" % (enabled, scripts))
    check(not re.search(r"systemctl[^\n]*\b(preset|start|restart)\b", scripts),
          "a scriptlet starts something:\n" + scripts)
    check("CPack" not in q("--qf", "%{DESCRIPTION}\n%{CHANGELOGTEXT}\n%{CHANGELOGNAME}"),
          "the rpm carries CPack's placeholder description or changelog")


# Packages installed as an administrator installs them.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "debian11"))
import root as debian11  # noqa: E402  (the Debian 11 root of the debian11 tests)

# Run by `sh -c` in new mount and PID namespaces: LOWER under an overlay
# whose upper layer UPPER keeps every change from one step to the next (and
# shows what the steps changed), optionally the real /usr under an overlay
# of its own, the packages read only at /tmp/packages, then one command in
# that root.
IN_OVERLAY = r"""
set -e
lower=$1 upper=$2 work=$3 merged=$4 usr_upper=$5 usr_work=$6 packages=$7 command=$8
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper,workdir=$work" "$merged"
if [ "$usr_upper" != - ]; then
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$usr_upper,workdir=$usr_work" "$merged/usr"
fi
mount -t proc proc "$merged/proc"
mount --rbind /dev "$merged/dev"
mount --rbind /sys "$merged/sys"  # systemd-analyze looks at its cgroup
mount -t tmpfs tmpfs "$merged/tmp"
mkdir "$merged/tmp/packages"
mount --bind "$packages" "$merged/tmp/packages"
mount -o remount,bind,ro "$merged/tmp/packages"
exec chroot "$merged" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  SYSTEMD_LOG_COLOR=0 sh -c "$command" </dev/null
"""


class OverlayRoot:
    """A root for installs: `lower` (read only) with every change in upper
    layers below `work`; with `host_usr`, the real /usr is seen at /usr with
    an upper layer of its own."""

    def __init__(self, lower, work, packages, host_usr=False):
        self.lower, self.packages = lower, packages
        self.upper, self.work, self.merged = (fresh_dir(os.path.join(work, d)) for d in ("upper", "work", "merged"))
        self.usr_upper = fresh_dir(os.path.join(work, "usr-upper")) if host_usr else "-"
        self.usr_work = fresh_dir(os.path.join(work, "usr-work")) if host_usr else "-"

    def sh(self, command, ok=(0,)):
        """(status, output) of `sh -c command` in the root."""
        p = subprocess.run(["unshare", "--mount", "--pid", "--cgroup", "--fork", "--kill-child", "sh", "-c", IN_OVERLAY, "sh",
                            self.lower, self.upper, self.work, self.merged, self.usr_upper, self.usr_work,
                            self.packages, command],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=300)
        if ok is not None and p.returncode not in ok:
            raise Failure("in the root, %s exited with %d:\n%s" % (command, p.returncode, p.stdout))
        return p.returncode, p.stdout

    def resolve(self, path):
        """The path with a top-level link of the root (/lib -> usr/lib on a
        merged /usr) followed, as the upper layers hold it."""
        top, _, rest = path.lstrip("/").partition("/")
        if rest and os.path.islink(os.path.join(self.lower, top)):
            return os.path.normpath("/" + os.readlink(os.path.join(self.lower, top)).lstrip("/") + "/" + rest)
        return path

    def path(self, path):
        """Where a file that the steps wrote is on the real host."""
        path = self.resolve(path)
        if self.usr_upper != "-" and (path + "/").startswith("/usr/"):
            return under(self.usr_upper, path[len("/usr"):])
        return under(self.upper, path)

    def changes(self):
        """(paths written, paths deleted) by the steps so far: the upper
        layers' files and links, and their whiteouts."""
        written, deleted = set(), set()
        for upper, prefix in ((self.upper, "/"), (self.usr_upper, "/usr/")):
            if upper == "-":
                continue
            for d, _, names in os.walk(upper):
                for n in names:
                    st = os.lstat(os.path.join(d, n))
                    rel = os.path.normpath(prefix + os.path.relpath(os.path.join(d, n), upper))
                    (deleted if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0 else written).add(rel)
        return written, deleted

    def read(self, path):
        return open(self.path(path)).read() if os.path.lexists(self.path(path)) else None


ADMIN_LINE = "PUPPETCERT=/etc/puppetlabs/puppet/ssl/certs/web01.acme.example.pem\n"
WANTS = "/etc/systemd/system/timers.target.wants/%s.timer" % NAME
BOOT_WANTS = "/etc/systemd/system/multi-user.target.wants/%s-boot.timer" % NAME
# deb-systemd-helper's record of the boot timer's links, by which an upgrade
# keeps the administrator's choice.
DSH_STATE = "/var/lib/systemd/deb-systemd-helper-enabled/%s-boot.timer.dsh-also" % NAME
DSH_WANTS = "/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/%s-boot.timer" % NAME


def check_state_dir(r, layout, installed):
    """The program's state directory in the root: root's, 0755 and empty
    while the package is installed; gone with it (the program left nothing
    there)."""
    path = r.path(layout.state)
    if not installed:
        check(not os.path.lexists(path), "%s is left after the removal" % layout.state)
        return
    st = os.lstat(path) if os.path.lexists(path) else None
    check(st is not None and stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o755
          and st.st_uid == st.st_gid == 0 and os.listdir(path) == [],
          "%s is not an empty directory of mode 0755 and root's after the install" % layout.state)


def check_help_in(r, layout):
    """The program runs from its installed path, the one PATH finds."""
    _, out = r.sh("command -v %s && %s -h" % (NAME, NAME), ok=None)
    first, _, rest = out.partition("\n")
    check(first == layout.binary and rest.startswith("Usage of %s:\n" % NAME) and "-no-reboot" in rest,
          "%s -h from PATH in the root:\n%s" % (NAME, out))


def repack_deb(deb, out, release, default_extra=None):
    """The .deb as a newer build would be: Version ...-RELEASE, and with
    `default_extra` appended to the shipped environment file."""
    tree = fresh_dir(os.path.join(out, "tree"))
    run(["dpkg-deb", "-R", deb, tree])
    control = os.path.join(tree, "DEBIAN", "control")
    text = re.sub(r"^Version: (.*)-\d+$", r"Version: \1-%d" % release, open(control).read(), flags=re.M)
    with open(control, "w") as f:
        f.write(text)
    envfile = "/etc/default/" + NAME
    if default_extra:
        with open(under(tree, envfile), "a") as f:
            f.write(default_extra)
    md5sums = os.path.join(tree, "DEBIAN", "md5sums")
    if os.path.exists(md5sums):
        lines = open(md5sums).read().splitlines()
        digest = hashlib.md5(open(under(tree, envfile), "rb").read()).hexdigest()
        with open(md5sums, "w") as f:
            f.write("".join((digest + "  " + envfile.lstrip("/") if l.endswith(" " + envfile.lstrip("/")) else l)
                            + "\n" for l in lines))
    path = os.path.join(out, "%s_%d.deb" % (NAME, release))
    run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", tree, path])
    shutil.rmtree(tree)
    return path


def enabled_states(r):
    """systemctl is-enabled of the boot timer and the timer, in the root."""
    _, out = r.sh("systemctl is-enabled %s-boot.timer %s.timer 2>&1" % (NAME, NAME), ok=None)
    return out.split()


def boot_transaction(r):
    """The units whose start Debian 11's systemd puts into the boot's
    transaction to multi-user.target (systemd --test, which refuses root,
    as nobody), and its dump of the boot timer (empty when not loaded)."""
    _, out = r.sh("setpriv --reuid=nobody --regid=nogroup --clear-groups /lib/systemd/systemd --test --system "
                  "--unit=multi-user.target --no-pager 2>&1", ok=None)
    check("Queued start job for default target" in out and "\n-> By jobs:\n" in out,
          "systemd --test made no boot transaction:\n" + out[-3000:])
    jobs = re.findall(r"^\t\tAction: (\S+) -> start$", out.split("\n-> By jobs:\n", 1)[1], re.M)
    m = re.search(r"^\t-> Unit %s-boot\.timer:\n((?:\t\t.*\n)*)" % re.escape(NAME), out, re.M)
    return jobs, m.group(1) if m else ""


def check_boot_run_debian11(a, r):
    """After the install, with Debian 11's systemd: the boot timer is
    enabled and the timer is not; a boot into multi-user.target starts the
    boot timer (and neither the timer nor the service itself); the boot
    timer, as systemd loads it, triggers the service, right at boot, with
    the reboot record as its one condition, which systemd finds met with
    the record there and not met without it."""
    check(enabled_states(r) == ["enabled", "disabled"],
          "after the install the boot timer and the timer are %s, not enabled and disabled" % enabled_states(r))
    jobs, dump = boot_transaction(r)
    check(NAME + "-boot.timer" in jobs and NAME + ".timer" not in jobs and NAME + ".service" not in jobs,
          "the boot starts %s, not the boot timer alone of this package" % [j for j in jobs if j.startswith(NAME)])
    loaded = dict(re.findall(r"^\t\t(Unit|OnBootSec|Accuracy|Triggers|WantedBy): (.*)$", dump, re.M))
    want = {"Unit": NAME + ".service", "OnBootSec": "1s", "Accuracy": "1s",
            "Triggers": NAME + ".service (origin-file)", "WantedBy": "multi-user.target (destination-file)"}
    check(loaded == want, "systemd loads the boot timer with %s, not %s" % (loaded, want))
    conditions = re.findall(r"^\t\t(Condition\w+): (.*) untested$", dump, re.M)
    check(conditions == [("ConditionPathExists", reboot_record(a))],
          "the boot timer's conditions are %s, not the reboot record alone" % conditions)
    condition = "%s=%s" % conditions[0]
    record = reboot_record(a)
    for present in (False, True, False):
        if present:
            r.sh("mkdir -p %s && echo record > %s" % (os.path.dirname(record), record))
        else:
            r.sh("rm -rf %s" % os.path.dirname(record))
        status, out = r.sh("systemd-analyze condition '%s' 2>&1" % condition, ok=None)
        check((status == 0 and "Conditions succeeded." in out) == present and
              (status != 0 and "Conditions failed." in out) == (not present),
              "with%s the reboot record, systemd-analyze condition %s exits %d:\n%s" %
              ("" if present else "out", condition, status, out))


# dpkg's own records of what it did, and man-db's cache (its trigger and the
# man run above fill it); everything else of an install must be gone after a
# purge.
DPKG_RECORDS = re.compile(r"^/var/(log/dpkg\.log|lib/dpkg/(status|status-old|available|lock.*|triggers/.*|"
                          r"diversions|statoverride|info/format)|cache/man/.*)$")


def cmd_deb_debian11(a):
    """The .deb with Debian 11's own dpkg, maintainer scripts, systemd and man."""
    if os.geteuid() != 0:
        print("SKIP: the Debian 11 root needs root")
        sys.exit(SKIP)
    deb = the_package(a, re.escape(NAME) + r"_[0-9.]+-[0-9]+_[a-z0-9]+\.deb")
    layout = shipped_layout(a, "deb")
    try:
        lower, _lock = debian11.ensure(extra=("systemd", "man-db"))
    except debian11.Failure as ex:
        raise Failure(str(ex))
    work = fresh_dir(os.path.join(a.work_dir, "deb-debian11"))
    packages = fresh_dir(os.path.join(work, "packages"))
    shutil.copy(deb, os.path.join(packages, "v1.deb"))
    # Newer builds: the same files; then one whose shipped environment file changed.
    shutil.move(repack_deb(deb, work, 2), os.path.join(packages, "v2.deb"))
    shutil.move(repack_deb(deb, work, 3, "# a setting of a newer build\n"), os.path.join(packages, "v3.deb"))
    r = OverlayRoot(lower, os.path.join(work, "root"), packages)
    query = "dpkg-query -W -f '${Status} ${Version}' %s" % NAME

    # The install runs the maintainer scripts; the package ends configured.
    r.sh("dpkg -i /tmp/packages/v1.deb")
    _, status = r.sh(query)
    check(status == "install ok installed 0.1.0-1", "after dpkg -i: " + status)
    written, deleted = r.changes()
    installed = {r.resolve(p) for p in layout.all()}
    check(not deleted, "the install deleted files of the root: %s" % sorted(deleted))
    check(installed <= written, "files missing after the install: %s" % sorted(installed - written))
    for path in layout.all():
        st = os.lstat(r.path(path))
        check(stat.S_IMODE(st.st_mode) == (0o755 if path == layout.binary else 0o644) and st.st_uid == st.st_gid == 0,
              "%s has mode %o, owner %d:%d" % (path, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid))
    check(r.read(layout.envfile) == open(os.path.join(a.source_dir, "packaging/default")).read(),
          "the installed environment file is not packaging/default")
    check_gzip_debian(r.path(layout.man), os.path.join(a.source_dir, "man", NAME + ".8"))
    check("/var/lib/dpkg/info/%s.postinst" % NAME in written, "dpkg holds no postinst of the package")
    check_state_dir(r, layout, True)
    check_help_in(r, layout)
    # Debian 11's systemd (247) reads the units; its man finds the manual page they name.
    # (Its manager, set up for the check, may say that it could not move the
    # processes of a cgroup it does not own: that is about this machine.)
    _, out = r.sh("systemd-analyze verify %s %s %s 2>&1" % (layout.service, layout.timer, layout.boot_timer), ok=None)
    out = re.sub(r"^Couldn't move remaining userspace processes, ignoring: .*\n", "", out, flags=re.M)
    check(out.strip() == "", "Debian 11's systemd-analyze verify:\n" + out)
    check_boot_run_debian11(a, r)
    _, out = r.sh("sed s/^Nice=/Nicety=/ %s > /tmp/broken.service && systemd-analyze verify /tmp/broken.service 2>&1"
                  % layout.service, ok=None)
    check("Nicety" in out, "Debian 11's systemd-analyze verify does not report an unknown key:\n" + out)
    _, out = r.sh("man -w 8 %s" % NAME, ok=None)
    check(out.strip() == layout.man, "man does not find the manual page: " + out)
    r.sh("systemctl enable %s.timer" % NAME)
    check(os.path.islink(r.path(WANTS)), "systemctl enable made no link " + WANTS)
    # The administrator turns the boot timer off; the upgrades keep that.
    r.sh("systemctl disable %s-boot.timer" % NAME)

    # Upgrades keep the administrator's environment file: without a question
    # when the package's own file is unchanged, and with dpkg's choice of
    # the old one (--force-confold, as apt is told by Puppet and the
    # program) beside the new one when it changed.
    r.sh("printf '%s' >> %s" % (ADMIN_LINE, layout.envfile))
    admin = r.read(layout.envfile)
    r.sh("dpkg -i /tmp/packages/v2.deb")
    _, status = r.sh(query)
    check(status == "install ok installed 0.1.0-2", "after the upgrade: " + status)
    check(r.read(layout.envfile) == admin, "the upgrade changed the administrator's environment file")
    check(r.read(layout.envfile + ".dpkg-dist") is None, "the upgrade wrote a .dpkg-dist of an unchanged file")
    check(enabled_states(r) == ["disabled", "enabled"], "after the upgrade the boot timer and the timer are %s, "
          "not as the administrator left them" % enabled_states(r))
    r.sh("systemctl enable %s-boot.timer" % NAME)
    r.sh("dpkg -i --force-confold /tmp/packages/v3.deb")
    check(enabled_states(r) == ["enabled", "enabled"],
          "after the second upgrade the boot timer and the timer are %s" % enabled_states(r))
    check(r.read(layout.envfile) == admin, "the upgrade with a new environment file replaced the changed one")
    check((r.read(layout.envfile + ".dpkg-dist") or "").endswith("# a setting of a newer build\n"),
          "the new environment file is not beside it as .dpkg-dist")
    check_help_in(r, layout)

    # Removal keeps the configuration (the conffiles, dpkg's copy of the new
    # environment file, the enable link); purge leaves nothing but dpkg's own records.
    r.sh("dpkg -r %s" % NAME)
    _, status = r.sh(query)
    check(status == "deinstall ok config-files 0.1.0-3", "after dpkg -r: " + status)
    check_state_dir(r, layout, False)
    written, deleted = r.changes()
    left = {p for p in written if not DPKG_RECORDS.match(p) and not p.startswith("/var/lib/dpkg/info/")}
    check(left == {layout.envfile, layout.envfile + ".dpkg-dist", layout.logrotate, r.resolve(WANTS),
                   r.resolve(BOOT_WANTS), DSH_STATE, DSH_WANTS},
          "after dpkg -r the root holds: %s" % sorted(left))
    check(not deleted, "the removal deleted files of the root: %s" % sorted(deleted))
    # The enable link is kept for a later install, but no boot starts the timer any more.
    jobs, _ = boot_transaction(r)
    check(NAME + "-boot.timer" not in jobs, "after dpkg -r a boot still starts the boot timer: %s" % jobs)
    r.sh("dpkg -P %s" % NAME)
    status, out = r.sh(query + " 2>&1", ok=None)
    check(status != 0 and "no packages found" in out, "dpkg still knows the package after the purge: " + out)
    written, deleted = r.changes()
    left = {p for p in written if not DPKG_RECORDS.match(p)}
    check(not left and not deleted, "after dpkg -P the root holds %s and lacks %s" % (sorted(left), sorted(deleted)))


# What rpm 4.11 (RHEL/CentOS 7, SLES 12) provides of rpmlib() features
# (its lib/rpmds.c), with the version of each; a package that requires
# another, or a newer one, does not install there.
RPMLIB_411 = {
    "BuiltinLuaScripts": "4.2.2-1", "CompressedFileNames": "3.0.4-1", "ConcurrentAccess": "4.1-1",
    "ExplicitPackageProvide": "4.0-1", "FileCaps": "4.6.1-1", "FileDigests": "4.6.0-1",
    "HeaderLoadSortsTags": "4.0.1-1", "PartialHardlinkSets": "4.0.4-1", "PayloadFilesHavePrefix": "4.0-1",
    "PayloadIsBzip2": "3.0.5-1", "PayloadIsLzma": "4.4.2-1", "PayloadIsXz": "5.2-1",
    "ScriptletExpansion": "4.9.0-1", "ScriptletInterpreterArgs": "4.0.3-1", "TildeInVersions": "4.10.0-1",
    "VersionedDependencies": "3.0.3-1",
}
# Payload compressors and file digest algorithms (PGPHASHALGO) it reads.
RPM_411_COMPRESSORS = {"gzip", "bzip2", "xz", "lzma"}
RPM_411_DIGESTS = {"1": "MD5", "2": "SHA1", "8": "SHA256", "9": "SHA384", "10": "SHA512"}


def numbers(version):
    return [int(x) for x in re.findall(r"\d+", version)]


def rpm_newer_release(a, out, release):
    """The same package as a newer build: CPack run again on the package
    build tree with another release number (the files are the same)."""
    build = os.path.abspath(os.path.join(a.work_dir, "package", "build"))
    out = os.path.abspath(out)
    config = os.path.join(out, "CPackConfig.cmake")
    text = open(os.path.join(build, "CPackConfig.cmake")).read()
    check('set(CPACK_RPM_PACKAGE_RELEASE "' in text, "the package build tree has no rpm release to change")
    with open(config, "w") as f:
        f.write(re.sub(r'set\(CPACK_RPM_PACKAGE_RELEASE "[^"]*"\)', 'set(CPACK_RPM_PACKAGE_RELEASE "%d")' % release,
                       text))
    home = fresh_dir(os.path.join(out, "home"))
    run(["cpack", "--config", config, "-G", "RPM", "-B", out], env=dict(os.environ, HOME=home), cwd=build)
    found = [f for f in os.listdir(out) if f.endswith(".rpm")]
    check(len(found) == 1, "cpack made %s" % found)
    return os.path.join(out, found[0])


def cmd_rpm_root(a):
    """The .rpm with rpm itself in a root of the real /usr: header for rpm
    4.11, install with its scriptlets, upgrade, erase."""
    if os.geteuid() != 0:
        print("SKIP: the rpm root needs root (mounts in new namespaces)")
        sys.exit(SKIP)
    rpm = need("rpm", "rpm")
    package = the_package(a, re.escape(NAME) + r"-[0-9.]+-[0-9]+[^ ]*\.[a-z0-9_]+\.rpm")
    layout = shipped_layout(a, "rpm")
    work = fresh_dir(os.path.join(a.work_dir, "rpm-root"))
    env = dict(os.environ, HOME=fresh_dir(os.path.join(work, "home")))
    qf = lambda fmt: run([rpm, "-qp", "--qf", fmt, package], env=env)[1]  # noqa: E731

    # What rpm 4.11 reads of the header.
    compressor, digest = qf("%{PAYLOADCOMPRESSOR}"), qf("%{FILEDIGESTALGO}")
    check(qf("%{PAYLOADFORMAT}") == "cpio", "the payload is not cpio: " + qf("%{PAYLOADFORMAT}"))
    check(compressor in RPM_411_COMPRESSORS, "rpm 4.11 cannot unpack a %s payload" % compressor)
    check(digest in RPM_411_DIGESTS, "rpm 4.11 knows no file digest algorithm %s" % digest)
    required = re.findall(r"^rpmlib\((\w+)\) <= (\S+)$", qf("[%{REQUIRENAME} <= %{REQUIREVERSION}\n]"), re.M)
    check(required, "the package requires no rpmlib() feature at all (was the header read?)")
    for feature, version in required:
        check(feature in RPMLIB_411 and numbers(version) <= numbers(RPMLIB_411[feature]),
              "rpm 4.11 lacks rpmlib(%s) <= %s" % (feature, version))

    # A root of the real /usr (rpm, its shell and systemctl) with a database
    # of its own, as the end-to-end group with the real package managers has.
    skeleton = fresh_dir(os.path.join(work, "skeleton"))
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        if os.path.isdir("/" + name):
            check(os.path.islink("/" + name), "/%s is not a link into /usr: this root needs a merged /usr" % name)
            os.symlink(os.readlink("/" + name), os.path.join(skeleton, name))
    for d in ("usr", "proc", "dev", "sys", "tmp", "run", "root", "var/lib/rpm", "var/tmp", "etc/rpm", "etc/default",
              "etc/systemd/system"):
        os.makedirs(os.path.join(skeleton, d))
    for name, text in (("passwd", "root:x:0:0:root:/root:/bin/sh\n"), ("group", "root:x:0:\n"),
                       ("rpm/macros", "%_dbpath /var/lib/rpm\n")):
        with open(os.path.join(skeleton, "etc", name), "w") as f:
            f.write(text)
    packages = fresh_dir(os.path.join(work, "packages"))
    shutil.copy(package, os.path.join(packages, "v1.rpm"))
    shutil.move(rpm_newer_release(a, fresh_dir(os.path.join(work, "newer")), int(qf("%{RELEASE}").split(".")[0]) + 1),
                os.path.join(packages, "v2.rpm"))
    r = OverlayRoot(skeleton, os.path.join(work, "root"), packages, host_usr=True)
    r.sh("rpm --initdb")
    query = "rpm -q --qf '%%{VERSION}-%%{RELEASE}' %s" % NAME

    # --nodeps: the scriptlets' /bin/sh is the real /usr's, which no package
    # of this database provides (the requirements are checked by `rpm`).
    r.sh("rpm -i --nodeps /tmp/packages/v1.rpm")
    _, version = r.sh(query)
    check(version == qf("%{VERSION}-%{RELEASE}"), "after rpm -i: " + version)
    written, deleted = r.changes()
    installed = {r.resolve(p) for p in layout.all()}
    check(installed <= written, "files missing after the install: %s" % sorted(installed - written))
    check(not deleted, "the install deleted files of the root: %s" % sorted(deleted))
    for path in layout.all():
        st = os.lstat(r.path(path))
        check(stat.S_IMODE(st.st_mode) == (0o755 if path == layout.binary else 0o644) and st.st_uid == st.st_gid == 0,
              "%s has mode %o, owner %d:%d" % (path, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid))
    check_help_in(r, layout)
    check_state_dir(r, layout, True)
    _, out = r.sh("rpm -V --nodeps %s" % NAME, ok=None)
    check(out.strip() == "", "rpm -V after the install:\n" + out)
    # The install enabled the boot timer, through its [Install] section, and
    # not the timer; the administrator turns it off, and the upgrade keeps that.
    boot_wants = r.path(BOOT_WANTS)
    check(enabled_states(r) == ["enabled", "disabled"] and os.path.islink(boot_wants)
          and r.resolve(os.readlink(boot_wants)) == r.resolve(layout.boot_timer),
          "after rpm -i the boot timer and the timer are %s" % enabled_states(r))
    r.sh("systemctl disable %s-boot.timer" % NAME)

    # The upgrade keeps the changed %config(noreplace) file (the new build's is the same: no .rpmnew).
    r.sh("printf '%s' >> %s" % (ADMIN_LINE, layout.envfile))
    admin = r.read(layout.envfile)
    r.sh("rpm -U --nodeps /tmp/packages/v2.rpm")
    _, version = r.sh(query)
    check(version.startswith("0.1.0-%d" % (int(qf("%{RELEASE}").split(".")[0]) + 1)), "after rpm -U: " + version)
    check(r.read(layout.envfile) == admin, "the upgrade changed the administrator's environment file")
    check(r.read(layout.envfile + ".rpmnew") is None, "the upgrade wrote an .rpmnew of an unchanged file")
    _, out = r.sh("rpm -qa --qf '%{NAME}\\n'")
    check(out.split() == [NAME], "the database after the upgrade holds %s" % out.split())
    check(enabled_states(r) == ["disabled", "disabled"],
          "after rpm -U the boot timer and the timer are %s, not as the administrator left them" % enabled_states(r))

    # Erase: the scriptlet disables both timers (their enable links go), the
    # changed configuration stays as .rpmsave, nothing else is left.
    r.sh("systemctl enable %s.timer %s-boot.timer" % (NAME, NAME))
    check(os.path.islink(r.path(WANTS)) and os.path.islink(boot_wants),
          "systemctl enable made no link %s or %s" % (WANTS, BOOT_WANTS))
    r.sh("rpm -e %s" % NAME)
    status, out = r.sh(query + " 2>&1", ok=None)
    check(status != 0 and "not installed" in out, "rpm still knows the package after the erase: " + out)
    check_state_dir(r, layout, False)
    check(r.read(layout.envfile + ".rpmsave") == admin, "the changed environment file was not saved as .rpmsave")
    written, deleted = r.changes()
    left = {p for p in written if not p.startswith("/var/lib/rpm/")}
    check(left == {layout.envfile + ".rpmsave"} and not deleted,
          "after rpm -e the root holds %s and lacks %s" % (sorted(left), sorted(deleted)))


def main():
    p = argparse.ArgumentParser()
    for opt in ("source-dir", "build-dir", "work-dir", "sbindir", "envfile", "logrotate", "unitdir", "mandir",
                "docdir"):
        p.add_argument("--" + opt, required=True)
    p.add_argument("check", choices=["layout", "units", "manpage", "puppet", "package", "deb", "rpm",
                                     "deb-debian11", "rpm-root"])
    a = p.parse_args()
    os.makedirs(a.work_dir, exist_ok=True)
    try:
        globals()["cmd_" + a.check.replace("-", "_")](a)
    except Failure as e:
        print("FAIL:", e, file=sys.stderr)
        return 1
    print("ok:", a.check)
    return 0


if __name__ == "__main__":
    sys.exit(main())
