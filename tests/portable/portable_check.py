#!/usr/bin/env python3
"""Checks of the portable executable (ctest label portable).

  portable_check.py static --binary B --link-log L
      no program interpreter, no NEEDED entry (no dynamic section at all);
      none of glibc's NSS functions linked in, and glibc's linker warnings
      about functions that need its shared libraries name none but dlopen
      (referenced by libcrypto for modules named in a configuration file,
      which the program never loads);
  portable_check.py empty-root --binary B
      `-h` prints the usage in a root that holds nothing but the binary
      (no /etc, /lib, /dev or /proc), in new mount and PID namespaces.
"""

import argparse
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from hosts import USAGE  # noqa: E402  (the usage text, for the program at its sandbox path)
from sandbox import PROGRAM_PATH  # noqa: E402

# glibc's functions that go through NSS (and so would load its modules), by
# name or prefix; "_r" variants are covered by the prefixes.
NSS_FUNCTIONS = re.compile(
    r"^(getaddrinfo|getnameinfo|gethostbyname\w*|gethostbyaddr\w*|gethostent\w*|getpwnam\w*|getpwuid\w*|getpwent\w*|"
    r"getgrnam\w*|getgrgid\w*|getgrent\w*|getgrouplist|initgroups|getservbyname\w*|getservbyport\w*|getservent\w*|"
    r"getprotobyname\w*|getprotobynumber\w*|getnetbyname\w*|getspnam\w*|__nss_\w+|_nss_\w+)$")
STATIC_WARNING = re.compile(r"Using '(\w+)' in statically linked applications")
ALLOWED_WARNINGS = {"dlopen"}


def run(argv):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if proc.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(argv), proc.stdout))
    return proc.stdout


def check_static(binary, link_log):
    errors = []
    headers = run(["readelf", "-lW", binary])
    if re.search(r"^\s*INTERP\b", headers, re.M):
        errors.append("the binary has a program interpreter (PT_INTERP)")
    if "Elf file type is" not in headers:
        errors.append("readelf shows no program headers: %s" % headers[:200])
    dynamic = run(["readelf", "-dW", binary])
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
    if needed:
        errors.append("NEEDED entries: %s" % ", ".join(needed))
    symbols = run(["nm", binary])
    defined = [line.split()[-1] for line in symbols.splitlines() if line.strip()]
    if len(defined) < 1000:
        errors.append("nm lists only %d symbols: is the binary stripped?" % len(defined))
    nss = sorted({s for s in defined if NSS_FUNCTIONS.match(s)})
    if nss:
        errors.append("glibc's NSS functions are linked in: %s" % ", ".join(nss))
    if not any(s == "ares_getaddrinfo" for s in defined):
        errors.append("c-ares is not linked in (no ares_getaddrinfo)")
    with open(link_log, errors="replace") as f:
        warned = sorted(set(STATIC_WARNING.findall(f.read())))
    if sorted(set(warned) - ALLOWED_WARNINGS):
        errors.append("the linker warns that these need glibc's shared libraries at run time: %s"
                      % ", ".join(sorted(set(warned) - ALLOWED_WARNINGS)))
    return errors


def check_empty_root(binary):
    """Runs in new mount and PID namespaces (see main)."""
    libc = ctypes.CDLL(None, use_errno=True)
    root = tempfile.mkdtemp(prefix="ksu-empty-root-")
    try:
        if libc.mount(b"tmpfs", root.encode(), b"tmpfs", 0, b"size=64m,mode=755") != 0:
            return ["mount tmpfs: %s" % os.strerror(ctypes.get_errno())]
        shutil.copy(binary, os.path.join(root, "kestrum-system-update"))
        entries = os.listdir(root)
        if entries != ["kestrum-system-update"]:
            return ["the root holds more than the binary: %s" % entries]
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.dup2(out_w, 1)
                os.dup2(err_w, 2)
                os.chroot(root)
                os.chdir("/")
                os.execve("/kestrum-system-update", ["/kestrum-system-update", "-h"], {})
            finally:
                os._exit(127)
        os.close(out_w)
        os.close(err_w)
        out = os.read(out_r, 1 << 16).decode(errors="replace")
        err = os.read(err_r, 1 << 16).decode(errors="replace")
        _, status = os.waitpid(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        errors = []
        if code != 0:
            errors.append("exit status %d in the empty root; standard error: %r" % (code, err))
        if err != USAGE.replace(PROGRAM_PATH, "/kestrum-system-update"):
            errors.append("standard error is not the usage text: %r" % err)
        if out:
            errors.append("standard output is not empty: %r" % out)
        return errors
    finally:
        libc.umount2(root.encode(), 2)  # MNT_DETACH
        os.rmdir(root)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("check", choices=["static", "empty-root", "empty-root-inside"])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--link-log")
    args = ap.parse_args()
    binary = os.path.realpath(args.binary)
    if args.check == "static":
        errors = check_static(binary, args.link_log)
    elif args.check == "empty-root":
        if os.geteuid() != 0:
            print("portable_check: empty-root needs root (mount and chroot)")
            return 2
        return subprocess.call(["unshare", "--mount", "--pid", "--fork", "--propagation", "private",
                                sys.executable, os.path.abspath(__file__), "empty-root-inside",
                                "--binary", binary], timeout=120)
    else:
        errors = check_empty_root(binary)
    for e in errors:
        print("FAIL " + e)
    print("%s portable %s" % ("ok  " if not errors else "FAIL", args.check))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
