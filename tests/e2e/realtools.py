"""Whole runs with the real package managers of the build machine.

The sandboxed host of these cases has the build machine's own apt-get,
dpkg, zypper, dnf (as yum) and rpm, with their databases inside the
sandbox, and a local repository made here with dpkg-deb and
dpkg-scanpackages or rpmbuild and createrepo_c: no network. Only the agent,
`uname` and the reboot stay simulated. Each case installs the host's
starting packages with the real tools, runs the program, and then reads the
package database, /boot and the configuration files back.
"""

import hashlib
import os
import shutil
import subprocess
import textwrap
import threading

from expect import CLOSE_REQ, collector, full, up_to_update, with_refresh_failed
from hosts import (ARCHIVES_LOCK, CLEANUP, DEBIAN, DISTRIBUTION_REBOOT, DPKG_LOCKS, ENABLE, HOLDING, LISTS_LOCK,
                   NEWER, NO_FALLBACK, NO_INITRAMFS, NOOP, NOT_ACTIVE, P, PYTHON, REBOOT, REDHAT, RPMDB_LOCK, START, STATUS, SUSE,
                   busy, debian, holds_output, lock_holder, patch_state, pid_file_holder, redhat, run_lock_holder, sles,
                   window_closed, window_open)
from sandbox import CATALOG_LOCK, CGROUP_DIR, SIM_DIR, rule

CASES = []
case = collector(CASES)

GROUP = "real"
KILL_POINT = SIM_DIR + "/kill-point"
REPO = "/srv/repo"
CONF = "/etc/acme-agent.conf"

# The configuration file as the packages ship it and as an administrator changed it.
CONF_V1 = "# acme agent\nport = 8080\n"
CONF_V2 = "# acme agent\nport = 8080\ntimeout = 30\n"
CONF_ADMIN = "# acme agent, tuned for this host\nport = 9090\n"

DEB_KERNEL_OLD, DEB_KERNEL_NEW = "6.1.0-18-amd64", "6.1.0-20-amd64"
SUSE_KERNEL_OLD, SUSE_KERNEL_NEW = "5.14.21-150500.55.39", "5.14.21-150500.55.44"
RH_KERNEL_OLD, RH_KERNEL_NEW = "4.18.0-513.5.1.el8_9", "4.18.0-513.11.1.el8_9"


def _run(argv, **kw):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, **kw)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (status %d): %s%s" % (" ".join(argv), proc.returncode, proc.stdout,
                                                          proc.stderr))
    return proc.stdout


class _Once:
    """Builds a repository once per suite, in the sandbox's scratch directory."""

    def __init__(self, build):
        self.build = build
        self.lock = threading.Lock()
        self.paths = {}

    def __call__(self, base):
        with self.lock:
            if base not in self.paths:
                d = os.path.join(base, "repo-" + self.build.__name__.strip("_"))
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
                self.build(d)
                self.paths[base] = d
            return self.paths[base]


# --- Debian packages ------------------------------------------------------------------

def _deb(out, name, version, files=None, depends=None, conffiles=(), postinst=None, breaks=None):
    tree = os.path.join(out, "tree-%s-%s" % (name, version))
    os.makedirs(os.path.join(tree, "DEBIAN"))
    control = ["Package: " + name, "Version: " + version, "Architecture: all",
               "Maintainer: Kestrum test packages <packages@acme.example>",
               "Description: test package " + name]
    if depends:
        control.insert(3, "Depends: " + depends)
    if breaks:
        control.insert(3, "Breaks: " + breaks)
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("\n".join(control) + "\n")
    if conffiles:
        with open(os.path.join(tree, "DEBIAN", "conffiles"), "w") as f:
            f.write("".join(c + "\n" for c in conffiles))
    if postinst:
        path = os.path.join(tree, "DEBIAN", "postinst")
        with open(path, "w") as f:
            f.write(postinst)
        os.chmod(path, 0o755)
    for path, content in (files or {}).items():
        full_path = os.path.join(tree, path.lstrip("/"))
        os.makedirs(os.path.dirname(full_path), exist_ok=True)
        with open(full_path, "w") as f:
            f.write(content)
    _run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", tree,
          os.path.join(out, "%s_%s_all.deb" % (name, version))])
    shutil.rmtree(tree)


# A package script that starts its daemon the old way: in the background,
# its standard output and error not redirected, so that the daemon holds the
# stream of whatever ran the script. With `fails`, it fails instead while
# that file exists.
LEFTOVER = ["sleep", "3600"]
LEFTOVER_START = " ".join(LEFTOVER) + " &"


def leftover_script(name, fails=None):
    check = "if [ -e %s ]; then echo '%s: cannot start' >&2; exit 1; fi\n" % (fails, name) if fails else ""
    return "#!/bin/sh\n" + check + LEFTOVER_START + "\nexit 0\n"


RESTART_FAILS = "/etc/acme-restart.fails"


def _debian_repo(d):
    """installed/: what the host starts with; updates/: a flat repository."""
    installed, updates = os.path.join(d, "installed"), os.path.join(d, "updates")
    os.makedirs(installed)
    os.makedirs(updates)
    # What the program's CA package query looks for.
    for name in ("ca-certificates", "openssl"):
        _deb(installed, name, "1.0")
    image = lambda abi: {"/boot/vmlinuz-" + abi: "kernel %s\n" % abi}
    _deb(installed, "linux-image-" + DEB_KERNEL_OLD, "6.1.76-1", image(DEB_KERNEL_OLD))
    _deb(installed, "linux-image-amd64", "6.1.76-1", depends="linux-image-" + DEB_KERNEL_OLD)
    _deb(updates, "linux-image-" + DEB_KERNEL_NEW, "6.1.85-1", image(DEB_KERNEL_NEW))
    _deb(updates, "linux-image-amd64", "6.1.85-1", depends="linux-image-" + DEB_KERNEL_NEW)
    _deb(installed, "acme-agent", "1.0", {CONF: CONF_V1}, conffiles=[CONF])
    _deb(updates, "acme-agent", "2.0", {CONF: CONF_V2}, conffiles=[CONF])
    _deb(installed, "acme-broken", "1.0")
    _deb(updates, "acme-broken", "2.0", postinst="#!/bin/sh\necho 'acme-broken: cannot migrate its state' >&2\nexit 1\n")
    # A new version that cannot be installed without removing another package.
    _deb(installed, "acme-legacy", "1.0")
    _deb(installed, "acme-tool", "1.0")
    _deb(updates, "acme-tool", "2.0", breaks="acme-legacy")
    # A new core library, after which the distribution asks for a reboot (as
    # Ubuntu's libc6 and dbus do through update-notifier's hook).
    _deb(installed, "acme-core", "1.0")
    _deb(updates, "acme-core", "2.0", postinst="#!/bin/sh\necho '*** System restart required ***' > "
                                               "/run/reboot-required\necho acme-core >> /run/reboot-required.pkgs\n")
    # A daemon whose new postinst stops once, when /etc/acme-daemon.block is
    # there: it says so (the kill point of a case) and waits to be killed.
    _deb(installed, "acme-daemon", "1.0")
    _deb(updates, "acme-daemon", "2.0", postinst=(
        "#!/bin/sh\nif [ \"$1\" = configure ] && [ -e /etc/acme-daemon.block ]; then\n"
        "  rm /etc/acme-daemon.block; touch %s; sleep 120\nfi\nexit 0\n" % KILL_POINT))
    # Daemons that their maintainer scripts restart the old way
    # (leftover_script): acme-restart, only here, which a case leaves
    # half-configured; acme-service's new version.
    _deb(installed, "acme-restart", "1.0", postinst=leftover_script("acme-restart", RESTART_FAILS))
    _deb(installed, "acme-service", "1.0")
    _deb(updates, "acme-service", "2.0", postinst=leftover_script("acme-service"))
    # An update that apt's phasing defers on every host (0%).
    _deb(installed, "acme-phased", "1.0")
    _deb(updates, "acme-phased", "2.0")
    packages = _run(["dpkg-scanpackages", "--multiversion", "."], cwd=updates)
    packages = "\n\n".join(stanza + "\nPhased-Update-Percentage: 0" if stanza.startswith("Package: acme-phased\n")
                           and "\nVersion: 2.0\n" in stanza else stanza
                           for stanza in packages.rstrip("\n").split("\n\n")) + "\n"
    with open(os.path.join(updates, "Packages"), "w") as f:
        f.write(packages)
    data = packages.encode()
    with open(os.path.join(updates, "Release"), "w") as f:
        f.write("Origin: acme\nLabel: acme\nSuite: stable\nCodename: stable\nArchitectures: all amd64\n"
                "Date: Wed, 16 Dec 2026 00:00:00 UTC\nSHA256:\n %s %d Packages\n" %
                (hashlib.sha256(data).hexdigest(), len(data)))


debian_repo = _Once(_debian_repo)


def _status_lines(text):
    """{package: (status, version)} from `dpkg-query -W -f '${db:Status-Abbrev}|${Package}|${Version}\\n'`."""
    found = {}
    for line in text.splitlines():
        parts = line.split("|")
        if len(parts) == 3:
            found[parts[1]] = (parts[0].strip(), parts[2])
    return found


DPKG_STATE = ["dpkg-query", "-W", "-f", "${db:Status-Abbrev}|${Package}|${Version}\n"]
SHOW_FILES = ["sh", "-c", 'ls -1 /boot; for f in %s*; do echo "== $f"; cat "$f"; done' % CONF]


def real_debian(installed, admin_conf=None):
    """A Debian 11 host with the real apt and dpkg that starts with the packages
    `installed` (names in the repository's installed/ folder)."""
    h = debian()
    for tool in ("apt-get", "apt", "dpkg", "dpkg-query"):
        h.remove_tool(tool)
    h.real_tools = True
    h.kernels = []
    h.binds[REPO] = debian_repo
    h.files.update({
        "/etc/apt/sources.list": "deb [trusted=yes] file:%s/updates ./\n" % REPO,
        # No _apt user here: apt fetches from the local repository as root.
        "/etc/apt/apt.conf.d/50sandbox": 'APT::Sandbox::User "root";\n',
    })
    debs = ["%s/installed/%s" % (REPO, n) for n in ["ca-certificates_1.0_all.deb", "openssl_1.0_all.deb"] + installed]
    h.setup = [["sh", "-c", "mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates /var/lib/dpkg/triggers "
                            "/var/lib/apt/lists/partial /var/cache/apt/archives/partial /var/log/apt && "
                            "touch /var/lib/dpkg/status"],
               ["dpkg", "-i"] + debs]
    if admin_conf is not None:
        h.setup.append(["sh", "-c", 'printf "%%s" "$0" > %s' % CONF, admin_conf])
    h.after = [DPKG_STATE, SHOW_FILES]
    h.timeout = 120
    return h


def running(h, kernel, newer=None):
    """The host runs `kernel`; the upgrade is expected to install `newer`."""
    h.running, h.newer = kernel, newer
    h.tools["uname"] = [rule("uname", argv=["-r"], out=kernel + "\n")]


def simulated_only(h, calls):
    """The commands of `calls` that the sandbox records: the simulated tools'."""
    return [c for c in calls if c[0] in h.tools]


def expect_full(h, kernel_before=None):
    """A run that goes all the way on `h`, whose /boot holds `kernel_before`
    when the run starts (installed by the set-up, not by the sandbox)."""
    if kernel_before:
        h.kernels = [kernel_before]
    e = full(h)
    h.kernels = []
    e["calls"] = simulated_only(h, e["calls"])
    e["stdout"] = None
    return e


def files_after(r):
    """{path: content} of the configuration files after the run, and /boot's names."""
    text = r.after[1] if len(r.after) > 1 else ""
    head, _, rest = text.partition("== ")
    files, boot = {}, head.split()
    for chunk in ("== " + rest).split("== ")[1:]:
        path, _, content = chunk.partition("\n")
        files[path] = content
    return boot, files


def check_packages(want):
    """The package database after the run holds `want` ({name: (status, version)})."""
    def check(r, c):
        got = _status_lines(r.after[0] if r.after else "")
        return ["package %s is %r after the run, not %r" % (n, got.get(n), v)
                for n, v in sorted(want.items()) if got.get(n) != v]
    return check


def check_files(boot=None, conf=None):
    """/boot holds `boot` (names) and the configuration files are `conf` ({path: content})."""
    def check(r, c):
        got_boot, got_conf = files_after(r)
        errors = []
        if boot is not None and sorted(got_boot) != sorted(boot):
            errors.append("/boot holds %r, not %r" % (sorted(got_boot), sorted(boot)))
        if conf is not None and got_conf != conf:
            errors.append("configuration files after the run:\n   want %r\n   got  %r" % (conf, got_conf))
        return errors
    return check


def check_stdout(*texts):
    def check(r, c):
        return ["standard output lacks %r" % t for t in texts if t not in r.stdout]
    return check


# A kernel of a new ABI: the metapackage's update depends on a new package.
h = real_debian(["linux-image-%s_6.1.76-1_all.deb" % DEB_KERNEL_OLD, "linux-image-amd64_6.1.76-1_all.deb"])
running(h, DEB_KERNEL_OLD, newer=DEB_KERNEL_NEW)
case(GROUP, "debian: a kernel of a new ABI is installed and booted into", h,
     expect_full(h, DEB_KERNEL_OLD),
     checks=[check_packages({"linux-image-amd64": ("ii", "6.1.85-1"),
                             "linux-image-" + DEB_KERNEL_NEW: ("ii", "6.1.85-1"),
                             "linux-image-" + DEB_KERNEL_OLD: ("ii", "6.1.76-1")}),
             check_files(boot=["vmlinuz-" + DEB_KERNEL_OLD, "vmlinuz-" + DEB_KERNEL_NEW]),
             check_stdout("The following NEW packages will be installed:\n  linux-image-" + DEB_KERNEL_NEW)])

# A configuration file that the administrator changed: kept, the new one beside it.
h = real_debian(["acme-agent_1.0_all.deb"], admin_conf=CONF_ADMIN)
case(GROUP, "debian: a changed configuration file is kept, the new one is written as .dpkg-dist", h,
     expect_full(h),
     checks=[check_packages({"acme-agent": ("ii", "2.0")}),
             check_files(boot=[], conf={CONF: CONF_ADMIN, CONF + ".dpkg-dist": CONF_V2})])

# An unchanged configuration file is replaced without a prompt.
h = real_debian(["acme-agent_1.0_all.deb"])
case(GROUP, "debian: an unchanged configuration file is replaced", h, expect_full(h),
     checks=[check_packages({"acme-agent": ("ii", "2.0")}), check_files(boot=[], conf={CONF: CONF_V2})])

# A maintainer script that fails: apt-get fails, the run stops through the clean-up.
h = real_debian(["acme-broken_1.0_all.deb"])
log, calls = up_to_update(h)
case(GROUP, "debian: a failing maintainer script stops the run through the clean-up", h,
     exit=0, log=log + [DEBIAN.fail] + CLEANUP, calls=simulated_only(h, calls + [ENABLE]),
     requests=[STATUS], agent_disabled=False,
     checks=[check_packages({"acme-broken": ("iF", "2.0")}),
             check_stdout("acme-broken: cannot migrate its state",
                          "dpkg: error processing package acme-broken (--configure):")])


# --- RPM packages -----------------------------------------------------------------------

def _rpm(topdir, name, version, release, files=None, config=(), provides=(), scripts=None):
    """Builds an rpm from a recipe made here; `scripts`: {scriptlet section
    ("post", "posttrans"): shell text without a %}."""
    recipe = ["Name: " + name, "Version: " + version, "Release: " + release, "Summary: test package " + name,
              "License: MIT", "BuildArch: noarch"] + ["Provides: " + p for p in provides]
    recipe += ["%description", "test package " + name, "%install"]
    body = dict(files or {})
    for path, content in sorted(body.items()):
        recipe += ["mkdir -p %%{buildroot}%s" % os.path.dirname(path),
                   "printf '%%s' '%s' > %%{buildroot}%s" % (content.replace("'", ""), path)]
    for section, text in sorted((scripts or {}).items()):
        recipe += ["%" + section, text]
    recipe += ["%files"] + [("%%config(noreplace) %s" if p in config else "%s") % p for p in sorted(body)]
    os.makedirs(topdir, exist_ok=True)
    path = os.path.join(topdir, "%s-%s-%s.spec" % (name, version, release))
    with open(path, "w") as f:
        f.write("\n".join(recipe).replace("%%", "%") + "\n")
    _run(["rpmbuild", "-bb", "--define", "_topdir " + topdir, path], env=dict(os.environ, HOME=topdir))


# A kernel package's initramfs is written after the package is in place, by
# a generator (dracut) that its scriptlet starts: here the hook a case puts
# at INITRAMFS_HOOK, given the kernel's version. A failing hook does not
# fail the transaction, as with the distributions' kernels.
INITRAMFS_HOOK = "/etc/kernel/postinst.d/initramfs"


def _rpm_repo(d, kernel_name, old, new, kernel_file, provides, ca_names, extra=(), updated=()):
    """installed/: what the host starts with; updates/: an rpm-md repository.
    `old` and `new` are the kernel's (version, release); `extra`: (name,
    scripts) of more packages that only the repository has; `updated`: (name,
    scripts) of packages at 1.0 without scriptlets, whose 2.0 in the
    repository has these scriptlets."""
    installed, updates = os.path.join(d, "installed"), os.path.join(d, "updates")
    top = os.path.join(d, "top")

    def kernel(version, release):
        image = kernel_file(version, release)
        hook = "if [ -x {0} ]; then {0} {1}; fi".format(INITRAMFS_HOOK, os.path.basename(image)[len("vmlinuz-"):])
        _rpm(top, kernel_name, version, release, files={image: "kernel %s-%s\n" % (version, release)},
             provides=provides, scripts={"posttrans": hook})

    for name in ca_names:
        _rpm(top, name, "1.0", "1")
    # The scriptlets' interpreter, which the package managers look for in the database.
    _rpm(top, "bash", "1.0", "1", provides=["/bin/sh"])
    kernel(*old)
    _rpm(top, "acme-agent", "1.0", "1", files={CONF: CONF_V1}, config=[CONF])
    for name, _ in updated:
        _rpm(top, name, "1.0", "1")
    built_old = set(os.listdir(os.path.join(top, "RPMS", "noarch")))
    kernel(*new)
    _rpm(top, "acme-agent", "2.0", "1", files={CONF: CONF_V2}, config=[CONF])
    for name, scripts in extra:
        _rpm(top, name, "1.0", "1", scripts=scripts)
    for name, scripts in updated:
        _rpm(top, name, "2.0", "1", scripts=scripts)
    os.makedirs(installed)
    os.makedirs(updates)
    for name in os.listdir(os.path.join(top, "RPMS", "noarch")):
        shutil.move(os.path.join(top, "RPMS", "noarch", name),
                    os.path.join(installed if name in built_old else updates, name))
    shutil.rmtree(top)
    _run(["createrepo_c", "--quiet", updates])


SUSE_CA = SUSE.ca_query[2:]
REDHAT_CA = REDHAT.ca_query[2:]

# (version, release) of the kernel packages, and the image each installs.
SUSE_KERNEL = "kernel-default", ("5.14.21", "150500.55.39.1"), ("5.14.21", "150500.55.44.1")
REDHAT_KERNEL = "kernel-core", ("4.18.0", "513.5.1.el8_9"), ("4.18.0", "513.11.1.el8_9")


def suse_image(version, release):
    return "/boot/vmlinuz-%s-%s-default" % (version, release.rsplit(".", 1)[0])


def redhat_image(version, release):
    return "/boot/vmlinuz-%s-%s.x86_64" % (version, release)


# A package whose installation takes a while: its scriptlet marks the moment
# its zypper holds the lock in the middle of the commit, then sleeps.
ZYPPER_BUSY = "/run/zypper-busy"
SLOW_SECONDS = 15


def _suse_repo(d):
    # A multiversion package: zypper installs a new kernel beside the running one.
    # acme-script 2.0's shell %post fails (zypper reports a failed lua scriptlet with status 0).
    _rpm_repo(d, SUSE_KERNEL[0], SUSE_KERNEL[1], SUSE_KERNEL[2], suse_image, ["multiversion(kernel)"], SUSE_CA,
              extra=[("acme-slow", {"post": "touch %s; sleep %d" % (ZYPPER_BUSY, SLOW_SECONDS)})],
              updated=[("acme-script", {"post": "echo 'acme-script: cannot migrate its state' >&2; exit 1"}),
                       ("acme-service", {"post": LEFTOVER_START})])


# acme-breaker 2.0's scriptlet adds a line without "=" to dnf's configuration.
BREAK_DNF_CONF = "echo acme-breaker >> /etc/dnf/dnf.conf"


def _redhat_repo(d):
    # An install-only package for dnf: a new kernel is installed beside the others.
    _rpm_repo(d, REDHAT_KERNEL[0], REDHAT_KERNEL[1], REDHAT_KERNEL[2], redhat_image, ["installonlypkg(kernel)"],
              REDHAT_CA, updated=[("acme-breaker", {"post": BREAK_DNF_CONF}),
                                  ("acme-service", {"post": LEFTOVER_START})])


suse_repo = _Once(_suse_repo)
redhat_repo = _Once(_redhat_repo)

RPM_STATE = ["rpm", "-qa", "--qf", "%{NAME}|%{VERSION}-%{RELEASE}\n"]


def real_rpm(h, repo, ca_names, installed, admin_conf=None):
    """`h` with the real rpm and its family's package manager, starting with the
    packages named `installed`."""
    h.real_tools = True
    h.kernels = []
    h.binds[REPO] = repo
    # Debian's rpm keeps its database in the user's home unless told; the
    # package managers look in /var/lib/rpm.
    h.files["/etc/rpm/macros"] = "%_dbpath /var/lib/rpm\n"
    h.setup = [["sh", "-c", 'cd %s/installed && exec rpm -i --nodeps $(for p in "$@"; do ls "$p"-[0-9]*.rpm; done)'
                % REPO, "rpm", "bash"] + list(ca_names) + list(installed)]
    if admin_conf is not None:
        h.setup.append(["sh", "-c", 'printf "%%s" "$0" > %s' % CONF, admin_conf])
    h.after = [RPM_STATE, SHOW_FILES]
    h.timeout = 120
    return h


def check_rpms(want):
    """rpm's database after the run: {name: versions}."""
    def check(r, c):
        got = {}
        for line in (r.after[0] if r.after else "").splitlines():
            name, _, version = line.partition("|")
            got.setdefault(name, []).append(version)
        return ["package %s is installed as %r after the run, not %r" % (n, sorted(got.get(n, [])), sorted(v))
                for n, v in sorted(want.items()) if sorted(got.get(n, [])) != sorted(v)]
    return check


def real_sles(installed, admin_conf=None):
    h = sles("15.5")
    for tool in ("zypper", "rpm"):
        h.remove_tool(tool)
    h.files.update({
        "/etc/zypp/zypp.conf": "[main]\nmultiversion = provides:multiversion(kernel)\n",
        "/etc/zypp/repos.d/updates.repo": "[updates]\nname=updates\nenabled=1\nautorefresh=1\n"
                                          "baseurl=dir:%s/updates\ntype=rpm-md\ngpgcheck=0\n" % REPO,
    })
    return real_rpm(h, suse_repo, SUSE_CA, installed, admin_conf)


def real_redhat(installed, admin_conf=None):
    h = redhat("8.9")
    for tool in ("yum", "rpm"):
        h.remove_tool(tool)
    h.links["/usr/bin/yum"] = "dnf"  # yum is dnf on RHEL 8 and 9
    h.files.update({
        "/etc/dnf/dnf.conf": "[main]\ngpgcheck=0\ninstallonly_limit=3\n",
        "/etc/dnf/vars/releasever": "8\n",
        "/etc/yum.repos.d/updates.repo": "[updates]\nname=updates\nbaseurl=file://%s/updates\n"
                                         "enabled=1\ngpgcheck=0\n" % REPO,
    })
    return real_rpm(h, redhat_repo, REDHAT_CA, installed, admin_conf)


for label, make, (kernel, old, new), image in (("suse", real_sles, SUSE_KERNEL, suse_image),
                                                ("redhat", real_redhat, REDHAT_KERNEL, redhat_image)):
    old_image, new_image = os.path.basename(image(*old)), os.path.basename(image(*new))
    h = make([kernel])
    running(h, old_image[len("vmlinuz-"):], newer=new_image[len("vmlinuz-"):])
    case(GROUP, "%s: a new kernel is installed beside the running one and booted into" % label, h,
         expect_full(h, h.running),
         checks=[check_rpms({kernel: ["%s-%s" % old, "%s-%s" % new]}), check_files(boot=[old_image, new_image])])
    h = make(["acme-agent"], admin_conf=CONF_ADMIN)
    case(GROUP, "%s: a changed configuration file is kept, the new one is written as .rpmnew" % label, h,
         expect_full(h),
         checks=[check_rpms({"acme-agent": ["2.0-1"]}),
                 check_files(boot=[], conf={CONF: CONF_ADMIN, CONF + ".rpmnew": CONF_V2})])


# --- Another package manager holds the lock ----------------------------------------------
#
# The run waits while another process holds one of its family's locks; the
# holders here hold them from before the run's start for HOLD_SECONDS (about
# as long as an unattended upgrade's or dnf-automatic's transaction), so
# these cases are the group's slowest and run first, beside each other.

HOLD_SECONDS = 45
# A shorter hold, for the archives' lock.
SHORT_HOLD = 12


def check_metrics(*lines):
    """The metrics file after the run holds each of `lines`."""
    def check(r, c):
        return ["the metrics file lacks %r: %r" % (l, r.metrics) for l in lines if l not in (r.metrics or "")]
    return check


def waited(h, holder, e=None):
    """What a run on `h` that waits for `holder` (its command name) and then
    goes all the way shows: the busy line after the family's start line."""
    e = e or expect_full(h)
    e["log"].insert(e["log"].index(h.family.start) + 1, busy(holder))
    return e


# apt-daily's refresh holds the package lists' lock; the new version is only
# in a repository that the lists do not know yet (none was ever fetched here).
h = real_debian(["acme-agent_1.0_all.deb"])
h.background = [lock_holder(HOLD_SECONDS, LISTS_LOCK)]
h.metrics = ""
case(GROUP, "debian: the package lists' lock held by another refresh is waited for, the refresh succeeds", h,
     waited(h, "python3"), min_duration=HOLD_SECONDS - 5,
     checks=[check_packages({"acme-agent": ("ii", "2.0")}), check_files(boot=[], conf={CONF: CONF_V2}),
             check_metrics("kestrum_system_update_last_refresh_failed 0",
                           "kestrum_system_update_last_upgrade_warning 0")])

# An open file description lock on dpkg's frontend lock: fcntl names no
# holder; the wait says which kind of lock it is.
h = real_debian(["acme-agent_1.0_all.deb"])
h.background = [lock_holder(SHORT_HOLD, DPKG_LOCKS[0], ofd=True)]
e = expect_full(h)
e["log"].insert(e["log"].index(h.family.start) + 1,
                "Package manager is busy (an open file description lock), waiting up to 600 seconds")
case(GROUP, "debian: an open file description lock on dpkg's frontend lock is waited for and named so", h, e,
     min_duration=SHORT_HOLD - 3, checks=[check_packages({"acme-agent": ("ii", "2.0")})])

# apt downloading into the archives: its lock is waited for as well.
h = real_debian(["acme-agent_1.0_all.deb"])
h.background = [lock_holder(SHORT_HOLD, ARCHIVES_LOCK)]
case(GROUP, "debian: the archives' lock held by another process is waited for, the upgrade completes", h,
     waited(h, "python3"), min_duration=SHORT_HOLD - 3,
     checks=[check_packages({"acme-agent": ("ii", "2.0")}), check_files(boot=[], conf={CONF: CONF_V2})])


def interrupted_dpkg(h, deb):
    """Leaves dpkg as one killed half-way through installing `deb` leaves it:
    the new version unpacked, its status change in dpkg's journal and not
    yet merged into the database, which still has the old version."""
    h.setup += [["sh", "-c", 'cp /var/lib/dpkg/status /root/status.before && dpkg --unpack "$0" && '
                             'dpkg-query -s "$1" > /var/lib/dpkg/updates/0000 && '
                             'cp /root/status.before /var/lib/dpkg/status',
                 "%s/updates/%s" % (REPO, deb), deb.split("_")[0]]]


h = real_debian(["acme-agent_1.0_all.deb"])
interrupted_dpkg(h, "acme-agent_2.0_all.deb")
case(GROUP, "debian: an interrupted dpkg is repaired first, the upgrade completes", h, expect_full(h),
     checks=[check_packages({"acme-agent": ("ii", "2.0")}), check_files(boot=[], conf={CONF: CONF_V2}),
             check_stdout("Setting up acme-agent (2.0) ...")])

# dpkg never waits for its own locks: the repair comes after the run's wait.
h = real_debian(["acme-agent_1.0_all.deb"])
interrupted_dpkg(h, "acme-agent_2.0_all.deb")
h.background = [lock_holder(HOLD_SECONDS, *DPKG_LOCKS)]
case(GROUP, "debian: an interrupted dpkg and dpkg's locks held: the run waits, repairs and upgrades", h,
     waited(h, "python3"), min_duration=HOLD_SECONDS - 5,
     checks=[check_packages({"acme-agent": ("ii", "2.0")}), check_files(boot=[], conf={CONF: CONF_V2}),
             check_stdout("Setting up acme-agent (2.0) ...")])

h = real_sles(["acme-agent"])
h.background = [(["zypper", "--non-interactive", "install", "acme-slow"], ZYPPER_BUSY)]
case(GROUP, "suse: another zypper's lock is waited for, the upgrade completes", h, expect_full(h),
     min_duration=SLOW_SECONDS - 5,
     checks=[check_rpms({"acme-agent": ["2.0-1"], "acme-slow": ["1.0-1"]}),
             check_files(boot=[], conf={CONF: CONF_V2})])

# Another dnf's transaction: its pid in dnf's package-database lock. With
# exit_on_lock dnf would end at once; the run waits for it first.
h = real_redhat(["acme-agent"])
h.background = [pid_file_holder(HOLD_SECONDS, RPMDB_LOCK)]
case(GROUP, "redhat: a live holder of dnf's package-database lock is waited for, the upgrade completes", h,
     waited(h, "python3"), min_duration=HOLD_SECONDS - 5,
     checks=[check_rpms({"acme-agent": ["2.0-1"]}), check_files(boot=[], conf={CONF: CONF_V2})])


# --- zypper's "done, but" exit statuses ------------------------------------------------------

# A second repository that cannot be refreshed: zypper skips it, installs the
# updates of the other (a new kernel among them) and ends 106.
kernel, old, new = SUSE_KERNEL
old_image, new_image = os.path.basename(suse_image(*old)), os.path.basename(suse_image(*new))
# zypper's list of updates fails on the skipped repository too (106): the count
# would miss its updates, so it is unknown.
h = real_sles([kernel, "acme-agent"])
h.patch_state = patch_state(pending="unknown")
h.files["/etc/zypp/repos.d/mirror.repo"] = ("[mirror]\nname=mirror\nenabled=1\nautorefresh=1\n"
                                            "baseurl=dir:/srv/no-such-mirror\ntype=rpm-md\ngpgcheck=0\n")
h.metrics = ""
running(h, old_image[len("vmlinuz-"):], newer=new_image[len("vmlinuz-"):])
e = with_refresh_failed(expect_full(h, h.running), h, "zypper exited with status 4")
e["log"].insert(e["log"].index(SUSE.start) + 2, "suse update completed, but some repositories were skipped")
case(GROUP, "suse: a repository that cannot be refreshed is skipped (106), the run goes on to the reboot", h, e,
     checks=[check_rpms({kernel: ["%s-%s" % old, "%s-%s" % new], "acme-agent": ["2.0-1"]}),
             check_files(boot=[old_image, new_image]),
             check_metrics("kestrum_system_update_last_upgrade_warning 1",
                           "kestrum_system_update_last_refresh_failed 1",
                           'kestrum_system_update_last_run_outcome{outcome="updated_reboot_started"} 1')])

# A new version whose shell %post fails: installed all the same, zypper ends 107.
h = real_sles(["acme-script"])
h.metrics = ""
e = expect_full(h)
e["log"].insert(e["log"].index(SUSE.start) + 1, "suse update completed, but a package script failed")
case(GROUP, "suse: a package script that fails (107) leaves the update done, the run goes on", h, e,
     checks=[check_rpms({"acme-script": ["2.0-1"]}), check_stdout("acme-script: cannot migrate its state"),
             check_metrics("kestrum_system_update_last_upgrade_warning 1",
                           'kestrum_system_update_last_run_outcome{outcome="updated"} 1')])


# --- A newer kernel that cannot boot --------------------------------------------------------

def initramfs_hook(writes):
    """The generator's hook: writes the kernel's initramfs, or fails as dracut
    does on a full /boot."""
    if writes:
        return '#!/bin/sh\necho "initramfs $1" > /boot/initramfs-$1.img\n'
    return '#!/bin/sh\necho "dracut: cannot write /boot/initramfs-$1.img: No space left on device" >&2\nexit 1\n'


kernel, old, new = REDHAT_KERNEL
old_image, new_image = os.path.basename(redhat_image(*old)), os.path.basename(redhat_image(*new))
old_version, new_version = old_image[len("vmlinuz-"):], new_image[len("vmlinuz-"):]
for writes in (False, True):
    h = real_redhat([kernel])
    running(h, old_version, newer=new_version)
    h.boot_files["initramfs-%s.img" % old_version] = "initramfs %s\n" % old_version
    h.files[INITRAMFS_HOOK] = (initramfs_hook(writes), 0o755)
    e = expect_full(h, h.running)
    boot = [old_image, new_image, "initramfs-%s.img" % old_version]
    if writes:
        boot.append("initramfs-%s.img" % new_version)
        label = "redhat: a newer kernel with its initramfs is booted into"
    else:
        e["log"][e["log"].index(NEWER)] = NO_INITRAMFS
        e["log"].remove(NO_FALLBACK)
        e["calls"].remove(REBOOT)
        label = "redhat: a newer kernel whose initramfs was not written is not booted into"
    case(GROUP, label, h, e,
         checks=[check_rpms({kernel: ["%s-%s" % old, "%s-%s" % new]}), check_files(boot=boot)])



# --- The patch state after the upgrade ---------------------------------------------------

def metrics_series(**want):
    """The metrics file's patch-state series (name without the prefix -> value; None: absent)."""
    def check(r, c):
        from metrics_cases import PREFIX, samples
        got = samples(r.metrics)
        return ["%s is %r in the metrics file, not %r" % (n, got.get(PREFIX + n), v)
                for n, v in sorted(want.items()) if got.get(PREFIX + n) != v]
    return check


def metrics_outcome(outcome):
    def check(r, c):
        from metrics_cases import PREFIX, samples
        got = [k for k in samples(r.metrics) if k and k.startswith(PREFIX + "last_run_outcome")]
        want = [PREFIX + 'last_run_outcome{outcome="%s"}' % outcome]
        return [] if got == want else ["outcome %r, not %r" % (got, want)]
    return check


def by_reason(**counts):
    """metrics_series' arguments for updates_pending_by_reason."""
    return {'updates_pending_by_reason{reason="%s"}' % k: v for k, v in counts.items()}


def check_apt_warns(text):
    """The refresh's words, read back after the run: apt-get update printed `text`."""
    def check(r, c):
        out = r.after[-1] if r.after else ""
        return [] if text in out else ["apt-get update after the run did not say %r: %r" % (text, out)]
    return check


def with_patch_state(h, **kw):
    h.patch_state = patch_state(**kw)
    return h


# apt-get upgrade keeps back a new version that breaks an installed package.
h = with_patch_state(real_debian(["acme-legacy_1.0_all.deb", "acme-tool_1.0_all.deb", "acme-agent_1.0_all.deb"]),
                     pending=1)
h.metrics = ""
case(GROUP, "debian: a new version that breaks an installed package is kept back and counted", h, expect_full(h),
     checks=[check_packages({"acme-tool": ("ii", "1.0"), "acme-legacy": ("ii", "1.0"), "acme-agent": ("ii", "2.0")}),
             check_stdout("The following packages have been kept back:\n  acme-tool"),
             metrics_series(updates_pending=1, reboot_required=0, stale_processes=0,
                            **by_reason(held=0, phased=0, other=1))])

# A held package keeps its update back the same way.
h = with_patch_state(real_debian(["acme-agent_1.0_all.deb", "acme-tool_1.0_all.deb"]), pending=1)
h.setup.append(["apt-mark", "hold", "acme-agent"])
h.metrics = ""
case(GROUP, "debian: a held package's update is counted as pending", h, expect_full(h),
     checks=[check_packages({"acme-agent": ("hi", "1.0"), "acme-tool": ("ii", "2.0")}),
             metrics_series(updates_pending=1, **by_reason(held=1, phased=0, other=0))])

# --- A refresh that could not read a repository -----------------------------------------
#
# A second source whose mirror is down: nothing listens on 127.0.0.1:9 in
# the sandbox's network namespace. apt-get update and dnf (skip_if_unavailable)
# exit 0; their words say it. The upgrade still installs from the working one.
DOWN_SOURCE = "http://127.0.0.1:9"


def check_no_refresh_success(r, c):
    from metrics_cases import PREFIX, samples
    got = samples(r.metrics).get(PREFIX + "last_refresh_success_timestamp_seconds")
    return [] if got is None else ["a refresh success was recorded: %r" % got]


def check_refresh_success_now(r, c):
    from metrics_cases import PREFIX, samples
    got = samples(r.metrics)
    refreshed, start = got.get(PREFIX + "last_refresh_success_timestamp_seconds"), \
        got.get(PREFIX + "last_run_start_timestamp_seconds")
    if refreshed is None or start is None or not start <= refreshed <= start + 120:
        return ["the last refresh success is %r, the run started at %r" % (refreshed, start)]
    return []


h = real_debian(["acme-agent_1.0_all.deb"])
h.files["/etc/apt/sources.list"] += "deb [trusted=yes] %s stable main\n" % DOWN_SOURCE
h.metrics = ""
case(GROUP, "debian: a source that is down beside one that works: the refresh fails, the update installs", h,
     with_refresh_failed(expect_full(h), h, "apt-get could not read 1 repositories: %s stable InRelease" % DOWN_SOURCE),
     checks=[check_packages({"acme-agent": ("ii", "2.0")}), check_no_refresh_success,
             check_metrics("kestrum_system_update_last_refresh_failed 1")])

# The same source twice: apt warns that its targets are configured multiple times, a refresh all the same.
h = real_debian(["acme-agent_1.0_all.deb"])
h.files["/etc/apt/sources.list"] *= 2
h.after.append(["sh", "-c", "apt-get --version | head -n 1; LC_ALL=C apt-get update 2>&1"])
h.metrics = ""
case(GROUP, "debian: a source configured twice (apt's warning) is a refresh that succeeded", h, expect_full(h),
     checks=[check_packages({"acme-agent": ("ii", "2.0")}), check_refresh_success_now,
             check_metrics("kestrum_system_update_last_refresh_failed 0"),
             check_apt_warns("is configured multiple times")])

# dnf with skip_if_unavailable=True: it ignores the repository that is down.
h = real_redhat(["acme-agent"])
h.files["/etc/yum.repos.d/down.repo"] = ("[down]\nname=down\nbaseurl=%s/\nenabled=1\ngpgcheck=0\n"
                                         "skip_if_unavailable=True\n" % DOWN_SOURCE)
h.metrics = ""
case(GROUP, "redhat: dnf ignores a repository that is down (skip_if_unavailable): the refresh fails, the update "
            "installs", h,
     with_refresh_failed(expect_full(h), h, "yum could not read 1 repositories: down"),
     checks=[check_rpms({"acme-agent": ["2.0-1"]}), check_no_refresh_success,
             check_metrics("kestrum_system_update_last_refresh_failed 1")])

# Phasing: apt phases only on a host with a machine id; at 0% every host defers the update.
h = with_patch_state(real_debian(["acme-phased_1.0_all.deb", "acme-agent_1.0_all.deb"]), pending=1)
h.files["/etc/machine-id"] = "4f3c2b1a09e8d7c6b5a4f3e2d1c0b9a8\n"
h.metrics = ""
case(GROUP, "debian: a phased update (0%) is kept back and counted as phased", h, expect_full(h),
     checks=[check_packages({"acme-phased": ("ii", "1.0"), "acme-agent": ("ii", "2.0")}),
             check_stdout("acme-phased"),
             metrics_series(updates_pending=1, **by_reason(held=0, phased=1, other=0))])

# dnf's exclude keeps an update from yum update; check-update lists it.
h = with_patch_state(real_redhat(["acme-agent"]), pending=1)
h.files["/etc/dnf/dnf.conf"] = "[main]\ngpgcheck=0\ninstallonly_limit=3\nexclude=acme-agent\n"
h.metrics = ""
case(GROUP, "redhat: an update that exclude= keeps from the upgrade is counted as pending", h, expect_full(h),
     checks=[check_rpms({"acme-agent": ["1.0-1"]}),
             metrics_series(updates_pending=1, **by_reason(held=1, phased=0, other=0))])

# A zypper lock keeps an update from zypper update; list-updates --all lists it.
h = with_patch_state(real_sles(["acme-agent"]), pending=1)
h.setup.append(["zypper", "--non-interactive", "addlock", "acme-agent"])
h.metrics = ""
case(GROUP, "suse: a locked package's update is counted as pending", h, expect_full(h),
     checks=[check_rpms({"acme-agent": ["1.0-1"]}),
             check_stdout("The following package update will NOT be installed:\n  acme-agent"),
             metrics_series(updates_pending=1, **by_reason(held=1, phased=0, other=0))])

# zypper needs-rebooting answers 102 when libzypp's flag file is there.
h = with_patch_state(real_sles(["acme-agent"]), reboot="yes")
h.files["/run/reboot-needed"] = ""
h.metrics = ""
case(GROUP, "suse: zypper needs-rebooting asks for a reboot", h, expect_full(h),
     checks=[check_rpms({"acme-agent": ["2.0-1"]}), metrics_series(updates_pending=0, reboot_required=1)])

# A long-lived process of a service that mapped a shared library, which is
# then deleted as an upgrade deletes the old copy: counted, its unit named
# from its (real) cgroup.
LIBRARY = "/opt/acme/lib/libacme.so.1"
HOLD_LIBRARY = """
import ctypes, os, shutil, sys, time
if len(sys.argv) > 1:
    with open(sys.argv[1] + "/cgroup.procs", "w") as f:
        f.write(str(os.getpid()))
os.makedirs(os.path.dirname("%(lib)s"), exist_ok=True)
shutil.copy("/usr/lib/x86_64-linux-gnu/libz.so.1", "%(lib)s")
ctypes.CDLL("%(lib)s")
os.unlink("%(lib)s")
open("%(ready)s", "w").close()
time.sleep(3600)
"""
for unit in ("acme-worker.service", None):
    h = with_patch_state(real_debian(["acme-agent_1.0_all.deb"]), processes=1,
                         services=[unit] if unit else [])
    argv = [PYTHON, "-c", HOLD_LIBRARY % {"lib": LIBRARY, "ready": HOLDING}]
    if unit:
        h.cgroups = [unit]
        argv.append(CGROUP_DIR + "/" + unit)
    h.background = [(argv, HOLDING)]
    h.metrics = ""
    want = {"stale_processes": 1}
    if unit:
        want['stale_service{unit="%s"}' % unit] = 1
    case(GROUP, "debian: a process on a deleted library is counted%s" % (", its unit named" if unit else ""), h,
         expect_full(h), checks=[metrics_series(**want)])


# A database's or a VM host's process: it maps the kernel's pseudo files
# that carry the deleted mark and an inode (io_setup's ring, shared huge
# pages, a memory file, memfd_secret, System V segments, shared anonymous
# memory), none of which an upgrade replaced or a restart would drop. For
# the huge pages it raises vm.nr_hugepages by one, maps and touches one,
# and puts the old value back at once (the page in use stays, as a surplus
# page freed with the mapping). It writes the mappings it made, as its maps
# show them, into argv[2], then lives on in the cgroup argv[1].
PSEUDO_MAPS_C = r"""
#define _GNU_SOURCE
#include <linux/aio_abi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

static void join(const char* cgroup) {
  char path[512];
  snprintf(path, sizeof path, "%s/cgroup.procs", cgroup);
  FILE* f = fopen(path, "w");
  if (f == NULL || fprintf(f, "%d", (int)getpid()) < 0 || fclose(f) != 0) exit(2);
}

static void huge_page(void) {
  FILE* f = fopen("/proc/sys/vm/nr_hugepages", "r+");
  long old = -1;
  if (f == NULL || fscanf(f, "%ld", &old) != 1) return;
  rewind(f);
  fprintf(f, "%ld\n", old + 1);
  fflush(f);
  void* p = mmap(NULL, 2 << 20, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
  if (p != MAP_FAILED) memset(p, 1, 4096);
  rewind(f);
  fprintf(f, "%ld\n", old);
  fclose(f);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  join(argv[1]);
  aio_context_t ring = 0;
  syscall(SYS_io_setup, 8, &ring);
  huge_page();
  mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int m = memfd_create("acme-db", 0);
  if (m >= 0 && ftruncate(m, 4096) == 0) mmap(NULL, 4096, PROT_READ, MAP_SHARED, m, 0);
  int s = syscall(SYS_memfd_secret, 0);
  if (s >= 0 && ftruncate(s, 4096) == 0) mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
  int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id >= 0) {
    shmat(id, NULL, 0);
    shmctl(id, IPC_RMID, NULL);
  }
  char cmd[600];
  snprintf(cmd, sizeof cmd, "grep -F ' (deleted)' /proc/%d/maps > %s", (int)getpid(), argv[2]);
  if (system(cmd) != 0) return 2;
  fclose(fopen(argv[3], "w"));
  pause();
  return 0;
}
"""
PSEUDO_DIR = "/opt/pseudo-maps"
PSEUDO_REPORT = "/run/pseudo-maps.txt"


def _pseudo_maps(d):
    with open(os.path.join(d, "pseudo_maps.c"), "w") as f:
        f.write(PSEUDO_MAPS_C)
    _run(["cc", "-O", "-Wall", "-o", os.path.join(d, "pseudo-maps"), os.path.join(d, "pseudo_maps.c")])


pseudo_maps = _Once(_pseudo_maps)


def pseudo_files_mapped(r, c):
    """The process mapped the pseudo files: io_setup's ring always, shared
    huge pages where the machine has them."""
    report = r.after[-1] if r.after else ""
    want = ["/[aio] (deleted)", "/dev/zero (deleted)", "/memfd:acme-db (deleted)", "/SYSV"]
    if os.path.exists("/proc/sys/vm/nr_hugepages") and os.path.isdir("/sys/kernel/mm/hugepages/hugepages-2048kB"):
        want.append("/anon_hugepage (deleted)")
    return ["the process's maps lack %r: %r" % (w, report) for w in want if w not in report]


h = with_patch_state(real_debian(["acme-agent_1.0_all.deb"]), processes=0)
h.cgroups = ["acme-db.service"]
h.binds[PSEUDO_DIR] = pseudo_maps
h.background = [([PSEUDO_DIR + "/pseudo-maps", CGROUP_DIR + "/acme-db.service", PSEUDO_REPORT, HOLDING], HOLDING)]
h.after.append(["cat", PSEUDO_REPORT])
h.metrics = ""
case(GROUP, "debian: a process on io_setup's ring, shared huge pages and memory files is not counted", h,
     expect_full(h), checks=[pseudo_files_mapped, metrics_series(stale_processes=0)])

# The unit named is the one whose restart restarts the process: a user's
# manager, a container's unit, not a unit inside them (real cgroups).
for path, unit in (("user-1000.slice/user@1000.service/app.slice/dbus.service", "user@1000.service"),
                   ("machine.slice/systemd-nspawn@web.service/payload/system.slice/nginx.service",
                    "systemd-nspawn@web.service"),
                   ("docker-0f3c9e.scope/system.slice/cron.service", None)):
    h = with_patch_state(real_debian(["acme-agent_1.0_all.deb"]), processes=1, services=[unit] if unit else [])
    h.cgroups = [path]
    h.background = [([PYTHON, "-c", HOLD_LIBRARY % {"lib": LIBRARY, "ready": HOLDING}, CGROUP_DIR + "/" + path],
                     HOLDING)]
    h.metrics = ""
    want = {"stale_processes": 1}
    if unit:
        want['stale_service{unit="%s"}' % unit] = 1
    case(GROUP, "debian: a process on a deleted library in %s: %s" % (path, "%s named" % unit if unit else "no unit"),
         h, expect_full(h), checks=[metrics_series(**want)])


# dnf-plugins-core's real needs-restarting (unpacked by scripts/bootstrap:
# Debian's package cannot be installed beside zypper), as RHEL 8's
# /usr/bin/needs-restarting runs it: through dnf-utils, with the plugin on
# dnf's plugin path.
DNF_PLUGINS = "/var/cache/kestrum-system-update/dnf-plugins-core"
DNF_PLUGINS_IN = "/opt/dnf-plugins-core"


def dnf_plugins_present(r, c):
    """A check: the unpacked plugins were there when the table was made (the
    table is also read where they are not, to list its groups)."""
    if not os.path.exists(os.path.join(DNF_PLUGINS, ".ksu-complete")):
        return ["%s is missing: run scripts/bootstrap" % DNF_PLUGINS]
    return []


def real_needs_restarting(h, dnf_conf):
    h.remove_tool("needs-restarting")
    h.binds[DNF_PLUGINS_IN] = DNF_PLUGINS
    h.links["/usr/bin/needs-restarting"] = DNF_PLUGINS_IN + "/usr/libexec/dnf-utils-3"
    h.env["PYTHONPATH"] = DNF_PLUGINS_IN + "/usr/lib/python3/dist-packages"
    # That plugin alone: the package's others need modules or settings of their own.
    plugin = os.path.join(DNF_PLUGINS, "usr/lib/python3/dist-packages/dnf-plugins/needs_restarting.py")
    if os.path.exists(plugin):
        with open(plugin) as f:
            h.files["/usr/local/lib/dnf-plugins/needs_restarting.py"] = f.read()
    h.files["/etc/dnf/dnf.conf"] = dnf_conf + "pluginpath=/usr/local/lib/dnf-plugins\n"
    return h


def check_needs_restarting(argv, status, *texts):
    """What the real needs-restarting answers after the run (the set-up's
    commands run in the sandbox; the program's own call is not recorded)."""
    def check(r, c):
        out = r.after[-1] if r.after else ""
        errors = ["needs-restarting -r said %r, not %r" % (out, t) for t in texts if t not in out]
        if ("exit %d" % status) not in out:
            errors.append("needs-restarting -r did not exit %d: %r" % (status, out))
        return errors
    return check


NEEDS_RESTARTING_AFTER = ["sh", "-c", "LC_ALL=C needs-restarting -r 2>&1; echo exit $?"]

# An update breaks dnf's configuration: every dnf command then fails with
# exit status 1, needs-restarting's too, as its "reboot required" does. The
# answer is unknown, and KESTRUM_REBOOT_WHEN_REQUIRED=yes reboots nothing.
h = real_needs_restarting(with_patch_state(real_redhat(["acme-agent", "acme-breaker"]), pending="unknown",
                                           reboot="unknown"), "[main]\ngpgcheck=0\ninstallonly_limit=3\n")
h.boot_files["vmlinuz-" + h.running] = "kernel %s\n" % h.running
h.env["KESTRUM_REBOOT_WHEN_REQUIRED"] = "yes"
h.metrics = ""
h.after.append(NEEDS_RESTARTING_AFTER)
case(GROUP, "redhat: an update breaks dnf's configuration: needs-restarting fails, no answer, no opt-in reboot", h,
     expect_full(h, h.running),
     checks=[dnf_plugins_present, check_rpms({"acme-breaker": ["2.0-1"], "acme-agent": ["2.0-1"]}),
             check_needs_restarting(NEEDS_RESTARTING_AFTER, 1, "Config error", "Missing '='"),
             metrics_series(reboot_required=None, updates_pending=None), metrics_outcome("updated")])

# The real plugin's yes: a package that its configuration names as a core
# one (beside the kernel, glibc, systemd, ...) updated since boot.
h = with_patch_state(real_needs_restarting(real_redhat(["acme-agent"]), "[main]\ngpgcheck=0\ninstallonly_limit=3\n"),
                     reboot="yes")
h.files["/etc/dnf/plugins/needs-restarting.d/acme.conf"] = "acme-agent\n"
h.boot_files["vmlinuz-" + h.running] = "kernel %s\n" % h.running
# The plugin takes the time of /proc/1 as the boot's; the sandbox's process 1
# is younger than the machine, and its /proc entry is made when first looked
# at. A process that holds it open from before the run, a second before the
# upgrade, keeps that time.
HOLD_PROC_1 = ("import os, time; fd = os.open('/proc/1', os.O_RDONLY); time.sleep(1.5); open(%r, 'w').close(); "
               "time.sleep(3600)" % HOLDING)
h.background = [([PYTHON, "-c", HOLD_PROC_1], HOLDING)]
h.metrics = ""
h.after.append(NEEDS_RESTARTING_AFTER)
case(GROUP, "redhat: the real needs-restarting asks for a reboot after a core package's update", h,
     expect_full(h, h.running),
     checks=[dnf_plugins_present, check_needs_restarting(NEEDS_RESTARTING_AFTER, 1, "Reboot is required"),
             metrics_series(reboot_required=1)])


# The distribution asks for a reboot, the kernel is the running one: with
# KESTRUM_REBOOT_WHEN_REQUIRED=yes the host reboots (not with -no-reboot),
# without it the run ends as usual.
def reboot_required_host(setting):
    h = with_patch_state(real_debian(["acme-core_1.0_all.deb"]), reboot="yes")
    h.boot_files["vmlinuz-" + h.running] = "kernel %s\n" % h.running
    if setting is not None:
        h.env["KESTRUM_REBOOT_WHEN_REQUIRED"] = setting
    h.metrics = ""
    return h


for setting, argv, reboots in (("yes", [], True), ("yes", ["-no-reboot"], False), (None, [], False)):
    h = reboot_required_host(setting)
    e = expect_full(h, h.running)
    if setting == "yes":
        e["log"] = e["log"][:-len(CLEANUP)] + CLEANUP + [DISTRIBUTION_REBOOT] + CLEANUP
        e["calls"] = e["calls"][:-1] + [ENABLE] + ([REBOOT] if reboots else []) + [ENABLE]
    outcome = "updated_reboot_started" if reboots else ("updated_reboot_skipped" if setting else "updated")
    label = ("with KESTRUM_REBOOT_WHEN_REQUIRED=yes%s" % (" and -no-reboot" if argv else "")) if setting else \
        "without KESTRUM_REBOOT_WHEN_REQUIRED"
    case(GROUP, "debian: the distribution asks for a reboot, the kernel current, " + label, h, argv, e,
         checks=[check_packages({"acme-core": ("ii", "2.0")}), metrics_series(reboot_required=1, reboot_pending=0),
                 metrics_outcome(outcome)])


# --- A run killed half-way, as a power cut kills it -----------------------------------
#
# Each case runs the program twice in one sandbox: the first run is killed
# with its whole process tree (SIGKILL) at its point, /run is emptied as a
# boot empties it, and the second run starts in the same window. The
# package manager is the real apt and dpkg; the agent's disable and enable
# are the real Puppet agent (Debian's puppet package, its state where the
# program looks for it); its no-op run, uname and the API are simulated.

TAKEOVER = "Puppet was left disabled by an interrupted run of this script, taking over"
ANOTHER_RUN = "Another run of this script is in progress, exiting"
REAL_PUPPET = "/usr/local/lib/ksu-real/puppet"
PUPPET_CONF = ("[main]\nvardir = /opt/puppetlabs/puppet/cache\nlogdir = /var/log/puppet\n"
               "rundir = /run/puppet\nssldir = /opt/puppetlabs/puppet/cache/ssl\n"
               "publicdir = /opt/puppetlabs/puppet/cache/public\n")


def real_agent_rules(noop_steps=None):
    """The agent: the real one for --disable and --enable, the simulated
    no-op run (with `noop_steps`, else a quiet success)."""
    real = {"exec": ["/usr/bin/ruby", REAL_PUPPET]}
    rules = [rule("puppet", prefix=["agent", "--disable"], steps=[real]),
             rule("puppet", argv=["agent", "--enable"], steps=[real])]
    if noop_steps is not None:
        rules.insert(0, rule("puppet", argv=NOOP[1:], steps=noop_steps))
    return rules


def killed_debian(point, noop_steps=None, uname_steps=None, later_api=None, first_api=None):
    """A Debian host with acme-daemon 1.0 (2.0 in the repository), the kernel
    it runs in /boot, the real agent and a metrics file, whose first run is
    killed at `point`."""
    h = real_debian(["acme-daemon_1.0_all.deb"])
    running(h, DEB_KERNEL_OLD)
    h.boot_files["vmlinuz-" + DEB_KERNEL_OLD] = "kernel\n"
    # The table is also read where the agent is not (to list its groups);
    # a case then fails at the agent's first command.
    if os.path.exists("/usr/bin/puppet"):
        with open("/usr/bin/puppet") as f:
            h.files[REAL_PUPPET] = (f.read(), 0o755)
    h.files["/etc/puppet/puppet.conf"] = PUPPET_CONF
    h.tools["puppet"] = real_agent_rules(noop_steps)
    if uname_steps is not None:
        h.tools["uname"] = [rule("uname", argv=["-r"], steps=uname_steps)]
    h.later_tools = {"puppet": real_agent_rules(), "uname": [rule("uname", argv=["-r"], out=DEB_KERNEL_OLD + "\n")]}
    if first_api is not None:
        h.api = first_api
    h.later_api = later_api
    h.killed_runs = [{"kill_at": point}]
    h.metrics = ""
    h.after.append(["dpkg", "--audit"])
    h.timeout = 240
    return h


def healed(after_kill):
    """The checks after the second run: the agent enabled (the real agent's
    lock gone), acme-daemon ii at 2.0, dpkg --audit empty, no reboot in any
    run, the counter of interrupted runs at 1."""
    def no_reboot(r, c):
        calls = [x for k in r.killed for x in k["calls"]] + r.calls
        return ["a reboot was started"] if any([x["tool"]] + x["argv"] == REBOOT for x in calls) else []

    def audit_empty(r, c):
        return [] if r.after[2].strip() == "" else ["dpkg --audit: %r" % r.after[2]]

    def first_run_killed(r, c):
        errors = []
        if len(r.killed) != 1:
            return ["%d killed runs" % len(r.killed)]
        for line in after_kill:
            if line not in r.killed[0]["stderr"]:
                errors.append("the killed run did not get to %r: %r" % (line, r.killed[0]["stderr"]))
        return errors

    return [check_packages({"acme-daemon": ("ii", "2.0")}), audit_empty, no_reboot, first_run_killed,
            check_metrics("kestrum_system_update_interrupted_runs_total 1\n"), metrics_outcome("updated")]


def taken_over(e):
    """`e` of a whole run, as a run that first takes the agent over shows it."""
    e["log"] = [e["log"][0], TAKEOVER] + CLEANUP[:1] + e["log"][1:]
    e["calls"] = [ENABLE] + e["calls"]
    return e


STOP = [{"create": KILL_POINT}, {"sleep": 120}]
OPEN_THEN_SLOW_CLOSE = window_open({"status": 204, "delay_before_headers": 120})
CLOSE_PREFIX = CLOSE_REQ.split("{date}")[0]

h = killed_debian({"file": KILL_POINT}, noop_steps=STOP)
e = expect_full(h, DEB_KERNEL_OLD)
e["requests"] = [STATUS, STATUS, CLOSE_REQ]
case(GROUP, "killed: during the no-op agent run, the next run updates", h, e,
     checks=healed(["Running puppet agent in 'noop' mode"]))

h = killed_debian({"line": "Successfully Disabled Puppet"})
e = taken_over(expect_full(h, DEB_KERNEL_OLD))
e["requests"] = [STATUS, STATUS, CLOSE_REQ]
case(GROUP, "killed: right after the agent's disable, the next run takes it over and updates", h, e,
     checks=healed(["Successfully Disabled Puppet"]))

h = killed_debian({"file": KILL_POINT})
h.setup.append(["touch", "/etc/acme-daemon.block"])
e = taken_over(expect_full(h, DEB_KERNEL_OLD))
e["requests"] = [STATUS, STATUS, CLOSE_REQ]
case(GROUP, "killed: inside a package's postinst, the next run repairs dpkg and finishes", h, e,
     checks=healed(["Running apt update/upgrade/autoremove"]) + [check_stdout("Setting up acme-daemon (2.0) ...")])

h = killed_debian({"request": CLOSE_PREFIX}, first_api=OPEN_THEN_SLOW_CLOSE, later_api=window_open())
e = taken_over(expect_full(h, DEB_KERNEL_OLD))
e["requests"] = [STATUS, CLOSE_REQ, STATUS, CLOSE_REQ]
case(GROUP, "killed: while the close request is in flight, the next run closes the window", h, e,
     checks=healed(["Processes using replaced files: 0"]))

# The API took the close: the window is closed for the next run.
h = killed_debian({"file": KILL_POINT}, uname_steps=STOP, later_api=window_closed())
e = dict(exit=0, log=[START, TAKEOVER, CLEANUP[0], NOT_ACTIVE], calls=[ENABLE], requests=[STATUS, CLOSE_REQ, STATUS],
         agent_disabled=False)
checks = healed(["Service window is closed now for this respective node"])
checks[-1] = metrics_outcome("window_not_active")
case(GROUP, "killed: after the close, before the kernel query, the next run enables the agent", h, e, checks=checks)

# A power cut during an agent run: the agent's catalog-run lock is left with
# the id of a process that no longer exists. The next run does not wait for
# it (a wait would take 600 s) and leaves it for Puppet to remove.
h = killed_debian({"file": KILL_POINT},
                  noop_steps=[{"create": CATALOG_LOCK, "content": "4242\n"}, {"create": KILL_POINT}, {"sleep": 120}])
e = expect_full(h, DEB_KERNEL_OLD)
e["requests"] = [STATUS, STATUS, CLOSE_REQ]
checks = healed(["Running puppet agent in 'noop' mode"])
checks.append(lambda r, c: [] if "agent_catalog_run.lock" in (r.agent_state or []) else ["the stale lock was removed"])
case(GROUP, "killed: during an agent run that leaves its lock, the next run does not wait for it", h, e,
     checks=checks, max_duration=60)


# --- A process that a package script leaves behind ----------------------------------------
#
# A maintainer script or %post starts a daemon in the background without
# redirecting its output (LEFTOVER_START). Where the daemon holds the
# stream of the command that the run started, the run goes on once that
# command has ended (after a short grace for what the stream still holds),
# says so once for the command, and leaves the daemon alone: it is still
# alive when the program has ended. Where the package manager gives its
# scripts an output of its own, there is nothing to wait for and nothing to
# say. Either way the daemon's standard output shows which it was. The
# sandbox has terminals of its own here, as a real host has: apt then gives
# dpkg one unless Dpkg::Use-Pty is off. A run that waits for the daemon
# fails at the case's time bound.

def leftover_stdout(pattern):
    """The daemon's standard output, once the program has ended, matches `pattern`."""
    def check(r, c):
        got = [p["stdout"] for p in r.left_running if p["argv"] == LEFTOVER]
        if got and P(pattern).matches(got[0] or ""):
            return []
        return ["the daemon's standard output is %r, not one of %s" % (got[0] if got else None, pattern)]
    return check


def half_configured(h, deb, name):
    """Leaves `deb` half-configured: its postinst failed (while RESTART_FAILS existed)."""
    h.setup.append(["sh", "-c", 'touch %s; dpkg -i "$0"; rm %s; [ "$(dpkg-query -W -f \'${Status}\' "$1")" = '
                                '"install ok half-configured" ]' % (RESTART_FAILS, RESTART_FAILS),
                    "%s/installed/%s" % (REPO, deb), name])
    return h


def without_pty(h):
    """apt runs dpkg on its own output, not on a terminal."""
    h.files["/etc/apt/apt.conf.d/60no-pty"] = 'Dpkg::Use-Pty "0";\n'
    return h


PIPE, TERMINAL = r"pipe:\[[0-9]+\]", r"/dev/pts/[0-9]+( \(deleted\))?"

for label, h, program, stdout, packages in (
        ("debian: the repair's postinst leaves a daemon holding dpkg's output: said once, not waited for",
         half_configured(real_debian(["acme-agent_1.0_all.deb"]), "acme-restart_1.0_all.deb", "acme-restart"),
         "dpkg", PIPE, check_packages({"acme-restart": ("ii", "1.0"), "acme-agent": ("ii", "2.0")})),
        ("debian: the upgrade's postinst leaves a daemon holding apt-get's output (Dpkg::Use-Pty off): "
         "said once, not waited for", without_pty(real_debian(["acme-service_1.0_all.deb"])),
         "apt-get", PIPE, check_packages({"acme-service": ("ii", "2.0")})),
        ("debian: the upgrade's postinst leaves a daemon on the terminal that apt gives dpkg: nothing to wait for",
         real_debian(["acme-service_1.0_all.deb"]), None, TERMINAL, check_packages({"acme-service": ("ii", "2.0")})),
        ("suse: a %post leaves a daemon on zypper's own pipe from rpm: nothing to wait for",
         real_sles(["acme-service"]), None, PIPE, check_rpms({"acme-service": ["2.0-1"]})),
        ("redhat: a %post leaves a daemon on dnf's file for scriptlet output: nothing to wait for",
         real_redhat(["acme-service"]), None, r"/tmp/tmp\w+ \(deleted\)", check_rpms({"acme-service": ["2.0-1"]}))):
    h.devpts = True
    h.left_behind = [LEFTOVER]
    h.timeout = 25
    e = expect_full(h)
    if program:
        e["log"].insert(e["log"].index(h.family.start) + 1, holds_output(program))
    case(GROUP, label, h, e, max_duration=15, checks=[packages, leftover_stdout(stdout)])

# --- A run that finds the run lock held -------------------------------------------------
#
# The CA packages are missing (ca-certificates purged), and another process
# holds the run lock as a live run would. The refused run runs neither the
# real apt's refresh nor its install: apt's lists and cache stay empty, the
# package stays purged.
APT_FILES = ["sh", "-c", "find /var/lib/apt/lists /var/cache/apt -type f | sort"]


def apt_untouched(r, c):
    errors = [] if r.after[1] == "" else ["apt's lists or cache after the run: %r" % r.after[1]]
    if "ca-certificates" in _status_lines(r.after[0]):
        errors.append("ca-certificates is in the package database: %r" % _status_lines(r.after[0])["ca-certificates"])
    return errors


h = real_debian([])
h.setup.append(["dpkg", "--purge", "ca-certificates"])
h.background = [run_lock_holder(60)]
h.after = [DPKG_STATE, APT_FILES]
h.metrics = ""
case(GROUP, "debian: the run lock held by another, the CA packages missing: apt neither refreshes nor installs", h,
     exit=0, log=[START, ANOTHER_RUN], calls=[], requests=[], agent_disabled=False,
     checks=[apt_untouched, lambda r, c: [] if r.metrics is None else ["a metrics file: %r" % r.metrics]])
