#!/usr/bin/env python3
"""A Debian 11 root for the checks that need that release's own system.

The root is made with debootstrap (variant minbase, suite bullseye) from the
Debian archive that this machine's apt configuration names, and gets that
release's compiler, CMake and libraries from apt inside it. It lives outside
the source tree and is kept between runs:

  $KSU_DEBIAN11_ROOT   (default /var/cache/kestrum-system-update/debian11-root)

It counts as complete only when the marker written at the end of its making
exists and names the same packages; otherwise it is made again. A lock next
to it lets concurrent runs share it: making it takes the lock exclusively,
using it shared. Every mount lives in a private mount namespace of a child
process (unshare), so none reaches the real host, and the root itself is
mounted read only while it is used.

  root.py ensure                              make the root if needed, print its path
  root.py build --source DIR --build-dir DIR [-D VAR=VALUE]...
                                              configure (tests on) and build the
                                              sources in the root with its own
                                              cmake and g++ (-j2), into the build
                                              dir (a path of the real host)
  root.py unit-tests --source DIR --build-dir DIR
                                              the unit tests of that build (label
                                              unit), with ctest in the root
  root.py e2e --binary PROG --faketool TOOL [--api-host HOST] [-k PATTERN]
                                              the end-to-end cases for a Debian 11
                                              root (run_cases.py --base-root)

Exits 77 (a skip for ctest) when not run as root; any other failure is
non-zero. KSU_DEBIAN_MIRROR overrides the archive found in apt's sources.
"""

import argparse
import fcntl
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
RUN_CASES = os.path.join(SOURCE_DIR, "tests", "e2e", "run_cases.py")

DEFAULT_ROOT = "/var/cache/kestrum-system-update/debian11-root"
SUITE = "bullseye"
# What the build with tests on and its unit tests need (openssl and python3:
# the test certificates and the API simulator).
PACKAGES = sorted([
    "g++", "cmake", "ninja-build", "pkg-config", "libcurl4-openssl-dev", "libssl-dev", "nlohmann-json3-dev",
    "libgtest-dev", "libgmock-dev", "ca-certificates", "openssl", "python3",
])
MARKER = ".ksu-root-complete"
# Packages that some checks add to a complete root (ensure(extra=...)), with
# a marker of their own, so that the root stays complete for every check.
EXTRA_MARKER = ".ksu-root-extra"
# What the end-to-end cases of the root add: Debian 11's real GRUB tools
# (grub-mkconfig, grub-editenv: grub-common; grub-reboot, grub-set-default:
# grub2-common), which install no boot loader.
E2E_EXTRA = ("grub-common", "grub2-common")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SKIP = 77


class Failure(Exception):
    pass


def say(text):
    print("debian11-root: " + text, flush=True)


def root_dir():
    return os.path.abspath(os.environ.get("KSU_DEBIAN11_ROOT") or DEFAULT_ROOT)


# --- The Debian archive of this machine's apt configuration --------------------------

def _os_release(path="/etc/os-release"):
    fields = {}
    try:
        with open(path) as f:
            for line in f:
                m = re.match(r'([A-Z_]+)=(.*)', line.strip())
                if m:
                    fields[m.group(1)] = m.group(2).strip('"\'')
    except OSError:
        pass
    return fields


def _one_line_entries(path):
    """(URIs, suites) of the `deb` lines of a one-line-style sources file."""
    entries = []
    with open(path, errors="replace") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words or words[0] != "deb":
                continue
            words = words[1:]
            if words and words[0].startswith("["):  # [arch=amd64 signed-by=...]
                while words and not words[0].endswith("]"):
                    words = words[1:]
                words = words[1:]
            if len(words) >= 2:
                entries.append(([words[0]], [words[1]]))
    return entries


def _deb822_entries(path):
    """(URIs, suites) of the enabled `deb` stanzas of a deb822-style sources file."""
    entries = []
    with open(path, errors="replace") as f:
        text = f.read()
    for stanza in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1].isspace() and key:
                fields[key] += " " + line.strip()
                continue
            m = re.match(r"([A-Za-z0-9-]+):\s*(.*)", line)
            if m:
                key = m.group(1).lower()
                fields[key] = m.group(2)
        if "deb" in fields.get("types", "").split() and fields.get("enabled", "yes").lower() != "no":
            entries.append((fields.get("uris", "").split(), fields.get("suites", "").split()))
    return entries


def debian_mirror():
    """The Debian archive that this machine's apt takes its own release from."""
    if os.environ.get("KSU_DEBIAN_MIRROR"):
        return os.environ["KSU_DEBIAN_MIRROR"]
    release = _os_release()
    codename = release.get("VERSION_CODENAME")
    if release.get("ID") != "debian" or not codename:
        raise Failure("this machine is not Debian, so its apt sources name no Debian archive; "
                      "set KSU_DEBIAN_MIRROR to one")
    entries = []
    if os.path.isfile("/etc/apt/sources.list"):
        entries += _one_line_entries("/etc/apt/sources.list")
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        entries += _one_line_entries(path)
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        entries += _deb822_entries(path)
    for uris, suites in entries:
        if codename in suites:
            for uri in uris:
                if re.match(r"(https?|file):/", uri):
                    return uri
    raise Failure("no apt source of suite %s found in /etc/apt/sources.list{,.d}; "
                  "set KSU_DEBIAN_MIRROR to a Debian archive" % codename)


# --- Making the root ------------------------------------------------------------------

def _run(argv, log, what):
    t0 = time.monotonic()
    with open(log, "ab") as f:
        f.write(("\n$ %s\n" % " ".join(argv)).encode())
        f.flush()
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        with open(log, errors="replace") as f:
            tail = f.read().splitlines()[-30:]
        raise Failure("%s failed (status %d); the end of %s:\n  %s" %
                      (what, proc.returncode, log, "\n  ".join(tail)))
    return time.monotonic() - t0


# Run by `sh -c` in a new mount and PID namespace: the system directories
# the root's apt needs, then apt inside it.
IN_ROOT_APT = r'''
set -e
root=$1; shift
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
exec chroot "$root" /usr/bin/env -i PATH="%s" HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
  sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends "$@" && apt-get clean' sh "$@"
''' % PATH


def _remove(path):
    """Removes a tree that no mount may be below: a mount there (never one of
    ours, those die with their namespaces) would take the real host's files
    along."""
    real = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    below = [p for p in points if p == real or p.startswith(real + "/")]
    if below:
        raise Failure("%s is not removed: mounts below it (%s)" % (path, ", ".join(below[:5])))
    shutil.rmtree(path)


def make_root(root):
    if shutil.which("debootstrap") is None:
        raise Failure("debootstrap is not installed (scripts/bootstrap installs it)")
    mirror = debian_mirror()
    new = root + ".new"
    log = root + ".log"
    if os.path.lexists(new):
        _remove(new)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    with open(log, "w") as f:
        f.write("making %s\n" % root)
    say("making %s (debootstrap --variant=minbase %s from %s; log: %s)" % (root, SUITE, mirror, log))
    t_boot = _run(["unshare", "--mount", "--fork", "debootstrap", "--variant=minbase", SUITE, new, mirror],
                  log, "debootstrap")
    t_apt = _run(["unshare", "--mount", "--pid", "--fork", "--kill-child", "sh", "-c", IN_ROOT_APT, "sh", new]
                 + PACKAGES, log, "apt-get install in the root")
    for d in ("src", "build"):  # mount points for the sources and the build tree
        os.makedirs(os.path.join(new, d), exist_ok=True)
    with open(os.path.join(new, MARKER), "w") as f:
        json.dump({"suite": SUITE, "packages": PACKAGES, "made": int(time.time()),
                   "debootstrap_s": round(t_boot), "apt_s": round(t_apt)}, f)
    if os.path.lexists(root):
        _remove(root)
    os.rename(new, root)
    say("made in %.0f s (debootstrap %.0f s, build dependencies %.0f s)" % (t_boot + t_apt, t_boot, t_apt))


def complete(root):
    try:
        with open(os.path.join(root, MARKER)) as f:
            marker = json.load(f)
    except (OSError, ValueError):
        return False
    return marker.get("suite") == SUITE and marker.get("packages") == PACKAGES


def extras(root):
    """The packages added to the root after its making."""
    try:
        with open(os.path.join(root, EXTRA_MARKER)) as f:
            return set(json.load(f).get("packages", []))
    except (OSError, ValueError):
        return set()


def add_packages(root, packages):
    """Installs more of the release's packages into the complete root (from
    the archive, as its making did), and records them in EXTRA_MARKER."""
    log = root + ".log"
    say("adding %s to %s (log: %s)" % (" ".join(packages), root, log))
    t = _run(["unshare", "--mount", "--pid", "--fork", "--kill-child", "sh", "-c", IN_ROOT_APT, "sh", root]
             + list(packages), log, "apt-get install in the root")
    added = sorted(extras(root) | set(packages))  # read before the marker is rewritten
    with open(os.path.join(root, EXTRA_MARKER), "w") as f:
        json.dump({"packages": added, "apt_s": round(t)}, f)
    say("added in %.0f s" % t)


def ensure(extra=()):
    """Makes the root when it is missing or incomplete, and adds the
    packages of `extra` it lacks; gives the root and its lock file, held
    shared (while the caller uses the root)."""
    root = root_dir()
    os.makedirs(os.path.dirname(root), exist_ok=True)
    lock = open(root + ".lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if not complete(root):
        make_root(root)
    missing = sorted(set(extra) - extras(root))
    if missing:
        add_packages(root, missing)
    fcntl.flock(lock, fcntl.LOCK_SH)  # others may use it too, nobody remakes it meanwhile
    return root, lock


# --- Using the root -------------------------------------------------------------------

# Run by `sh -c` in new mount, PID and network namespaces: the root read
# only, the sources read only at /src, the build tree at /build, fresh /tmp
# and home, then the commands in the root with its own tools.
IN_ROOT_RUN = r'''
set -e
root=$1 src=$2 build=$3; shift 3
ip link set lo up
mount --bind "$root" "$root"
mount -o remount,bind,ro "$root"
mount --bind "$src" "$root/src"
mount -o remount,bind,ro "$root/src"
mount --bind "$build" "$root/build"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/root"
exec chroot "$root" /usr/bin/env -i PATH="%s" HOME=/root LANG=C.UTF-8 sh -c "$@"
''' % PATH


def in_root(root, source, build, script):
    os.makedirs(build, exist_ok=True)
    argv = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "sh", "-c", IN_ROOT_RUN, "sh",
            root, source, build, script]
    return subprocess.run(argv, stdin=subprocess.DEVNULL).returncode


def cmd_build(args):
    root, _lock = ensure()
    t0 = time.monotonic()
    status = in_root(root, os.path.abspath(args.source), os.path.abspath(args.build_dir),
                     "cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BUILD_TESTS=ON %s"
                     " && cmake --build /build -j%d" % (" ".join(shlex.quote("-D" + d) for d in args.define),
                                                          args.jobs))
    say("configure and build in the root: status %d, %.0f s" % (status, time.monotonic() - t0))
    return status


def cmd_unit_tests(args):
    root, _lock = ensure()
    build = os.path.abspath(args.build_dir)
    if not os.path.isfile(os.path.join(build, "CTestTestfile.cmake")):
        raise Failure("%s holds no build made in the root (root.py build first)" % build)
    t0 = time.monotonic()
    # The build tree's own sources: the one it was configured from.
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        m = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
    if not m or m.group(1) != "/src":
        raise Failure("%s was not configured in the root" % build)
    status = in_root(root, os.path.abspath(args.source), build,
                     "cd /build && ctest --output-on-failure --no-tests=error -j%d -L unit" % args.jobs)
    say("unit tests in the root: status %d, %.0f s" % (status, time.monotonic() - t0))
    return status


def cmd_e2e(args):
    root, _lock = ensure(extra=E2E_EXTRA)
    argv = [sys.executable, RUN_CASES, "--base-root", root, "--binary", args.binary, "--faketool", args.faketool,
            "--api-host", args.api_host, "--jobs", str(args.jobs)]
    if args.pattern:
        argv += ["-k", args.pattern]
    return subprocess.run(argv, stdin=subprocess.DEVNULL).returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    sub.add_parser("ensure")
    b = sub.add_parser("build")
    b.add_argument("--source", default=SOURCE_DIR)
    b.add_argument("--build-dir", required=True)
    b.add_argument("--jobs", type=int, default=2)
    b.add_argument("-D", dest="define", action="append", default=[], metavar="VAR=VALUE",
                   help="a cache setting for the configure in the root")
    u = sub.add_parser("unit-tests")
    u.add_argument("--source", default=SOURCE_DIR)
    u.add_argument("--build-dir", required=True)
    u.add_argument("--jobs", type=int, default=2)
    e = sub.add_parser("e2e")
    e.add_argument("--binary", required=True)
    e.add_argument("--faketool", required=True)
    e.add_argument("--api-host", default="api.kestrum.example")
    e.add_argument("--jobs", type=int, default=2)
    e.add_argument("-k", dest="pattern")
    args = ap.parse_args()

    if os.geteuid() != 0:
        say("skipped: needs root (debootstrap, chroot and mounts in new namespaces)")
        return SKIP
    try:
        if args.command == "ensure":
            root, _lock = ensure()
            print(root)
            return 0
        return {"build": cmd_build, "unit-tests": cmd_unit_tests, "e2e": cmd_e2e}[args.command](args)
    except Failure as ex:
        say(str(ex))
        return 1


if __name__ == "__main__":
    sys.exit(main())
