"""Ready-made sandboxed hosts, one per supported distribution, and the texts
and command lines that whole runs on them show. Shared by the end-to-end
cases and by scripts/demo."""

import re

from sandbox import (CATALOG_LOCK, DISABLED_LOCK, PUPPET_BIN, Host, mountinfo, rule)

# --- The program's own texts -------------------------------------------------

REASON = "Puppet has been disabled by the kestrum-system-update script."
START = "Starting Kestrum System Update Script"
DISABLED_EXIT = "Puppet has been disabled, exiting"
NOT_ACTIVE = "Exiting, Service window is NOT active"
ACTIVE = "Service window is active, going ahead"
NOOP_START = "Running puppet agent in 'noop' mode"
NOOP_DONE = "Completed puppet agent run"
NOOP_FINE = "Everything is fine with puppet agent run, let's continue."
NOOP_FAILED = "Puppet run failed, or wasn't attempted due to another run already in progress."
NOOP_PENDING = "Puppet has pending changes, aborting."
DISABLED_OK = "Successfully Disabled Puppet"
DISABLED_FAIL = "Failed To Disable Puppet"
ENABLED_OK = "Successfully Enabled Puppet"
ENABLED_FAIL = "Failed To Enable Puppet"
NOT_REMOVED = "Not able to remove agent disable file"
ENDING = "Ending Kestrum System Update Script"
CLOSED = "Service window is closed now for this respective node"
NO_KERNEL = "Looks like no kernel is installed on the node"
NEWER = "Looks like newer kernel is installed, so going ahead with reboot now"
# Right before NEWER on a host without GRUB's environment block (the sandbox's).
NO_FALLBACK = "No fallback kernel for this reboot: no GRUB environment block"
NO_INITRAMFS = "Looks like newer kernel is installed, but its initramfs is missing, so not rebooting"
NO_RUNNING_KERNEL = "Failed to fetch Running Kernel"
USAGE = ("Usage of /usr/local/sbin/kestrum-system-update:\n"
         "  -no-reboot\n"
         "    \tSet this flag to prevent reboot\n")
DISTRIBUTION_REBOOT = "The distribution requires a reboot, so going ahead with reboot now"
CLEANUP = [ENABLED_OK, ENDING]


def patch_state(pending=0, reboot="no", processes=0, services=()):
    """The lines that follow a completed upgrade: its patch state."""
    lines = ["Updates still pending: %s" % pending, "Reboot required by the distribution: %s" % reboot,
             "Processes using replaced files: %d" % processes]
    if services:
        lines.append("Services using replaced files: " + " ".join(services))
    return lines


def holds_output(program):
    """The line of a command that ended while a process it left behind still holds its stream."""
    return "A process left behind by %s still holds its output, not waiting for it" % program


def not_found(tool):
    return 'exec: "%s": executable file not found in $PATH' % tool


class P:
    """A log line or text that must match the regular expression fully."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.re = re.compile(pattern, re.S)

    def matches(self, text):
        return self.re.fullmatch(text) is not None

    def __repr__(self):
        return "P(%r)" % self.pattern


# --- Command lines ------------------------------------------------------------

NOOP = ["puppet", "agent", "-t", "--noop", "--detailed-exitcodes"]
DISABLE = ["puppet", "agent", "--disable", REASON]
ENABLE = ["puppet", "agent", "--enable"]
UNAME = ["uname", "-r"]
REBOOT = ["reboot"]


class Family:
    def __init__(self, name, ca_query, ca_install, start, refresh, upgrade, final, fail, repair=None, assess=()):
        self.name = name
        self.ca_query = ca_query
        self.ca_install = ca_install
        self.start = start
        self.repair = repair      # run first, copied, outcome not judged (Debian: dpkg's journal)
        self.refresh = refresh
        self.upgrade = upgrade
        self.final = final
        self.fail = fail
        self.assess = list(assess)  # after a completed upgrade: the pending updates, the reboot question

    def assess_calls(self, h):
        """The patch-state commands that host `h` has (a missing one is not recorded)."""
        return [c for c in self.assess if c[0] in h.tools or h.real_tools]

    def up_to_refresh(self):
        """The update's commands up to and including the refresh."""
        return ([self.repair] if self.repair else []) + [self.refresh]

    def from_upgrade(self, upgrade_ok=True):
        """The update's commands from the upgrade on."""
        return [self.upgrade] + ([self.final] if upgrade_ok and self.final else [])

    def update_calls(self, upgrade_ok=True):
        return self.up_to_refresh() + self.from_upgrade(upgrade_ok)


# --with-new-pkgs: new packages that upgrades need (a kernel of a new ABI);
# --force-confdef --force-confold: a changed configuration file is kept
# without a prompt, the packaged one is written beside it as .dpkg-dist;
# DPkg::Lock::Timeout: dpkg's locks held by another process are waited for.
APT_UPGRADE = ["apt-get", "upgrade", "-y", "--with-new-pkgs", "-o", "Dpkg::Options::=--force-confdef",
               "-o", "Dpkg::Options::=--force-confold", "-o", "DPkg::Lock::Timeout=600"]
DPKG_REPAIR = ["dpkg", "--configure", "-a", "--force-confdef", "--force-confold"]
# yum 3 and dnf end at once when another process holds their lock.
YUM_REPOLIST = ["yum", "repolist", "--setopt=exit_on_lock=True"]
# Where yum is dnf (RHEL 8, 9): its repolist reads no repository, makecache
# --refresh reads each.
YUM_MAKECACHE = ["yum", "makecache", "--refresh", "--setopt=exit_on_lock=True"]
YUM_UPDATE = ["yum", "update", "-y", "--setopt=exit_on_lock=True"]
APT_LIST = ["apt", "list", "--upgradable"]
ZYPPER_LIST = ["zypper", "--non-interactive", "--no-refresh", "--xmlout", "list-updates", "--all"]
ZYPPER_REBOOT = ["zypper", "needs-rebooting"]
YUM_CHECK = ["yum", "check-update", "-q", "-C", "--disableexcludes=all", "--setopt=exit_on_lock=True"]
NEEDS_RESTARTING = ["needs-restarting", "-r"]
# Why updates are pending: the holds, the phasing of each upgradable package
# (apt-cache policy NAME...), zypper's locks, the list with the excludes applied.
APT_HOLDS = ["apt-mark", "showhold"]
APT_POLICY = ["apt-cache", "policy"]
ZYPPER_LOCKS = ["zypper", "--non-interactive", "locks"]
YUM_CHECK_KEPT = ["yum", "check-update", "-q", "-C", "--setopt=exit_on_lock=True"]
# The reboot questions' answers as the real tools print them: dnf-plugins-core
# (RHEL 8, 9) says yes by raising an error (exit 1, as any other error of
# dnf), yum-utils (RHEL 7) exits 1; zypper 1.14 exits 102.
DNF_REBOOT_NO = "No core libraries or services have been updated since boot-up.\nReboot should not be necessary.\n"
DNF_REBOOT_YES = ("Core libraries or services have been updated since boot-up:\n  * kernel-core\n\n"
                  "Reboot is required to fully utilize these updates.\n"
                  "More information: https://access.redhat.com/solutions/27943\n")
YUM_UTILS_REBOOT_NO = "No core libraries or services have been updated.\nReboot is probably not necessary.\n"
YUM_UTILS_REBOOT_YES = ("Core libraries or services have been updated:\n  kernel -> 3.10.0-1160.108.1.el7\n\n"
                        "Reboot is required to ensure that your system benefits from these updates.\n\n"
                        "More information:\nhttps://access.redhat.com/solutions/27943\n")
DNF_CONFIG_ERROR = "Config error: Parsing file '/etc/dnf/dnf.conf' failed: IniParser: Missing '=' at line 3\n"
ZYPPER_REBOOT_NO = "No core libraries or services have been updated.\nReboot is probably not necessary.\n"
ZYPPER_REBOOT_YES = ("Core libraries or services have been updated.\n"
                     "Reboot is required to ensure that your system benefits from these updates.\n")
# libzypp's wait for another zypper's lock, in the environment of the SUSE family's commands.
ZYPP_LOCK_TIMEOUT = "600"

DEBIAN = Family("debian",
                ["dpkg-query", "-W", "ca-certificates", "openssl"],
                [["apt", "update"], ["apt", "install", "-y", "ca-certificates"]],
                "Running apt update/upgrade/autoremove",
                ["apt-get", "update"], APT_UPGRADE, ["apt-get", "autoremove", "-y"],
                "exiting, apt update failed", repair=DPKG_REPAIR, assess=[APT_LIST])
SUSE = Family("suse",
              ["rpm", "-q", "ca-certificates", "openssl", "ca-certificates-cacert", "ca-certificates-mozilla"],
              [["zypper", "install", "-y", "ca-certificates", "openssl", "ca-certificates-cacert",
                "ca-certificates-mozilla"]],
              "Running zypper refresh/update",
              ["zypper", "refresh"], ["zypper", "update", "-y"], None,
              "exiting, suse update failed", assess=[ZYPPER_LIST, ZYPPER_REBOOT])
REDHAT = Family("redhat",
                ["rpm", "-q", "ca-certificates", "openssl"],
                [["yum", "install", "-y", "ca-certificates", "openssl"]],
                "Running yum repolist/update",
                YUM_REPOLIST, YUM_UPDATE, None,
                "exiting, yum update failed", assess=[YUM_CHECK, NEEDS_RESTARTING])
REDHAT_DNF = Family("redhat", REDHAT.ca_query, REDHAT.ca_install, REDHAT.start, YUM_MAKECACHE, YUM_UPDATE, None,
                    REDHAT.fail, assess=REDHAT.assess)
FAMILIES = {"debian": DEBIAN, "suse": SUSE, "redhat": REDHAT}

# The line of a refresh that failed, logged right after it.
REFRESH_FAILED = "The package lists could not be refreshed: "


def refresh_failed(reason):
    return REFRESH_FAILED + reason

# --- Plausible tool output ----------------------------------------------------

NOOP_OUTPUT = ("Info: Using environment 'production'\n"
               "Info: Retrieving pluginfacts\n"
               "Info: Retrieving plugin\n"
               "Info: Caching catalog for web01.acme.example\n"
               "Info: Applying configuration version '1718000000'\n"
               "Notice: Applied catalog in 1.52 seconds\n")


def apt_upgrade_output(new_kernel, codename):
    lines = ["Reading package lists...", "Building dependency tree...", "Reading state information...",
             "Calculating upgrade..."]
    if new_kernel:
        lines += ["The following NEW packages will be installed:", "  linux-image-%s" % new_kernel]
    lines += ["The following packages will be upgraded:",
              "  base-files libssl1.1 openssl tzdata" + (" linux-image-amd64" if new_kernel else ""),
              "%d upgraded, %d newly installed, 0 to remove and 0 not upgraded." %
              (5 if new_kernel else 4, 1 if new_kernel else 0),
              "Need to get 3,412 kB of archives.",
              "Get:1 http://deb.debian.org/debian %s/main amd64 base-files amd64 11.1+deb11u9 [70.7 kB]" % codename,
              "Get:2 http://security.debian.org/debian-security %s-security/main amd64 openssl amd64 "
              "1.1.1w-0+deb11u1 [1,420 kB]" % codename,
              "Fetched 3,412 kB in 1s (3,021 kB/s)",
              "Preparing to unpack .../base-files_11.1+deb11u9_amd64.deb ...",
              "Unpacking base-files (11.1+deb11u9) over (11.1+deb11u8) ...",
              "Setting up base-files (11.1+deb11u9) ...",
              "Setting up openssl (1.1.1w-0+deb11u1) ..."]
    if new_kernel:
        lines += ["Setting up linux-image-%s (5.10.209-2) ..." % new_kernel,
                  "I: /vmlinuz is now a symlink to boot/vmlinuz-%s" % new_kernel,
                  "update-initramfs: Generating /boot/initrd.img-%s" % new_kernel,
                  "Generating grub configuration file ..."]
    lines += ["Processing triggers for libc-bin (2.31-13+deb11u7) ..."]
    return "".join(l + "\n" for l in lines)


def zypper_update_output(new_kernel):
    lines = ["Loading repository data...", "Reading installed packages...", "",
             "The following %d packages are going to be upgraded:" % (3 if new_kernel else 2),
             "  libopenssl1_1 openssl-1_1" + (" kernel-default" if new_kernel else ""), "",
             "%d packages to upgrade." % (3 if new_kernel else 2),
             "Overall download size: 5.1 MiB. Already cached: 0 B. After the operation, additional 1.2 MiB "
             "will be used.",
             "Continue? [y/n/v/...? shows all options] (y): y",
             "(1/2) Installing: libopenssl1_1-1.1.1l-150500.17.25.1.x86_64 ...[done]",
             "(2/2) Installing: openssl-1_1-1.1.1l-150500.17.25.1.x86_64 ...[done]"]
    if new_kernel:
        lines += ["(3/3) Installing: kernel-default-%s.1.x86_64 ...[done]" % new_kernel.replace("-default", "")]
    return "".join(l + "\n" for l in lines)


def yum_update_output(new_kernel, el):
    lines = ["Last metadata expiration check: 0:12:03 ago.", "Dependencies resolved.",
             "Upgrading:", "  openssl-libs   x86_64   1:1.1.1k-12.%s_9   baseos   1.5 M" % el,
             "Transaction Summary", "Upgrade  %d Packages" % (2 if new_kernel else 1)]
    if new_kernel:
        lines += ["Installing:", "  kernel   x86_64   %s   baseos   10 M" % new_kernel]
    lines += ["Running transaction", "Complete!"]
    return "".join(l + "\n" for l in lines)


ZYPPER_NO_UPDATES = ("<?xml version='1.0'?>\n<stream>\n<message type=\"info\">Loading repository data..."
                     "</message>\n<message type=\"info\">Reading installed packages...</message>\n"
                     "<update-status version=\"0.6\">\n<update-list>\n</update-list>\n</update-status>\n"
                     "</stream>\n")


# --- Hosts ----------------------------------------------------------------------

def os_release(**fields):
    """An /etc/os-release text; values are written in double quotes."""
    return "".join('%s="%s"\n' % (k, v) for k, v in fields.items())


def _base(family, release, running, tools):
    h = Host()
    h.family = family
    h.os_release = release
    h.running = running
    h.newer = None
    h.kernels = [running]
    for t in tools:
        h.add_tool(t)
    h.add_tool("puppet", rule("puppet", argv=NOOP[1:], out=NOOP_OUTPUT))
    h.add_tool("uname", rule("uname", argv=["-r"], out=running + "\n"))
    # systemd's reboot: it returns once PID 1 has taken the request, saying nothing.
    if "reboot" in tools:
        h.add_tool("reboot", rule("reboot", argv=[]))
    h.api = window_open()
    h.patch_state = patch_state()
    return h


def debian(version="11", id="debian", running="5.10.0-26-amd64", newer=None):
    """A Debian-family host; with `newer`, the upgrade installs that kernel."""
    if id == "debian":
        release = os_release(PRETTY_NAME="Debian GNU/Linux %s (bullseye)" % version, NAME="Debian GNU/Linux",
                             VERSION_ID=version, VERSION="%s (bullseye)" % version, VERSION_CODENAME="bullseye",
                             ID=id, HOME_URL="https://www.debian.org/")
        codename = "bullseye"
    else:
        codename = {"18.04": "bionic", "20.04": "focal", "22.04": "jammy"}.get(version, "jammy")
        release = os_release(PRETTY_NAME="Ubuntu %s LTS" % version, NAME="Ubuntu", VERSION_ID=version,
                             VERSION="%s LTS" % version, VERSION_CODENAME=codename, ID=id, ID_LIKE="debian",
                             UBUNTU_CODENAME=codename)
    h = _base(DEBIAN, release, running, ["apt-get", "apt", "dpkg", "dpkg-query", "reboot"])
    h.add_tool("dpkg", rule("dpkg", argv=DPKG_REPAIR[1:]))  # nothing to configure
    h.add_tool("dpkg-query", rule("dpkg-query", argv=DEBIAN.ca_query[1:],
                                  out="ca-certificates\t20210119\nopenssl\t1.1.1w-0+deb11u1\n"))
    h.add_tool("apt-get",
               rule("apt-get", argv=["update"],
                    out="Hit:1 http://deb.debian.org/debian %s InRelease\n"
                        "Get:2 http://security.debian.org/debian-security %s-security InRelease [48.4 kB]\n"
                        "Reading package lists...\n" % (codename, codename)),
               rule("apt-get", argv=APT_UPGRADE[1:], out=apt_upgrade_output(newer, codename),
                    create="/boot/vmlinuz-" + newer if newer else None),
               rule("apt-get", argv=["autoremove", "-y"],
                    out="Reading package lists...\nBuilding dependency tree...\n"
                        "0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n"))
    h.upgrade_output = apt_upgrade_output(newer, codename)
    h.newer = newer
    return h


def ubuntu(version="22.04", running="5.15.0-91-generic", newer=None):
    return debian(version, "ubuntu", running, newer)


def redhat(version="8.9", id="rhel", running="4.18.0-513.5.1.el8_9.x86_64", newer=None):
    major = version.split(".")[0]
    if id == "rhel":
        release = os_release(NAME="Red Hat Enterprise Linux", VERSION="%s (Ootpa)" % version, ID=id,
                             ID_LIKE="fedora", VERSION_ID=version, PLATFORM_ID="platform:el%s" % major,
                             PRETTY_NAME="Red Hat Enterprise Linux %s (Ootpa)" % version)
    else:
        release = os_release(NAME="CentOS Linux", VERSION="%s (Core)" % version, ID=id, ID_LIKE="rhel fedora",
                             VERSION_ID=version, PRETTY_NAME="CentOS Linux %s (Core)" % version)
    family = REDHAT if major == "7" else REDHAT_DNF
    h = _base(family, release, running, ["yum", "rpm", "reboot", "needs-restarting"])
    h.add_tool("needs-restarting", rule("needs-restarting", argv=["-r"],
                                        out=YUM_UTILS_REBOOT_NO if major == "7" else DNF_REBOOT_NO))
    # A rescue image sorts first and is never the newest.
    h.kernels = ["0-rescue-3f2a9c0d1e4b4c8f9a7d6e5f4c3b2a19", running]
    h.add_tool("rpm", rule("rpm", argv=REDHAT.ca_query[1:],
                           out="ca-certificates-2023.2.60-1.el%s.noarch\nopenssl-1.1.1k-12.el%s.x86_64\n" %
                               (major, major)))
    h.add_tool("yum",
               rule("yum", argv=YUM_REPOLIST[1:],
                    out="repo id      repo name\nbaseos       BaseOS\nappstream    AppStream\n") if major == "7" else
               rule("yum", argv=YUM_MAKECACHE[1:],
                    out="BaseOS  12 kB/s | 4.1 kB  00:00\nAppStream  15 kB/s | 4.5 kB  00:00\n"
                        "Metadata cache created.\n"),
               rule("yum", argv=YUM_UPDATE[1:], out=yum_update_output(newer, "el" + major),
                    create="/boot/vmlinuz-" + newer if newer else None))
    h.upgrade_output = yum_update_output(newer, "el" + major)
    h.newer = newer
    return h


def centos(version="7", running="3.10.0-1160.105.1.el7.x86_64", newer=None):
    return redhat(version, "centos", running, newer)


def sles(version="15.5", running="5.14.21-150500.55.39-default", newer=None):
    release = os_release(NAME="SLES", VERSION=version.replace(".", "-SP"), VERSION_ID=version,
                         PRETTY_NAME="SUSE Linux Enterprise Server %s" % version.replace(".", " SP"),
                         ID="sles", ID_LIKE="suse")
    h = _base(SUSE, release, running, ["zypper", "rpm", "reboot"])
    h.add_tool("rpm", rule("rpm", argv=SUSE.ca_query[1:],
                           out="ca-certificates-2+git20210309.21162a6-2.1.noarch\nopenssl-1.1.1l-150500.17.25.1\n"
                               "ca-certificates-cacert-1-2.1.noarch\nca-certificates-mozilla-2.62-150200.30.1.noarch\n"))
    h.add_tool("zypper",
               rule("zypper", argv=["refresh"], out="Repository 'SLE-Module-Basesystem15-SP5-Pool' is up to date.\n"
                                                    "All repositories have been refreshed.\n"),
               rule("zypper", argv=ZYPPER_LIST[1:], out=ZYPPER_NO_UPDATES),
               rule("zypper", argv=ZYPPER_REBOOT[1:], out=ZYPPER_REBOOT_NO),
               rule("zypper", argv=["update", "-y"], out=zypper_update_output(newer),
                    create="/boot/vmlinuz-" + newer if newer else None))
    h.upgrade_output = zypper_update_output(newer)
    h.newer = newer
    return h


# --- Another process holds a package manager's lock ------------------------------------

PYTHON = "/usr/bin/python3"  # the real host's, seen on a host with the real tools
HOLDING = "/run/lock-holder-ready"
DPKG_LOCKS = ["/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"]
LISTS_LOCK = "/var/lib/apt/lists/lock"
ARCHIVES_LOCK = "/var/cache/apt/archives/lock"
RPMDB_LOCK = "/var/lib/dnf/rpmdb_lock.pid"

# Takes an fcntl write lock on the whole of each file of argv[2:] (made if
# missing), as apt and dpkg take theirs, says so, holds them for argv[1]
# seconds and ends.
HOLD_LOCKS = """
import fcntl, os, sys, time
fds = []
for path in sys.argv[2:]:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fds.append(fd)
open("%s", "w").close()
time.sleep(float(sys.argv[1]))
""" % HOLDING

# Writes its own pid into the pid file argv[2], as a dnf in the middle of its
# transaction does, says so, lives for argv[1] seconds, then removes the file
# and ends, as dnf does.
HOLD_PID_FILE = """
import os, sys, time
os.makedirs(os.path.dirname(sys.argv[2]), exist_ok=True)
with open(sys.argv[2], "w") as f:
    f.write(str(os.getpid()))
open("%s", "w").close()
time.sleep(float(sys.argv[1]))
os.unlink(sys.argv[2])
""" % HOLDING


# The same with an open file description lock (F_OFD_SETLK), whose holder
# fcntl does not name.
# struct flock on x86-64: l_type, l_whence, l_start, l_len, l_pid (0: the whole file).
OFD_LOCK = "fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqi4x', fcntl.F_WRLCK, 0, 0, 0, 0))"
HOLD_OFD_LOCKS = HOLD_LOCKS.replace("fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)", OFD_LOCK).replace(
    "import fcntl, os", "import fcntl, os, struct")


# Holds the run lock as a live run of the program does: an exclusive flock
# on argv[2] (made if missing), says so, holds it for argv[1] seconds.
RUN_LOCK = "/run/kestrum-system-update.lock"
HOLD_RUN_LOCK = """
import fcntl, os, sys, time
fd = os.open(sys.argv[2], os.O_RDONLY | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
open("%s", "w").close()
time.sleep(float(sys.argv[1]))
""" % HOLDING


def run_lock_holder(seconds):
    """A background command that holds the program's run lock for `seconds`, as a live run would."""
    return [PYTHON, "-c", HOLD_RUN_LOCK, str(seconds), RUN_LOCK], HOLDING


def lock_holder(seconds, *paths, ofd=False):
    """A background command (sandbox.Host.background) that holds the fcntl locks `paths` for `seconds`."""
    return [PYTHON, "-c", HOLD_OFD_LOCKS if ofd else HOLD_LOCKS, str(seconds)] + list(paths), HOLDING


# An agent run, as Puppet's agent holds its catalog-run lock: a process
# named puppet writes its pid into the lock argv[2], says so, keeps it for
# argv[1] seconds, removes it and lives on a while.
HOLD_AGENT_LOCK = """
import os, sys, time
with open("/proc/self/comm", "w") as f:
    f.write("puppet")
with open(sys.argv[2], "w") as f:
    f.write("%%d\\n" %% os.getpid())
open("%s", "w").close()
time.sleep(float(sys.argv[1]))
os.unlink(sys.argv[2])
time.sleep(30)
""" % HOLDING


def agent_run(seconds):
    """A background command: an agent run that holds its catalog-run lock for `seconds`."""
    return [PYTHON, "-c", HOLD_AGENT_LOCK, str(seconds), CATALOG_LOCK], HOLDING


def pid_file_holder(seconds, path):
    """A background command whose pid is in the pid file `path` for `seconds`."""
    return [PYTHON, "-c", HOLD_PID_FILE, str(seconds), path], HOLDING


def busy(command):
    """The line of the run's wait for another package manager, held by a process named `command`."""
    return P(r"Package manager is busy \(process [0-9]+, %s\), waiting up to 600 seconds" % re.escape(command))


# --- Management API scripts --------------------------------------------------------

STATUS = "GET /api/window/now"
CLOSE = "PUT /api/window/close/"


def window(status_answer, close_answer=None):
    return {"routes": {STATUS: status_answer, CLOSE: close_answer or {"status": 204}}}


def window_open(close_answer=None):
    return window({"status": 200, "body": '{"data": "yes"}',
                   "headers": {"Content-Type": "application/json"}}, close_answer)


def window_closed():
    return window({"status": 200, "body": '{"data": "no"}', "headers": {"Content-Type": "application/json"}})


# --- Disk guard ---------------------------------------------------------------------

def crafted_mounts(host, *mounts):
    """Makes the disk guard see `mounts` (source, mount point, type) through HOST_PROC."""
    host.hostproc = {"mountinfo": mountinfo(*mounts)}
    return host


ROOT_AND_BOOT = (("/dev/vda1", "/", "ext4"), ("/dev/vda2", "/boot", "ext4"))
