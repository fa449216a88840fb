"""The end-to-end suite: every case module, in the order their cases run.

Each module of MODULES holds a CASES list of its own; nothing is added to
a table by importing a module.
"""

import copy

import boot_cases
import cases
import faults
import hook_cases
import hostile_cases
import metrics_cases
import realtools

MODULES = (cases, faults, realtools, metrics_cases, hook_cases, hostile_cases, boot_cases)
CASES = [c for m in MODULES for c in m.CASES]

# --- The same runs on a Debian 11 root ------------------------------------------------
#
# run_cases.py --base-root DIR runs these instead of the table above: the
# cases named here, with their own expectations, on the libraries, dynamic
# loader cache and OpenSSL configuration of a Debian 11 root (debootstrap
# from Debian's packages), with the CA bundle where Debian 11 keeps it. They
# show that the binary under test (built there, or the portable build) finds
# its libraries and trust anchors on that release and speaks TLS with them.
DEBIAN11_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
BOOT_SAVED = "boot/debian, GRUB_DEFAULT=saved: the running kernel the default, the new one once (real GRUB tools)"
BOOT_NEWEST = ("boot/debian, GRUB_DEFAULT=0: no fallback, the reboot as before, the environment block untouched "
               "(real GRUB tools)")
ON_DEBIAN11_ROOT_IDS = (
    "family/Debian 11",                                  # the whole happy path, with the reboot
    "api/status: server certificate not trusted",        # refused by the verification
    "api/client certificate: refused by the server",     # the handshake fails at the server
    "api/client certificate: certificate with its chain",
    # Debian 11's own apt (2.2) and dpkg: a source that is down beside one
    # that works (apt-get update exits 0 and says so), and its benign warning.
    "real/debian: a source that is down beside one that works: the refresh fails, the update installs",
    "real/debian: a source configured twice (apt's warning) is a refresh that succeeded",
    # Debian 11's own GRUB tools (grub-common 2.06-3~deb11u*, which
    # root.py adds to the root) on a grub.cfg from its own grub-mkconfig.
    BOOT_SAVED,
    BOOT_NEWEST,
)
# More checks for a case's run on the root.
ON_DEBIAN11_ROOT_CHECKS = {
    BOOT_SAVED: [boot_cases.grub_tools_of("deb11")],
    BOOT_NEWEST: [boot_cases.grub_tools_of("deb11")],
}


def _on_debian11_root(case_id):
    found = [c for c in CASES if c.id == case_id]
    if len(found) != 1:
        raise ValueError("no single case %r for the Debian 11 root" % case_id)
    c = copy.copy(found[0])  # host and expectations shared: a run only reads them
    c.group, c.name = "debian11-root", case_id
    checks = ON_DEBIAN11_ROOT_CHECKS.get(case_id)
    if checks:
        c.expect = dict(c.expect, checks=c.expect["checks"] + checks)
    return c


ON_DEBIAN11_ROOT = [_on_debian11_root(i) for i in ON_DEBIAN11_ROOT_IDS]
