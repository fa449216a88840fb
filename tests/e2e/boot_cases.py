"""The boot loader's fallback around a reboot into a newer kernel.

Debian's cases run the machine's real GRUB tools (grub-common and
grub2-common: grub-editenv, grub-reboot, grub-set-default) on the sandbox's
/boot/grub, whose grub.cfg the real grub-mkconfig wrote for the host's two
kernels; the environment block is read back with grub-editenv after the run.
grub-mkconfig probes the device that holds /boot, so the menu is written
once per suite, outside the sandbox, in a private mount namespace with a
loop-mounted ext4 image as /boot (nothing reaches the machine's /boot); the
sandbox gets the file, as a host's /boot/grub has it after update-grub.
On a base root (run_cases.py --base-root: the Debian 11 root) the tools
and the grub-mkconfig are that root's own, the menu written in it.

RHEL's and SLES's tools (grub2-reboot, grubby, grub2-once, grub2-set-default)
cannot run here: they are simulated, with the entries of the unit tests'
fixtures (cmd/kestrum-system-update/testdata/boot_loader, each file naming
its source).
"""

import os
import re
import shutil
import subprocess
import threading

from expect import collector, full, window_not_open, with_
from hook_cases import (NEWER_KERNEL, RECORD, RUNNING, UNBOOTABLE, after_checks, hooked, record, script, series,
                        this_boot_now)
from hosts import NO_FALLBACK, REBOOT, UNAME, debian, redhat, sles, window_closed
from sandbox import rule

CASES = []
case = collector(CASES)

G = "boot"
GRUB_DIR = "/srv/grub"
ENVBLK = "/boot/grub/grubenv"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmd", "kestrum-system-update",
                        "testdata", "boot_loader")
ONCE = "Booting kernel %s once; %s stays the default until %s has come back" % (NEWER_KERNEL, RUNNING, NEWER_KERNEL)
NOW_DEFAULT = "Kernel %s is now the boot loader's default" % NEWER_KERNEL
CAME_BACK = "Came back after the reboot on kernel " + NEWER_KERNEL


# Run by `sh -c` in a private mount namespace: the ext4 image as /boot of
# the base root (read only), with the kernels' files, then that root's own
# grub-mkconfig; the menu is copied out, with the version of the
# grub-mkconfig that wrote it.
MKCONFIG = r'''
set -e
image=$1 root=$2 out=$3; shift 3
if [ "$root" != / ]; then
  mount --bind "$root" "$root"
  mount -o remount,bind,ro "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
fi
mount -o loop "$image" "$root/boot"
trap 'umount "$root/boot"' EXIT
mkdir "$root/boot/grub"
for v in "$@"; do echo kernel > "$root/boot/vmlinuz-$v"; echo initrd > "$root/boot/initrd.img-$v"; done
chroot "$root" /usr/sbin/grub-mkconfig -o /boot/grub/grub.cfg 2>/dev/null
cp "$root/boot/grub/grub.cfg" "$out/grub.cfg"
chroot "$root" /usr/sbin/grub-mkconfig --version > "$out/made-by"
'''


def _menu(d, base_root):
    """grub.cfg from the real grub-mkconfig (the base root's own) for RUNNING and NEWER_KERNEL,
    and each kernel's entry (old-id, new-id: its submenu path of ids) beside it."""
    image = os.path.join(d, "boot.img")
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, stdin=subprocess.DEVNULL)
    subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", MKCONFIG, "sh", image, base_root,
                    d, RUNNING, NEWER_KERNEL], check=True, stdin=subprocess.DEVNULL)
    os.unlink(image)
    with open(os.path.join(d, "grub.cfg")) as f:
        text = f.read()
    submenu = re.search(r"^submenu .*\$menuentry_id_option '([^']+)'", text, re.M).group(1)
    for name, version in (("old-id", RUNNING), ("new-id", NEWER_KERNEL)):
        entry = re.search(r"\$menuentry_id_option '(gnulinux-%s-advanced-[^']+)'" % re.escape(version), text).group(1)
        with open(os.path.join(d, name), "w") as f:
            f.write("%s>%s" % (submenu, entry))


class _Menu:
    """The menu, made once per suite and base root, in the sandbox's scratch directory."""

    with_base_root = True

    def __init__(self):
        self.lock = threading.Lock()
        self.paths = {}

    def __call__(self, scratch, base_root):
        with self.lock:
            if (scratch, base_root) not in self.paths:
                d = os.path.join(scratch, "grub-menu")
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
                _menu(d, base_root)
                self.paths[scratch, base_root] = d
            return self.paths[scratch, base_root]


menu = _Menu()


def real_grub(h, grub_default="saved", saved=None):
    """`h` with the machine's real GRUB tools under the simulated ones, the real menu, an
    environment block made by grub-editenv (saved_entry: `saved`'s entry, "old-id" or "new-id"),
    and GRUB_DEFAULT=`grub_default` in /etc/default/grub."""
    h.real_tools = True
    h.binds[GRUB_DIR] = menu
    h.files["/etc/default/grub"] = "GRUB_TIMEOUT=5\n" + ("GRUB_DEFAULT=%s\n" % grub_default if grub_default else "")
    h.setup += [["mkdir", "-p", "/boot/grub"], ["cp", GRUB_DIR + "/grub.cfg", "/boot/grub/grub.cfg"],
                ["grub-editenv", ENVBLK, "create"]]
    if saved:
        h.setup.append(["sh", "-c", 'grub-editenv %s set "saved_entry=$(cat %s/%s)"' % (ENVBLK, GRUB_DIR, saved)])
    h.metrics = ""
    return h


def environment_block(h, want):
    """A check: `grub-editenv list` after the run gives `want` ({name: "old-id", "new-id" or a
    text}); the entries are the ids the real menu has. Add it after every other after-command."""
    h.after.append(["sh", "-c", "grub-editenv %s list; echo ==; cat %s/old-id; echo; cat %s/new-id; echo; "
                    "grub-editenv --version; cat %s/made-by" % (ENVBLK, GRUB_DIR, GRUB_DIR, GRUB_DIR)])

    def check(r, c):
        listed, _, ids = r.after[-1].partition("==\n")
        old_id, new_id = ids.splitlines()[:2]
        got = dict(l.split("=", 1) for l in listed.splitlines() if "=" in l)
        expected = {k: {"old-id": old_id, "new-id": new_id}.get(v, v) for k, v in want.items()}
        return [] if got == expected else ["environment block after the run:\n   want %r\n   got  %r" %
                                          (expected, got)]
    return check


def grub_tools_of(release):
    """A check, after environment_block's: the grub-editenv that the run's tools came with and
    the grub-mkconfig that wrote the menu are both GRUB of `release` (as in "2.06-3~deb11u6")."""
    def check(r, c):
        versions = r.after[-1].partition("==\n")[2].splitlines()[2:4]
        wrong = [v for v in versions if not re.search(r"\(GRUB\) \S*%s" % re.escape(release), v)]
        return ["GRUB tools not of %s: %r" % (release, versions)] if wrong or len(versions) != 2 else []
    return check


def fallback_line(e, line):
    e["log"][e["log"].index(NO_FALLBACK)] = line
    return e


# --- Before the reboot: the real tools on Debian -----------------------------------------

h = real_grub(debian(newer=NEWER_KERNEL))
e = fallback_line(full(h), ONCE)
e["stdout"] = None
check_record = after_checks(h, (RECORD, this_boot_now(extra="boot_fallback=yes\n")))
case(G, "debian, GRUB_DEFAULT=saved: the running kernel the default, the new one once (real GRUB tools)", h, e,
     checks=[check_record, environment_block(h, {"next_entry": "new-id", "saved_entry": "old-id"}),
             series(kestrum_system_update_boot_fallback=1)])

for grub_default in ("0", None):
    h = real_grub(debian(newer=NEWER_KERNEL), grub_default=grub_default)
    e = fallback_line(full(h), "No fallback kernel for this reboot: the boot loader boots the newest kernel "
                               "(GRUB_DEFAULT=0)")
    e["stdout"] = None
    case(G, "debian, GRUB_DEFAULT=%s: no fallback, the reboot as before, the environment block untouched (real GRUB "
            "tools)" % (grub_default or " unset"), h, e,
         checks=[after_checks(h, (RECORD, this_boot_now())), environment_block(h, {}),
                 series(kestrum_system_update_boot_fallback=0)])

h = real_grub(debian(newer=NEWER_KERNEL))
e = full(h, no_reboot=True)
e["stdout"] = None
case(G, "-no-reboot: no fallback line, the environment block untouched (real GRUB tools)", h, ["-no-reboot"], e,
     checks=[environment_block(h, {})])

# --- After the reboot --------------------------------------------------------------------

BACK_RECORD = record(kernel=NEWER_KERNEL, extra="running=%s\nboot_fallback=yes\n" % RUNNING)

h = real_grub(hooked(with_(debian(running=NEWER_KERNEL), api=window_closed()), post_reboot={"10-ready": script()}),
              saved="old-id")
h.kernels.append(RUNNING)
h.files[RECORD] = BACK_RECORD
e = window_not_open(h, [CAME_BACK, "Running post-reboot hook 10-ready", NOW_DEFAULT])
e.update(calls=[h.family.ca_query, UNAME], stdout=None)
case(G, "came back on the new kernel, the post-reboot hooks pass: it becomes the default (real GRUB tools)", h, e,
     checks=[after_checks(h, (RECORD, None)), environment_block(h, {"saved_entry": "new-id"})])

h = real_grub(hooked(with_(debian(running=NEWER_KERNEL), api=window_closed()),
                     post_reboot={"10-ready": script("exit 3")}), saved="old-id")
h.kernels.append(RUNNING)
h.files[RECORD] = BACK_RECORD
e = window_not_open(h, [CAME_BACK, "Running post-reboot hook 10-ready", "post-reboot hook 10-ready failed (exit status 3)"])
e.update(calls=[h.family.ca_query, UNAME], stdout=None)
case(G, "came back on the new kernel, a post-reboot hook fails: the old one stays the default (real GRUB tools)", h, e,
     checks=[after_checks(h, (RECORD, record(kernel=NEWER_KERNEL, extra="running=%s\ncame_back=yes\nboot_fallback=yes\n"
                                                                  % RUNNING))),
             environment_block(h, {"saved_entry": "old-id"})])

h = real_grub(hooked(with_(debian(), api=window_closed()), post_reboot={"10-ready": script()}), saved="old-id")
h.kernels.append(NEWER_KERNEL)
h.files[RECORD] = BACK_RECORD
e = window_not_open(h, ["Came back after the reboot on kernel %s, not on %s: the boot loader did not boot it" %
                        (RUNNING, NEWER_KERNEL), "Running post-reboot hook 10-ready"])
e.update(calls=[h.family.ca_query, UNAME], stdout=None)
case(G, "came back on the old kernel: the one-shot spent, remembered, the old one stays the default "
        "(real GRUB tools)", h, e,
     checks=[after_checks(h, (RECORD, None), (UNBOOTABLE, NEWER_KERNEL + "\n")),
             environment_block(h, {"saved_entry": "old-id"})])

# --- A tool that fails vetoes nothing ----------------------------------------------------

with open(os.path.join(FIXTURES, "debian-grub.cfg")) as f:
    DEBIAN_MENU = f.read().replace("5.10.0-46-amd64", NEWER_KERNEL).replace("5.10.0-32-amd64", RUNNING)
h = debian(newer=NEWER_KERNEL)
h.files["/etc/default/grub"] = "GRUB_DEFAULT=saved\n"
h.boot_files.update({"grub/grub.cfg": DEBIAN_MENU, "grub/grubenv": "# GRUB Environment Block\n" + "#" * 999})
h.add_tool("grub-set-default", rule("grub-set-default"))
h.add_tool("grub-reboot", rule("grub-reboot", err="grub-editenv: error: cannot rename the file\n", exit=1))
h.metrics = ""
e = fallback_line(full(h), "No fallback kernel for this reboot: grub-reboot: exit status 1")
entry = "gnulinux-advanced-/dev/vda>gnulinux-%s-advanced-/dev/vda"
at = e["calls"].index(REBOOT)
# The default kept, the one-shot failed: the new kernel becomes the default, as a reboot without a fallback.
e["calls"][at:at] = [["grub-set-default", entry % RUNNING], ["grub-reboot", entry % NEWER_KERNEL],
                     ["grub-set-default", entry % NEWER_KERNEL]]
case(G, "debian: grub-reboot fails: the new kernel the default again, the line, the reboot all the same", h, e, checks=[series(kestrum_system_update_boot_fallback=0)])

# --- RHEL and SLES: their own tools, simulated -------------------------------------------

RH_OLD, RH_NEW = "4.18.0-477.10.1.el8_8.x86_64", "4.18.0-513.5.1.el8_9.x86_64"
MACHINE = "0c8d6e2f4a1b4c3d9e8f7a6b5c4d3e2f"
h = redhat("8.9", running=RH_OLD, newer=RH_NEW)
h.files["/etc/default/grub"] = "GRUB_TIMEOUT=5\nGRUB_DEFAULT=saved\nGRUB_ENABLE_BLSCFG=true\n"
h.boot_files["grub2/grubenv"] = "# GRUB Environment Block\nsaved_entry=%s-%s\n" % (MACHINE, RH_NEW) + "#" * 950
for v in (RH_OLD, RH_NEW):
    with open(os.path.join(FIXTURES, "rhel8-entries", "%s-%s.conf" % (MACHINE, v))) as f:
        h.boot_files["loader/entries/%s-%s.conf" % (MACHINE, v)] = f.read()
h.add_tool("grub2-reboot", rule("grub2-reboot"))
h.add_tool("grubby", rule("grubby"))
e = fallback_line(full(h), "Booting kernel %s once; %s stays the default until %s has come back" %
                  (RH_NEW, RH_OLD, RH_NEW))
at = e["calls"].index(REBOOT)
e["calls"][at:at] = [["grubby", "--set-default", "/boot/vmlinuz-" + RH_OLD], ["grub2-reboot", "%s-%s" % (MACHINE, RH_NEW)]]
case(G, "rhel 8: the default set back with grubby, the BLS entry once with grub2-reboot (simulated tools)", h, e)

SUSE_OLD, SUSE_NEW = "4.12.14-95.24-default", "4.12.14-95.48-default"
with open(os.path.join(FIXTURES, "sles-grub.cfg")) as f:
    SUSE_MENU = f.read()
h = sles("12.4", running=SUSE_OLD, newer=SUSE_NEW)
h.files["/etc/default/grub"] = "GRUB_DEFAULT=saved\n"
h.boot_files.update({"grub2/grub.cfg": SUSE_MENU, "grub2/grubenv": "# GRUB Environment Block\n" + "#" * 999})
h.add_tool("grub2-once", rule("grub2-once"))
h.add_tool("grub2-set-default", rule("grub2-set-default"))
e = fallback_line(full(h), "Booting kernel %s once; %s stays the default until %s has come back" %
                  (SUSE_NEW, SUSE_OLD, SUSE_NEW))
at = e["calls"].index(REBOOT)
e["calls"][at:at] = [["grub2-set-default", "Advanced options for SLES 12-SP4>SLES 12-SP4, with Linux " + SUSE_OLD],
                     ["grub2-once", "Advanced options for SLES 12-SP4>SLES 12-SP4, with Linux " + SUSE_NEW]]
case(G, "sles 12: the default kept with grub2-set-default, the entry once with grub2-once (simulated tools)", h, e)

# The host came back on RHEL's new kernel: grubby makes it the default.
h = hooked(with_(redhat("8.9", running=RH_NEW), api=window_closed()))
h.kernels.append(RH_OLD)
h.files["/etc/default/grub"] = "GRUB_DEFAULT=saved\n"
h.boot_files["grub2/grubenv"] = "# GRUB Environment Block\nsaved_entry=%s-%s\n" % (MACHINE, RH_OLD) + "#" * 950
h.add_tool("grubby", rule("grubby"))
h.files[RECORD] = record(kernel=RH_NEW, extra="running=%s\nboot_fallback=yes\n" % RH_OLD)
e = window_not_open(h, ["Came back after the reboot on kernel " + RH_NEW,
                        "Kernel %s is now the boot loader's default" % RH_NEW])
e.update(calls=[h.family.ca_query, UNAME, ["grubby", "--set-default", "/boot/vmlinuz-" + RH_NEW]])
case(G, "rhel: came back on the new kernel, no post-reboot hooks: grubby makes it the default (simulated tools)", h,
     e, checks=[after_checks(h, (RECORD, None))])
