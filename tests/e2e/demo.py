#!/usr/bin/env python3
"""One whole run of kestrum-system-update on a sandboxed host, for a newcomer
to watch: the program's log and standard output as they come, then what the
host and the management API saw. Started by scripts/demo.

  demo.py --binary PROG --faketool FAKETOOL [--api-host HOST] [SCENARIO] [-- PROGRAM-ARGS...]
  demo.py --list

A scenario may have a second run, on the same host after its reboot: the
record that the first run left, as if the host had booted since.
"""

import argparse
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apisim"))

import apisim  # noqa: E402
import sandbox  # noqa: E402
from expect import with_  # noqa: E402
from hosts import (APT_UPGRADE, DISABLED_LOCK, NOOP, agent_run, centos, crafted_mounts, debian,  # noqa: E402
                   redhat, rule, sles, ubuntu, window, window_closed)


def pending(h):
    h.add_tool("puppet", rule("puppet", argv=NOOP[1:], exit=6, out=(
        "Info: Using environment 'production'\n"
        "Info: Caching catalog for web01.acme.example\n"
        "Notice: /Stage[main]/Ntp/File[/etc/ntp.conf]/content: current_value '{md5}1f0e...', "
        "should be '{md5}9a3c...' (noop)\n"
        "Error: /Stage[main]/Nginx/Service[nginx]: Could not evaluate: Could not find init script for 'nginx'\n"
        "Notice: Applied catalog in 2.04 seconds\n")))


def upgrade_fails(h):
    h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], exit=100, out=(
        "Reading package lists...\n"
        "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)\n"
        "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), "
        "is another process using it?\n")))


def agent_busy(h):
    # A live agent (the real host's python3 named puppet) holds its lock.
    h.real_tools = True
    h.background = [agent_run(3)]


def boot_full(h):
    h.boot_size = "8m"
    crafted_mounts(h, ("/dev/vda1", "/", "ext4"), ("/dev/vda2", "/boot", "ext4"))


NEWER_DEBIAN = "5.10.0-28-amd64"
HOOKS = "/etc/kestrum-system-update"
RECORD = "/var/lib/kestrum-system-update/reboot"
RECORD_SEEN = sandbox.SIM_DIR + "/record-seen"  # the record as the reboot command saw it
BOOT_BEFORE = "0b7c2d4e-1111-4222-8333-944455556666"  # the boot that the reboot ended

# The operator's hooks of the hook scenarios: a load balancer's drain before
# the reboot and the host put back after it (the balancer is only named).
HOOK_HEAD = ('#!/bin/sh\necho "${0##*/}: $KESTRUM_HOOK_STAGE hook, running $KESTRUM_RUNNING_KERNEL, reboot into '
             '$KESTRUM_REBOOT_KERNEL for $KESTRUM_REBOOT_REASON, cancelled: ${KESTRUM_REBOOT_CANCELLED:-no}"\n')
DRAIN = HOOK_HEAD + ('if [ -e %s ]; then echo "the Puppet agent is disabled while the host drains"; fi\n'
                     'echo "set server be_web/web01 state drain (lb 10.0.0.2)"\n' % DISABLED_LOCK)
CHECK = HOOK_HEAD + 'echo "the cluster cannot lose web01 now: 2 of 3 members down" >&2\nexit 1\n'
READY = HOOK_HEAD + 'echo "set server be_web/web01 state ready (lb 10.0.0.2)"\n'


def grub_saved(h):
    """GRUB keeps a saved default (GRUB_DEFAULT=saved, as the Puppet module's boot_fallback sets it):
    the menu that the real grub-mkconfig writes for both kernels, an environment block, and
    grub-reboot and grub-set-default that write into it as GRUB's own do."""
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmd",
                            "kestrum-system-update", "testdata", "boot_loader")
    with open(os.path.join(fixtures, "debian-grub.cfg")) as f:
        menu = f.read().replace("5.10.0-46-amd64", NEWER_DEBIAN).replace("5.10.0-32-amd64", debian().running)
    h.files["/etc/default/grub"] = "GRUB_DEFAULT=saved\n"
    h.boot_files["grub/grub.cfg"] = menu
    h.boot_files["grub/grubenv"] = "# GRUB Environment Block\n" + "#" * 999
    h.add_tool("grub-reboot", rule("grub-reboot", create="/boot/grub/next_entry"))
    h.add_tool("grub-set-default", rule("grub-set-default", create="/boot/grub/saved_entry"))
    return h


def hooks(h, **stages):
    """`h` with the machine's /bin/sh and the hooks of `stages` (stage -> {name: text})."""
    h.files["/usr/bin/sh"] = {"copy": os.path.realpath("/bin/sh"), "mode": 0o755}
    for stage, files in stages.items():
        for name, text in files.items():
            h.files["%s/%s.d/%s" % (HOOKS, stage.replace("_", "-"), name)] = (text, 0o755)
    return h


def drained_reboot():
    h = hooks(debian(newer=NEWER_DEBIAN), pre_reboot={"10-drain": DRAIN}, post_reboot={"10-ready": READY})
    h.add_tool("reboot", rule("reboot", argv=[], steps=[{"copy": RECORD, "to": RECORD_SEEN}]))
    return h


def came_back(first):
    """The host after the first run's reboot: booted into the new kernel, the window closed, the
    record as that run wrote it with the boot id of the boot before."""
    try:
        with open(os.path.join(first.dir, "record-seen")) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    lines = [l for l in text.splitlines() if not l.startswith("boot_id=")]
    h = hooks(with_(debian(running=NEWER_DEBIAN), api=window_closed()), post_reboot={"10-ready": READY})
    h.files[RECORD] = "\n".join(["boot_id=" + BOOT_BEFORE] + lines) + "\n"
    return h

# name -> (description, host factory, program arguments)
SCENARIOS = {
    "debian11": ("Debian 11, window open, no-op run passes, apt-get installs kernel %s: the reboot decision "
                 "shows (the reboot is only recorded)" % NEWER_DEBIAN,
                 lambda: debian(newer=NEWER_DEBIAN), []),
    "no-reboot": ("as debian11, run with -no-reboot: same decision, no reboot command",
                  lambda: debian(newer=NEWER_DEBIAN), ["-no-reboot"]),
    "one-shot": ("as debian11 on a host whose GRUB keeps a saved default: the new kernel is booted once, "
                 "the running one stays the default until the new one has come back",
                 lambda: with_(drained_reboot(), grub_saved), [],
                 lambda first: with_(came_back(first), grub_saved) if came_back(first) else None),
    "kernel-current": ("Debian 11 whose upgrade brings no kernel: the running kernel is the newest",
                       lambda: debian(), []),
    "window-closed": ("Debian 11, the management API says the window is not open",
                      lambda: with_(debian(), api=window_closed()), []),
    "agent-pending": ("Debian 11, the agent's no-op run reports pending changes (exit 6)",
                      lambda: with_(debian(), pending), []),
    "agent-disabled": ("Debian 11, an administrator has disabled the Puppet agent",
                       lambda: with_(debian(), lambda h: h.locks.append(DISABLED_LOCK)), []),
    "agent-busy": ("Debian 11, an agent run holds its lock for 3 seconds: the run waits for it",
                   lambda: with_(debian(), agent_busy), []),
    "upgrade-fails": ("Debian 11, apt-get upgrade fails (exit 100): clean-up, window left open",
                      lambda: with_(debian(newer=NEWER_DEBIAN), upgrade_fails), []),
    "api-error": ("Debian 11, the window query is answered with 503",
                  lambda: with_(debian(), api=window(
                      {"status": 503, "body": "service unavailable"})), []),
    "boot-full": ("Debian 11 with a newer kernel but only 8 MiB left on /boot: no reboot",
                  lambda: with_(debian(newer=NEWER_DEBIAN), boot_full), []),
    "hooks": ("as debian11 with a pre-reboot drain hook and a post-reboot hook: the drain (the agent still "
              "disabled), the reboot; then the run after the reboot puts the host back",
              drained_reboot, [], came_back),
    "hooks-veto": ("as hooks, with a second pre-reboot hook that vetoes the reboot: the drained host is put "
                   "back at once (KESTRUM_REBOOT_CANCELLED=yes)",
                   lambda: hooks(debian(newer=NEWER_DEBIAN), pre_reboot={"10-drain": DRAIN, "20-check": CHECK},
                                 post_reboot={"10-ready": READY}), []),
    "ubuntu22": ("Ubuntu 22.04, upgrade installs kernel 5.15.0-92-generic",
                 lambda: ubuntu("22.04", newer="5.15.0-92-generic"), []),
    "rhel8": ("Red Hat Enterprise Linux 8.9, yum installs kernel 4.18.0-513.9.1.el8_9.x86_64",
              lambda: redhat("8.9", newer="4.18.0-513.9.1.el8_9.x86_64"), []),
    "centos7": ("CentOS 7, yum update with the kernel current", lambda: centos("7"), []),
    "sles15": ("SUSE Linux Enterprise Server 15 SP5, zypper installs kernel 5.14.21-150500.55.44-default",
               lambda: sles("15.5", newer="5.14.21-150500.55.44-default"), []),
}


def summary(host, r):
    print()
    print("== Commands the host saw, in order ==")
    if not r.calls:
        print("   (none)")
    frontend = None
    for i, c in enumerate(r.calls, 1):
        words = [c["tool"]] + c["argv"]
        line = " ".join(shlex.quote(a) for a in words)
        note = []
        if c["env"].get("DEBIAN_FRONTEND") != frontend:
            frontend = c["env"].get("DEBIAN_FRONTEND")
            note.append("DEBIAN_FRONTEND=%s from here on" % frontend if frontend else "DEBIAN_FRONTEND unset")
        if c["tool"] == "reboot":
            note.append("waited for, at most 60 s; simulated, nothing rebooted")
        print("  %2d  %s%s" % (i, line, ("   [" + "; ".join(note) + "]") if note else ""))
    print()
    print("== API requests the simulator received ==")
    if host.api is None:
        print("   (no simulator)")
    elif not r.requests:
        print("   (none)")
    script = apisim.Script(host.api or {})  # replayed in order, as the simulator answered
    for i, q in enumerate(r.requests, 1):
        a = script.answer_for(q["method"], q["path"])
        print("  %2d  %s %s" % (i, q["method"], q["path"]))
        print("      client certificate CN %s; %s" % (q.get("client_cn"), q.get("tls_version")))
        if q["body"]:
            print("      body %s" % q["body"])
        print("      answered %s%s" % (a.get("status", 302 if "redirect" in a else 200),
                                     (" " + a["body"]) if a.get("body") else ""))
    print()
    print("== Puppet agent at the end ==")
    state = r.agent_state or []
    if "agent_disabled.lock" in state:
        print("   disabled: %s exists" % DISABLED_LOCK)
    else:
        print("   enabled (there is no %s)" % DISABLED_LOCK)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary")
    ap.add_argument("--faketool")
    ap.add_argument("--api-host", default="api.kestrum.example")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("scenario", nargs="?", default="debian11")
    ap.add_argument("program_args", nargs="*")
    args = ap.parse_args()

    if args.list:
        width = max(len(n) for n in SCENARIOS)
        for name, (desc, *_) in SCENARIOS.items():
            print("%-*s  %s" % (width, name, desc))
        return 0
    if args.scenario not in SCENARIOS:
        print("demo: no scenario %r; scripts/demo --list shows them" % args.scenario, file=sys.stderr)
        return 2
    reason = sandbox.check_support()
    if reason:
        print("demo: cannot build the sandboxed host: %s" % reason, file=sys.stderr)
        return 1

    desc, make_host, argv, *then = SCENARIOS[args.scenario]
    host = make_host()
    argv = argv + args.program_args
    sb = sandbox.Sandbox(args.binary, args.faketool, args.api_host)
    try:
        print("demo: scenario %s: %s" % (args.scenario, desc))
        print("demo: running %s on the sandboxed host (log on standard error, tool output on standard output)"
              % " ".join([sandbox.PROGRAM_PATH] + argv))
        print(flush=True)
        r = sb.run(host, argv, name=args.scenario, stream=True)
        print()
        print("demo: the program exited with status %s" % (r.exit if r.signal is None else "signal %d" % r.signal))
        summary(host, r)
        later = then[0](r) if then else None
        if then and later is None:
            print("\ndemo: the run started no reboot, so there is no run after it")
        elif later is not None:
            print()
            print("demo: the host rebooted into %s; the reboot record the first run left (its boot id is "
                  "the boot before now):" % later.running)
            for line in later.files[RECORD].splitlines():
                print("   " + line)
            print("demo: the next run, after the boot (the window is closed by now)")
            print(flush=True)
            r = sb.run(later, argv, name=args.scenario + "-after", stream=True)
            print()
            print("demo: the program exited with status %s" %
                  (r.exit if r.signal is None else "signal %d" % r.signal))
            summary(later, r)
    except sandbox.SandboxError as e:
        print("demo: %s" % e, file=sys.stderr)
        return 1
    finally:
        sb.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
