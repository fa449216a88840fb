"""The end-to-end suite's main cases: whole runs of the real program on
sandboxed hosts, group by group (options, host, run, api, puppet, update,
kernel, family, resolve). suite.py lists this module with the others.

Each case names a host (hosts.py), the command line, and what the run must
show: exit status, the log messages (date prefix checked, then stripped) or
the raw standard error, standard output, the host tools called in order
with their arguments, the management API requests in order, and the
agent's disabled state at the end. `None` leaves an aspect unchecked.
Request paths may hold {date}: the local date of the sandbox at the moment
the request arrived.
"""

import copy
import json
import os
import re

from expect import (CLOSE_FAIL, CLOSE_REQ, api_stop, close_path, close_stop, collector, full, listing_fails, noop_lines,
                    partitions_line_repeats, reboot_host, up_to_update, upto, window_not_open, with_,
                    with_refresh_failed)
from hosts import (ACTIVE, APT_LIST, APT_UPGRADE, CATALOG_LOCK, CLEANUP, CLOSED, DEBIAN, DISABLE, DISABLED_EXIT,
                   DISABLED_FAIL, DISABLED_LOCK, DISABLED_OK, DNF_CONFIG_ERROR, DNF_REBOOT_YES, DPKG_REPAIR, ENABLE,
                   ENABLED_FAIL, ENDING, NEWER, NOOP, NOOP_FAILED, NOOP_FINE, NOOP_OUTPUT, NOOP_PENDING, NOT_REMOVED,
                   NO_FALLBACK, NO_INITRAMFS, NO_RUNNING_KERNEL, P, PUPPET_BIN, REBOOT, REDHAT, ROOT_AND_BOOT, START,
                   STATUS, SUSE, UNAME, USAGE, YUM_CHECK, YUM_CHECK_KEPT, YUM_REPOLIST, YUM_UPDATE,
                   YUM_UTILS_REBOOT_YES, ZYPPER_LIST, ZYPPER_REBOOT, ZYPPER_REBOOT_YES, agent_run, busy, centos,
                   crafted_mounts, debian, holds_output, lock_holder, mountinfo, not_found, os_release, patch_state,
                   redhat, refresh_failed, run_lock_holder, sles, ubuntu, window, window_closed, window_open)
from sandbox import DEFAULT_CERTNAME, SIM_DIR, SSL_DIR, STATE_DIR, rule


# --- The table ----------------------------------------------------------------------

CASES = []
case = collector(CASES)


# Command line: the parser's own stops and the forms of -no-reboot.
for argv in (["-h"], ["-help"], ["--h"], ["--help"], ["-h", "-no-reboot=yes"]):
    case("options", "help " + " ".join(argv), debian(), argv, exit=0, stderr=USAGE, stdout="", calls=[],
         requests=[])
for argv, line in (
        (["-x"], "flag provided but not defined: -x"),
        (["--reboot=now"], "flag provided but not defined: -reboot"),
        (["-no-reboot=yes"], 'invalid boolean value "yes" for -no-reboot: parse error'),
        (["-no-reboot="], 'invalid boolean value "" for -no-reboot: parse error'),
        (["---no-reboot"], "bad flag syntax: ---no-reboot"),
        (["-=x"], "bad flag syntax: -=x"),
        (["-no-reboot", "-y", "now"], "flag provided but not defined: -y")):
    case("options", "bad " + " ".join(argv), debian(), argv, exit=2, stderr=line + "\n" + USAGE, stdout="",
         calls=[], requests=[])
for argv, no_reboot in ((["-no-reboot"], True), (["--no-reboot"], True), (["-no-reboot=true"], True),
                        (["--no-reboot=1"], True), (["-no-reboot=F"], False), (["-no-reboot=false"], False),
                        (["-no-reboot", "false"], True), (["now", "-no-reboot"], False),
                        (["--", "-no-reboot"], False), (["-no-reboot", "-no-reboot=0"], False),
                        ([], False)):
    h = reboot_host()
    case("options", "reboot with %s" % (" ".join(argv) or "no option"), h, argv, full(h, no_reboot=no_reboot))

# The run's stops, in the order in which they can happen.
h = with_(debian(), lambda h: h.locks.append(DISABLED_LOCK))
case("run", "agent disabled by an administrator", h, exit=0, log=[START, DISABLED_EXIT],
     calls=[DEBIAN.ca_query], requests=[], stdout="", agent_disabled=True)
h = with_(debian(), lambda h: h.locks.extend([DISABLED_LOCK, CATALOG_LOCK]))
case("run", "agent disabled while an agent run holds its lock", h, exit=0, log=[START, DISABLED_EXIT],
     calls=[DEBIAN.ca_query], requests=[], stdout="", agent_disabled=True, max_duration=4)
h = with_(debian(), api=window_closed())
case("run", "window not open", h, window_not_open(h))
h = with_(debian(), api=window({"status": 500, "body": "internal error"}))
case("run", "window query answered 500", h,
     api_stop(h, ["Response: internal error", "http status is not 200; status code: 500"]))


def lock_goes_away(h):
    # A live agent (the real host's python3 named puppet) holds the lock for 2 s.
    h.real_tools = True
    h.background = [agent_run(2)]


def waited_for_the_agent(r, c):
    noop = next((x for x in r.calls if [x["tool"]] + x["argv"] == NOOP), None)
    if noop is None:
        return ["no no-op run"]
    # The lock is looked at every 5 seconds; it goes away after 2.
    gap = noop["time"] - r.calls[0]["time"]
    return [] if 4.0 <= gap <= 9.0 else ["the no-op run started %.1f s after the CA query, not 5 s" % gap]


h = with_(debian(), lock_goes_away)
case("run", "agent run in progress ends after a few seconds", h, full(h), checks=[waited_for_the_agent],
     min_duration=4.5)


def not_waited_for(r, c):
    noop = next((x for x in r.calls if [x["tool"]] + x["argv"] == NOOP), None)
    if noop is None:
        return ["no no-op run"]
    gap = noop["time"] - r.calls[0]["time"]
    return [] if gap < 3.0 else ["the no-op run started %.1f s after the CA query: the run waited" % gap]


def lock_left(r, c):
    return [] if "agent_catalog_run.lock" in (r.agent_state or []) else ["the stale lock was removed"]


# A catalog-run lock that names no live agent is stale: not waited for, and left for Puppet.
for text, why in (("4242\n", "of a dead agent (a power cut during its run)"),
                  ("1\n", "naming a live process that is no agent"),
                  ("", "without a process id")):
    h = with_(debian(), lambda h: h.files.update({CATALOG_LOCK: text}))
    case("run", "a catalog-run lock %s is not waited for" % why, h, full(h), checks=[not_waited_for, lock_left],
         max_duration=4)


# The run lock cannot be taken (here: a link in its place, never followed): the run goes
# on, but takes nothing over, as it cannot tell a live run from a dead one.
RUN_LOCK_FAILED = "Failed to take the run lock: open /run/kestrum-system-update.lock: too many levels of symbolic links"
h = debian()
h.real_tools = True
h.setup = [["ln", "-s", "/root/elsewhere", "/run/kestrum-system-update.lock"]]
e = full(h)
e["log"] = e["log"][:1] + [RUN_LOCK_FAILED] + e["log"][1:]
case("run", "the run lock cannot be taken: the run goes on", h, e)
h = debian()
h.real_tools = True
h.setup = [["ln", "-s", "/root/elsewhere", "/run/kestrum-system-update.lock"]]
h.files[DISABLED_LOCK] = '{"disabled_message":"Puppet has been disabled by the kestrum-system-update script."}'
case("run", "the run lock cannot be taken: an agent left disabled is not taken over", h, exit=0,
     log=[START, RUN_LOCK_FAILED, DISABLED_EXIT], calls=[DEBIAN.ca_query], requests=[], agent_disabled=True)


# A second run, started while the first is active (the first waits in its
# no-op run), stops at once and touches nothing; the first ends as usual.
SECOND_RUN_READY = SIM_DIR + "/first-run-in-noop"


def first_run_ends_as_usual(r, c):
    errors = []
    with open(os.path.join(r.dir, "background-0"), errors="replace") as f:
        first = f.read()
    if "Ending Kestrum System Update Script" not in first:
        errors.append("the first run did not end as usual: %r" % first)
    # The metrics file as the first run's upgrade saw it: its own, still running.
    if 'last_run_outcome{outcome="running"} 1' not in (r.metrics_seen or ""):
        errors.append("the metrics file during the first run: %r" % r.metrics_seen)
    if 'last_run_outcome{outcome="updated"} 1' not in (r.metrics or ""):
        errors.append("the metrics file after the first run: %r" % r.metrics)
    return errors


for ca_missing in (False, True):
    h = debian()
    h.real_tools = True
    h.metrics = ""
    h.add_tool("puppet", rule("puppet", argv=NOOP[1:], steps=[{"create": SECOND_RUN_READY}, {"sleep": 3}]))
    h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], steps=[
        {"copy": "/run/ksu-sim/metrics/kestrum_system_update.prom", "to": SIM_DIR + "/metrics-seen.prom"}]))
    if ca_missing:
        h.add_tool("dpkg-query", rule("dpkg-query", argv=DEBIAN.ca_query[1:], exit=1))
    h.background = [(["/usr/local/sbin/kestrum-system-update"], SECOND_RUN_READY, True)]
    # Every call and request is the first run's: the second takes the run
    # lock right after the root check, before it looks at the CA packages.
    calls = full(h)["calls"]
    if ca_missing:
        calls = calls[:1] + DEBIAN.ca_install + calls[1:]
    case("run", "a second run while the first is active stops at once and touches nothing" +
         (", the CA packages missing: the first installs them, the second nothing" if ca_missing else ""), h,
         exit=0, log=[START, "Another run of this script is in progress, exiting"], calls=calls,
         requests=[STATUS, CLOSE_REQ], checks=[first_run_ends_as_usual])


# A run that finds the run lock held (here by a process that only holds it)
# runs no command, asks nothing, and leaves the live run's metrics file as it
# is, byte for byte: even when the CA packages are missing or a host check
# would fail.
LIVE_FILE = ("# written by the live run\n"
             "kestrum_system_update_last_run_start_timestamp_seconds 1797000000\n"
             'kestrum_system_update_last_run_outcome{outcome="running"} 1\n'
             "kestrum_system_update_last_success_timestamp_seconds 1796990000\n"
             "kestrum_system_update_interrupted_runs_total 3\n")


def live_file_untouched(r, c):
    errors = [] if r.metrics == LIVE_FILE else ["the live run's metrics file became %r" % r.metrics]
    names = sorted(os.listdir(os.path.join(r.dir, "metrics")))
    if names != ["kestrum_system_update.prom"]:
        errors.append("the metrics directory holds %r" % names)
    return errors


for label, change in (
        ("the CA packages missing: no apt command",
         lambda h: h.add_tool("dpkg-query", rule("dpkg-query", argv=DEBIAN.ca_query[1:], exit=1))),
        ("PUPPETCERT unset: no host_unfit", lambda h: h.env.update(PUPPETCERT=None)),
        ("a release not supported: no host_unfit", lambda h: h.env.update(VERSION_ID="10"))):
    h = with_(debian(), change)
    h.real_tools = True
    h.metrics = LIVE_FILE
    h.background = [run_lock_holder(60)]
    case("run", "the run lock held by another, " + label, h, exit=0,
         log=[START, "Another run of this script is in progress, exiting"], calls=[], requests=[], stdout="",
         agent_disabled=False, checks=[live_file_untouched])
h = debian()
case("run", "kernel current: one clean-up", h, full(h))
h = reboot_host()
case("run", "newer kernel: clean-up, reboot, clean-up", h, full(h))
h = reboot_host()
case("run", "newer kernel with -no-reboot", h, ["-no-reboot"], full(h, no_reboot=True))
h = with_(debian(), kernels=[])
case("run", "no kernel image in /boot", h, full(h))
h = with_(debian(), boot_size=None)
case("run", "no /boot at all", h, full(h))
h = with_(debian(), lambda h: h.env.update(ID="ubuntu", VERSION_ID="22.04"))
case("run", "ID and VERSION_ID from the environment win over the file", h, full(h))
h = with_(redhat(), lambda h: h.env.update(ID="rhel", VERSION_ID="9.3"), os_release=debian().os_release)
case("run", "ID from the environment selects the Red Hat family", h, full(h))
h = with_(debian(), os_release=h.os_release.replace("ID=\"debian\"", "ID=\"fedora\""))
h.env.update(ID="debian")
case("run", "unsupported ID in the file, supported one in the environment", h, full(h))

h = reboot_host()
h.remove_tool("reboot")
e = full(h, no_reboot=True)
e["log"].insert(e["log"].index(NEWER), NO_FALLBACK)
e["log"].insert(e["log"].index(NEWER) + 1,
                'The reboot could not be started: exec: "reboot": executable file not found in $PATH')
e["stdout"] += 'exec: "reboot": executable file not found in $PATH\n'  # the runner's start error, in the stream
case("run", "newer kernel, reboot command not found: its line", h, e)
h = reboot_host()
h.add_tool("reboot", rule("reboot", argv=[], err="Failed to talk to init daemon.\n", exit=1))
e = full(h)
e["log"].insert(e["log"].index(NEWER) + 1, "The reboot could not be started: reboot exited with status 1")
e["stdout"] += "Failed to talk to init daemon.\n"
case("run", "newer kernel, reboot command fails once started: its line, its output on ours", h, e)
h = reboot_host()
h.add_tool("reboot", rule("reboot", argv=[], out="Rebooting.\n"))
e = full(h)
e["stdout"] += "Rebooting.\n"
case("run", "newer kernel, reboot command ends well: waited for, its output on ours", h, e)

# Host prerequisites.


def os_release_in_every_command(want):
    def check(r, c):
        errors = []
        for call in r.calls:
            for k, v in want.items():
                if call["env"].get(k) != v:
                    errors.append("%s %s saw %s=%r, not %r" % (call["tool"], call["argv"], k, call["env"].get(k), v))
        return errors or ([] if r.calls else ["no command ran"])
    return check


h = debian()
h.os_release = ("# written by hand\n"
                "export NAME='Debian GNU/Linux'\n"
                "VERSION_ID=\"11\"\n"
                "ID=debian   # the distribution\n"
                "PRETTY_NAME=\"${NAME} ${VERSION_ID} (bullseye)\"\n"
                "HOME_URL=https://www.debian.org/\n"
                "VARIANT=\"first\"\n"
                "VARIANT=\"second\"\n"
                "BUILD_ID='$NAME \\n'\n")
h.env.update(VARIANT_ID="from the caller", LOGO="")
h.os_release += "VARIANT_ID=server\nLOGO=debian-logo\n"
case("host", "os-release values reach every command", h, full(h), checks=[os_release_in_every_command({
    "NAME": "Debian GNU/Linux", "VERSION_ID": "11", "ID": "debian", "PRETTY_NAME": "Debian GNU/Linux 11 (bullseye)",
    "HOME_URL": "https://www.debian.org/", "VARIANT": "second", "BUILD_ID": "$NAME \\n",
    "VARIANT_ID": "from the caller", "LOGO": ""})])
h = with_(debian(), os_release=None)
case("host", "no /etc/os-release", h, exit=1,
     log=["Error loading .env file:open /etc/os-release: no such file or directory"], calls=[], requests=[],
     stdout="")
h = with_(debian(), lambda h: h.files.update({"/etc/os-release/README": "x"}), os_release=None)
case("host", "/etc/os-release unreadable (a directory)", h, exit=1,
     log=[P(r"Error loading \.env file:.*/etc/os-release.*")], calls=[], requests=[])
h = with_(debian(), os_release='NAME="Debian GNU/Linux"\nID-LIKE=debian\nID=debian\n')
case("host", "os-release with a bad key", h, exit=1,
     log=['Error loading .env file:unexpected character "-" in variable name near "ID-LIKE=debian"'],
     calls=[], requests=[], stdout="")
h = with_(debian(), os_release='ID=debian\nNAME="Debian GNU/Linux\nVERSION_ID=11\n')
case("host", "os-release with an unterminated quote", h, exit=1,
     log=['Error loading .env file:unterminated quoted value "Debian GNU/Linux'], calls=[], requests=[],
     stdout="")
h = with_(debian(), passwd="alice:x:0:0:Alice:/root:/bin/bash\n")
case("host", "uid 0 named alice", h, exit=1,
     log=["exiting, script needs to be run as root, current user is alice"], calls=[], requests=[])
h = with_(debian(), passwd="# root:x:0:0::/root:/bin/sh\n+root:x:0:0::/root:/bin/sh\n"
                                                  "toor:x:0:0::/root:/bin/sh\nroot:x:0:0::/root:/bin/sh\n")
case("host", "passwd comments and NIS entries are skipped", h, exit=1,
     log=["exiting, script needs to be run as root, current user is toor"], calls=[], requests=[])
h = with_(debian(), lambda h: h.env.update(USER=""), passwd="daemon:x:1:1::/:/bin/false\n")
case("host", "no passwd entry and USER empty", h, exit=1, log=[P(r".*\$USER.*")], calls=[], requests=[],
     checks=[lambda r, c: ["the line names $HOME too"] if "$HOME" in r.stderr else []])
h = with_(debian(), lambda h: h.env.update(USER=None, HOME=None), passwd="daemon:x:1:1::/:/bin/false\n")
case("host", "no passwd entry, USER and HOME unset", h, exit=1, log=[P(r".*\$USER.*\$HOME.*")], calls=[],
     requests=[])
h = with_(debian(), passwd="daemon:x:1:1::/:/bin/false\n", api=window_closed())
case("host", "no passwd entry: USER and HOME decide", h, window_not_open(h))
h = with_(debian(), lambda h: h.env.update(PUPPETCERT=None))
case("host", "PUPPETCERT unset", h, exit=1, log=["PUPPETCERT env variable not set"], calls=[], requests=[])
h = with_(debian(), lambda h: h.env.update(PUPPETCERT=None, PUPPETPRIVKEY=None))
case("host", "PUPPETCERT and PUPPETPRIVKEY unset", h, exit=1, log=["PUPPETCERT env variable not set"],
     calls=[], requests=[])
h = with_(debian(), lambda h: h.env.update(PUPPETPRIVKEY=None))
case("host", "PUPPETPRIVKEY unset", h, exit=1, log=["PUPPETPRIVKEY env variable not set"], calls=[],
     requests=[])
# An empty path, as an environment file's "PUPPETCERT=" placeholder gives it, names no file: refused
# at the check, before the CA packages are looked at or the API is asked.
for var in ("PUPPETCERT", "PUPPETPRIVKEY"):
    h = with_(debian(), lambda h, var=var: h.env.update({var: ""}))
    case("host", var + " empty", h, exit=1, log=[var + " env variable not set"], calls=[], requests=[])
h = with_(debian(), os_release='ID=debian\nVERSION_ID="11"\n')
case("host", "NAME missing", h, exit=1, log=["NAME env variable not set"], calls=[], requests=[])
h = with_(debian(), lambda h: h.env.update(NAME=""), os_release='ID=debian\nVERSION_ID="11"\n', api=window_closed())
case("host", "NAME empty in the environment counts as present", h, window_not_open(h))
h = with_(debian(), lambda h: h.env.update(PUPPETCERT=None), os_release=None)
case("host", "the first failing check decides the line", h, exit=1,
     log=["Error loading .env file:open /etc/os-release: no such file or directory"], calls=[], requests=[])


def distro(id_, version, base):
    """A host of `base`'s family whose os-release says ID=id_ (and VERSION_ID, unless None)."""
    h = base()
    fields = {"NAME": "Test Linux", "PRETTY_NAME": "Test Linux"}
    if id_ is not None:
        fields["ID"] = id_
    if version is not None:
        fields["VERSION_ID"] = version
    h.os_release = os_release(**fields)
    h.api = window_closed()
    return h


for id_, version, base, line in (
        ("rhel", "7.9", redhat, None), ("rhel", "8.6", redhat, None), ("rhel", "9.3", redhat, None),
        ("centos", "7", centos, None), ("centos", "8", centos, None),
        ("rhel", "10.0", redhat, "Unknown RedHat distribution"),
        ("rhel", "6.10", redhat, "Unknown RedHat distribution"),
        ("rhel", "08.1", redhat, "Unknown RedHat distribution"),
        ("centos", None, centos, "Unknown RedHat distribution"),
        ("sles", "15.5", sles, None), ("sles", "15", sles, None), ("sles", "12.5", sles, None),
        ("sles", "16.0", sles, "Unknown Suse distribution"),
        ("sles", "11.4", sles, "Unknown Suse distribution"),
        ("ubuntu", "18.04", ubuntu, None), ("ubuntu", "20.04", ubuntu, None), ("ubuntu", "22.04", ubuntu, None),
        ("ubuntu", "11", ubuntu, None), ("debian", "11", debian, None), ("debian", "22.04", debian, None),
        ("ubuntu", "22.04.3", ubuntu, "Unknown Ubuntu distribution"),
        ("ubuntu", "24.04", ubuntu, "Unknown Ubuntu distribution"),
        ("debian", "12", debian, "Unknown Ubuntu distribution"),
        ("debian", "11.8", debian, "Unknown Ubuntu distribution"),
        ("RHEL", "8.6", redhat, "Unknown distribution"), ("Ubuntu", "22.04", ubuntu, "Unknown distribution"),
        ("centos ", "7", centos, "Unknown distribution"), ("fedora", "39", redhat, "Unknown distribution"),
        ("opensuse-leap", "15.5", sles, "Unknown distribution"), ("", "11", debian, "Unknown distribution"),
        (None, "11", debian, "Unknown distribution")):
    h = distro(id_, version, base)
    label = "%s %s" % ("ID unset" if id_ is None else "ID %r" % id_,
                       "VERSION_ID unset" if version is None else version)
    if line is None:
        case("host", "accepted: " + label, h, window_not_open(h))
    else:
        case("host", "refused: " + label, h, exit=1, log=[line], calls=[], requests=[], stdout="")

# The CA certificate step: query, install when missing, never visible.
NOISE = dict(out="noise on stdout\n", err="noise on stderr\n")
for base, query_rule, installs in (
        (debian, dict(exit=1, **NOISE), DEBIAN.ca_install),
        (debian, dict(exit=100, out="dpkg-query: no packages found matching ca-certificates\n"), DEBIAN.ca_install),
        (redhat, dict(exit=1, **NOISE), REDHAT.ca_install),
        (sles, dict(exit=1, **NOISE), SUSE.ca_install),
        (debian, dict(signal=9), []),
        (redhat, dict(exit=0, **NOISE), [])):
    h = base()
    fam = h.family
    h.add_tool(fam.ca_query[0], rule(fam.ca_query[0], argv=fam.ca_query[1:], **query_rule))
    for cmd in installs:
        h.add_tool(cmd[0], rule(cmd[0], argv=cmd[1:], exit=100, **NOISE))
    e = full(h)
    e["calls"] = [fam.ca_query] + installs + e["calls"][1:]
    case("host", "CA query %s on %s" % ("killed" if "signal" in query_rule else "exit %d" % query_rule["exit"],
                                        fam.name), h, e)
h = with_(debian(), lambda h: h.remove_tool("dpkg-query"))
e = full(h)
e["calls"] = e["calls"][1:]
case("host", "dpkg-query not found: nothing installed", h, e)
h = with_(debian(), lambda h: (h.add_tool("dpkg-query", rule("dpkg-query", exit=1)), h.remove_tool("apt")),
          patch_state=patch_state(pending="unknown"))  # no apt to list the pending updates either
e = full(h)
case("host", "CA packages missing and apt not found", h, e)

# The management API: the window query.
for label, host_change, lines in (
        ("key does not belong to the certificate", dict(key_file="unrelated.key"),
         ["Failed to load host cert & key pair", P("unexpected error fetching service window url: .+")]),
        ("certificate file missing", dict(env={"PUPPETCERT": "/etc/puppetlabs/puppet/ssl/certs/gone.pem"}),
         ["Failed to load host cert & key pair", P("unexpected error fetching service window url: .+")]),
        ("no server listening", dict(api=None),
         ["Failed to make api request to kestrum", P("unexpected error fetching service window url: .+")]),
        ("server certificate not trusted", dict(trust_server_ca=False),
         ["Failed to make api request to kestrum", P("unexpected error fetching service window url: .+")]),
        ("self-signed server certificate", dict(server_cert="selfsigned"),
         ["Failed to make api request to kestrum", P("unexpected error fetching service window url: .+")])):
    h = with_(debian(), **host_change)
    e = api_stop(h, lines, requests=())
    case("api", "status: " + label, h, e)
for label, answer, lines, reqs in (
        ("connection closed without an answer", {"close_without_answer": True},
         ["Failed to make api request to kestrum", P("unexpected error fetching service window url: .+")],
         [STATUS]),
        ("body cut short", {"status": 200, "body": '{"data": "yes"}', "content_length": 100, "close_mid_body": True},
         [P("unexpected error reading response body: .+")], [STATUS]),
        ("answer 204", {"status": 204}, ["Response: ", "http status is not 200; status code: 204"], [STATUS]),
        ("answer 201 with the window open", {"status": 201, "body": '{"data": "yes"}'},
         ['Response: {"data": "yes"}', "http status is not 200; status code: 201"], [STATUS]),
        ("answer 404", {"status": 404, "body": "not found"},
         ["Response: not found", "http status is not 200; status code: 404"], [STATUS]),
        ("answer 500 with a line break", {"status": 500, "body": "oops\n"},
         ["Response: oops\\n", "http status is not 200; status code: 500"], [STATUS]),
        ("answer 503 gzip-encoded", {"status": 503, "body": "busy", "gzip": True},
         ["Response: busy", "http status is not 200; status code: 503"], [STATUS]),
        ("too many redirects", {"redirect": "/api/window/now"},
         ["Failed to make api request to kestrum", P("unexpected error fetching service window url: .+")],
         [STATUS] * 10)):
    h = with_(debian(), api=window(answer))
    case("api", "status: " + label, h, api_stop(h, lines, requests=reqs))

TIMEOUT_LINE = P("unexpected error fetching service window url: .+")
h = with_(debian(), api=window({"status": 200, "body": '{"data": "yes"}',
                                                        "delay_before_headers": 25}))
case("api", "status: 15 s limit before the headers", h,
     api_stop(h, ["Failed to make api request to kestrum", TIMEOUT_LINE]), min_duration=14.5, max_duration=20)
h = with_(debian(), api=window({"status": 200, "body": '{"data": "yes"}', "split_at": 4,
                                                        "delay_mid_body": 25}))
case("api", "status: 15 s limit during the body", h,
     api_stop(h, [P("unexpected error reading response body: .+")]), min_duration=14.5, max_duration=20)

for label, body, lines in (
        ("HTML page", "<html><body>Service Unavailable</body></html>",
         ["Failed to parse service window json", "Data field not found in reposne for service window"]),
        ("empty body", "", ["Failed to parse service window json", "Data field not found in reposne for service window"]),
        ("JSON array", '["yes"]', ["Failed to parse service window json",
                                   "Data field not found in reposne for service window"]),
        ("JSON null", "null", ["Data field not found in reposne for service window"]),
        ("data true", '{"data": true}', ["Data field not found in reposne for service window"]),
        ("data null", '{"data": null}', ["Data field not found in reposne for service window"]),
        ("no data member", '{"window": "yes"}', ["Data field not found in reposne for service window"]),
        ("Data with a capital", '{"Data": "yes"}', ["Data field not found in reposne for service window"]),
        ("data no", '{"data": "no"}', []), ("data Yes", '{"data": "Yes"}', []),
        ("data YES", '{"data": "YES"}', []), ("data yes.", '{"data": "yes."}', []),
        ("data y", '{"data": "y"}', []), ("data empty", '{"data": ""}', []),
        ("data yes twice, then no", '{"data": "yes", "data": "no"}', [])):
    h = with_(debian(), api=window({"status": 200, "body": body}))
    case("api", "status: window not open: " + label, h, window_not_open(h, lines))
for label, answer in (
        ("yes with blanks and a line feed", {"status": 200, "body": '{"data": " yes\\n"}'}),
        ("yes with Unicode white space", {"status": 200, "body": '{"data": "\\u00a0\\u0085yes\\u2003\\t"}'}),
        ("yes among other members", {"status": 200, "body": '{"window": 42, "data": "yes", "extra": [1, 2]}'}),
        ("no, then yes", {"status": 200, "body": '{"data": "no", "data": "yes"}'}),
        ("gzip-encoded", {"status": 200, "body": '{"data": "yes"}', "gzip": True}),
        ("chunked", {"status": 200, "body": '{"data": "yes"}', "chunked": True})):
    h = with_(debian(), lambda h: h.api["routes"].update({STATUS: answer}))
    case("api", "status: window open: " + label, h, full(h))
h = with_(debian(), lambda h: h.api["routes"].update({
    STATUS: {"status": 302, "redirect": "/api/window/elsewhere"},
    "GET /api/window/elsewhere": {"status": 200, "body": '{"data": "yes"}'}}))
e = full(h)
e["requests"] = [STATUS, "GET /api/window/elsewhere", CLOSE_REQ]
case("api", "status: redirect followed", h, e)
h = with_(debian(), apisim_args=["--offer-h2"])
case("api", "HTTP/2 is not offered", h, full(h))
h = with_(debian(), lambda h: h.env.update(HTTPS_PROXY="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9",
                                           ALL_PROXY="http://127.0.0.1:9", all_proxy="http://127.0.0.1:9"))
case("api", "proxy settings are ignored", h, full(h))


# Name resolution: /etc/hosts first, then the servers of /etc/resolv.conf
# (a DNS server of the sandbox on a loopback address).
def dns_asked(asked):
    """Whether the DNS server got an A question for the API host (the one name of its zone)."""
    def check(r, c):
        with open(os.path.join(r.dir, "dns-zone.json")) as f:
            names = set(json.load(f))
        got = [q for q in r.dns_queries if q["name"] in names]
        if asked and not any(q["type"] == "A" for q in got):
            return ["the DNS server got no A question for %s: %r" % (sorted(names), r.dns_queries)]
        if not asked and got:
            return ["the DNS server was asked for a name that /etc/hosts holds: %r" % got]
        return []
    return check


# The DNS server's answer leads nowhere: a run that asked it would fail.
h = with_(debian(), dns={"{api_host}": {"A": ["127.0.0.9"], "AAAA": []}})
case("resolve", "API host from /etc/hosts, before DNS", h, full(h), checks=[dns_asked(False)])
h = with_(debian(), api_in_hosts=False, dns={"{api_host}": {"A": ["127.0.0.1"], "AAAA": []}})
case("resolve", "API host only from the DNS server", h, full(h), checks=[dns_asked(True)])

# The portable binary never reads the host's OpenSSL configuration, which
# may name modules built for the host's own OpenSSL: here a provider and an
# engine that do not exist. The file also restricts TLS to one cipher suite
# that the simulator does not offer, so that a program that reads it (the
# dynamic binary does) fails the handshake instead of updating.
MISSING_MODULE_CNF = """config_diagnostics = 1
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
providers = provider_sect
engines = engine_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1.3
Ciphersuites = TLS_AES_128_CCM_8_SHA256
[provider_sect]
default = default_sect
missing = missing_sect
[default_sect]
activate = 1
[missing_sect]
module = /usr/lib/ssl/ksu-missing-provider.so
activate = 1
[engine_sect]
missing = missing_engine_sect
[missing_engine_sect]
dynamic_path = /usr/lib/ssl/ksu-missing-engine.so
default_algorithms = ALL
"""
h = with_(debian(), openssl_cnf=MISSING_MODULE_CNF)
case("portable", "openssl.cnf naming a missing module is not read", h, full(h), portable_only=True)
for label, cert, key, cn in (
        ("RSA key in PKCS #1", "client.pem", "client-rsa1.key", DEFAULT_CERTNAME),
        ("certificate with its chain", "client-chain.pem", "client.key", DEFAULT_CERTNAME),
        ("EC key in SEC 1", "client-ec.pem", "client-ec.key", DEFAULT_CERTNAME),
        ("EC key in PKCS #8", "client-ec.pem", "client-ec-pk8.key", DEFAULT_CERTNAME),
        ("Ed25519 key", "client-ed25519.pem", "client-ed25519.key", DEFAULT_CERTNAME)):
    h = with_(debian(), cert_file=cert, key_file=key)
    case("api", "client certificate: " + label, h, full(h), client_cn=cn)
# The simulator names no acceptable issuers, so the certificate is presented;
# the server refuses it, and the handshake fails.
h = with_(debian(), cert_file="client-other.pem", key_file="client-other.key")
case("api", "client certificate: refused by the server", h,
     api_stop(h, ["Failed to make api request to kestrum", P("unexpected error fetching service window url: .+")],
              requests=()),
     checks=[lambda r, c: [] if any(x["tls"].startswith("error") for x in r.connections)
             else ["the server saw no refused handshake: %r" % r.connections]])

# The management API: the window close.
# The close request resumes the window query's TLS session (TLS 1.3 ticket,
# or TLS 1.2 session): no second full handshake with the host certificate's
# signature, and the server still knows the host from the session.
def close_resumed(r, c):
    got = [(q.get("session_reused"), q.get("client_cn")) for q in r.requests]
    want = [(False, DEFAULT_CERTNAME), (True, DEFAULT_CERTNAME)]
    return [] if got == want else ["(session reused, client CN) of the requests: want %r, got %r" % (want, got)]


for label, args in (("TLS 1.3", []), ("TLS 1.2", ["--tls12-only"])):
    h = with_(debian(), apisim_args=args)
    case("api", "close: resumes the TLS session of the window query, " + label, h, full(h), checks=[close_resumed])
for code in (200, 201, 500, 404):
    h = with_(debian(), api=window_open({"status": code, "body": "not logged"}))
    case("api", "close: answer %d" % code, h,
         close_stop(h, ["Closing service window failed, wrong response code from API %d" % code]))
for code in (202, 204, 208):
    h = with_(debian(), api=window_open({"status": code, "body": "accepted"}))
    case("api", "close: answer %d" % code, h, full(h))


def same_error(r, c):
    """Both close failure lines end in the same error text."""
    heads = ("Failed to close service window ", "Closing service window failed, due to some error ")
    tails = [m[len(h):] for h in heads for m in r.messages if m.startswith(h)]
    if len(tails) != 2 or tails[0] != tails[1]:
        return ["the two close failure lines do not carry one error: %r" % tails]
    return []


h = with_(debian(), api=window_open({"status": 204, "delay_before_headers": 25}))
case("api", "close: 15 s limit", h, close_stop(h, ["Failed to make api request to kestrum"] + CLOSE_FAIL),
     checks=[same_error], min_duration=14.5, max_duration=22)
h = with_(debian(), api=window_open({"close_without_answer": True}))
case("api", "close: connection closed without an answer", h,
     close_stop(h, ["Failed to make api request to kestrum"] + CLOSE_FAIL), checks=[same_error])
CERT_PATH = "%s/certs/%s.pem" % (SSL_DIR, DEFAULT_CERTNAME)
h = debian()
h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], out=h.upgrade_output, remove=CERT_PATH))
case("api", "close: host certificate removed during the upgrade", h,
     close_stop(h, [P("Failed to fetch hostcert: .*no such file or directory.*"), "In correct format for certname",
                    "Failed to load host cert & key pair"] + CLOSE_FAIL, requests=[STATUS]), checks=[same_error])

for certname, customer, lines in (
        ("web01", "", ["In correct format for certname"]),
        ("web01..example", "", []),
        ("web01.acme", "acme", []),
        # Each of the two is one path segment: bytes outside A-Z a-z 0-9 - . _ ~ are percent-encoded.
        ("web 01.ac/me%+eu.example", "ac%2Fme%25%2Beu", [])):
    h = with_(debian(), certs=certname)
    e = full(h)
    e["log"] = e["log"][:e["log"].index(CLOSED)] + lines + e["log"][e["log"].index(CLOSED):]
    encoded = "".join(ch if ch.isalnum() and ch.isascii() or ch in "-._~" else "%%%02X" % ord(ch) for ch in certname)
    e["requests"] = [STATUS, close_path(customer, encoded)]
    case("api", "close: certname %r" % certname, h, e)
for tz in ("XYZ-14", "XYZ+12"):
    h = with_(debian(), lambda h: h.env.update(TZ=tz))
    case("api", "close: the date is the local date (TZ %s)" % tz, h, full(h))

# Puppet agent control.
for status, verdict in ((0, NOOP_FINE), (2, NOOP_FINE)):
    h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", argv=NOOP[1:], out=NOOP_OUTPUT, exit=status)))
    case("puppet", "no-op exit %d" % status, h, full(h, noop_status=status))
for status, verdict in ((1, NOOP_FAILED), (4, NOOP_PENDING), (6, NOOP_PENDING),
                        (3, "Puppet failed with exit code 3 , aborting."),
                        (5, "Puppet failed with exit code 5 , aborting."),
                        (7, "Puppet failed with exit code 7 , aborting."),
                        (255, "Puppet failed with exit code 255 , aborting.")):
    h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", argv=NOOP[1:], out=NOOP_OUTPUT, exit=status)))
    case("puppet", "no-op exit %d" % status, h, exit=0, log=[START, ACTIVE] + noop_lines(status) + [verdict],
         calls=[DEBIAN.ca_query, NOOP], requests=[STATUS], stdout=NOOP_OUTPUT, agent_disabled=False)
h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", argv=NOOP[1:], steps=[
    {"stdout": "Info: one\n"}, {"stderr": "Warning: two\n"}, {"stdout": "Notice: three\n"}], exit=2)))
e = full(h, noop_status=2)
e["stdout"] = "Info: one\nWarning: two\nNotice: three\n" + h.upgrade_output
case("puppet", "no-op output and errors merged in order", h, e)
# A no-op run that cannot be started or is killed counts as a failed run.
for label, change, error, out in (
        ("puppet not found", lambda h: h.remove_tool("puppet"), not_found("puppet"), not_found("puppet") + "\n"),
        ("no-op killed", lambda h: h.add_tool("puppet", rule("puppet", argv=NOOP[1:], out="Info: Using environment\n",
                                                             signal=9)),
         "signal: killed", "Info: Using environment\n"),
        ("no-op terminated", lambda h: h.add_tool("puppet", rule("puppet", argv=NOOP[1:], signal=15)),
         "signal: terminated", "")):
    h = with_(debian(), change)
    calls = [DEBIAN.ca_query] + ([] if label == "puppet not found" else [NOOP])
    case("puppet", label, h, exit=0, log=[START, ACTIVE] + noop_lines(error=error) + [NOOP_FAILED],
         calls=calls, requests=[STATUS], stdout=out, agent_disabled=False)
h = with_(debian(), lambda h: (h.remove_tool("puppet"),
                               h.files.update({PUPPET_BIN: ("not a program\n", 0o755)})))
case("puppet", "puppet cannot be executed", h, exit=0,
     log=[START, ACTIVE] + noop_lines(error=P(".*puppet.*")) + [NOOP_FAILED], calls=[DEBIAN.ca_query],
     requests=[STATUS], stdout=P(".*puppet.*\n"), agent_disabled=False)

for label, disable_rule in (("disable exit 1", dict(exit=1)), ("disable killed", dict(signal=9))):
    h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", prefix=["agent", "--disable"], **disable_rule)))
    e = full(h)
    e["log"][e["log"].index(DISABLED_OK)] = DISABLED_FAIL
    case("puppet", label + ": the run goes on", h, e)
for label, enable_rule in (("enable exit 1", dict(exit=1)), ("enable killed", dict(signal=9))):
    h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", argv=["agent", "--enable"], **enable_rule)))
    e = full(h)
    e["log"][-2:] = [ENABLED_FAIL, NOT_REMOVED, ENDING]
    e["agent_disabled"] = True
    case("puppet", label + " at the end", h, e)
    h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", argv=["agent", "--enable"], **enable_rule)), api=window({"status": 500, "body": "x"}))
    e = api_stop(h, ["Response: x", "http status is not 200; status code: 500"])
    e["log"][-2:] = [ENABLED_FAIL, NOT_REMOVED, ENDING]
    case("puppet", label + " in the clean-up after a failed query", h, e)
h = debian()
h.add_tool("puppet", rule("puppet", argv=NOOP[1:], out=NOOP_OUTPUT, remove=PUPPET_BIN))
e = full(h)
e["log"][e["log"].index(DISABLED_OK)] = DISABLED_FAIL
e["log"][-2:] = [ENABLED_FAIL, NOT_REMOVED, ENDING]
e["calls"] = [c for c in e["calls"] if c not in (DISABLE, ENABLE)]
case("puppet", "puppet gone after the no-op run: disable and enable cannot start", h, e)
h = debian()
h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], out=h.upgrade_output, remove=PUPPET_BIN))
e = full(h)
e["log"][-2:] = [ENABLED_FAIL, NOT_REMOVED, ENDING]
e["calls"] = [c for c in e["calls"] if c != ENABLE]
e["agent_disabled"] = True
case("puppet", "puppet gone during the upgrade: enable cannot start", h, e)

# yum 3 (CentOS 7) with skip_if_unavailable=1 and a repository whose every
# mirror failed: its repolist exits 0, its words say it (yum 3.4.3's and
# urlgrabber's texts).
YUM3_SKIPPED = ("Loaded plugins: fastestmirror\n"
                "http://127.0.0.1:9/repodata/repomd.xml: [Errno 14] curl#7 - \"Failed connect to 127.0.0.1:9; "
                "Connection refused\"\n"
                "Trying other mirror.\n"
                "failure: repodata/repomd.xml from acme-mirror: [Errno 256] No more mirrors to try.\n"
                "repo id              repo name              status\n"
                "base/7/x86_64        CentOS-7 - Base        10,072\n"
                "repolist: 10,072\n")
h = centos()
h.add_tool("yum", rule("yum", argv=YUM_REPOLIST[1:], out=YUM3_SKIPPED))
case("update", "redhat 7: yum 3 skips a repository whose mirrors all failed: the refresh failed, the upgrade runs", h,
     with_refresh_failed(full(h), h, "yum could not read 1 repositories: acme-mirror"))
# A mirror failed and the next one answered: a refresh that succeeded.
h = centos()
h.add_tool("yum", rule("yum", argv=YUM_REPOLIST[1:], out=YUM3_SKIPPED.replace(
    "failure: repodata/repomd.xml from acme-mirror: [Errno 256] No more mirrors to try.\n", "")))
case("update", "redhat 7: yum 3 tries another mirror, which answers: the refresh succeeded", h, full(h))

# Package update.
for base in (debian, sles, redhat):
    h = base()
    fam = h.family
    h.add_tool(fam.refresh[0], rule(fam.refresh[0], argv=fam.refresh[1:], out="refresh failed\n", exit=100))
    case("update", "%s refresh fails: the upgrade still runs" % fam.name, h,
         with_refresh_failed(full(h), h, "%s exited with status 100" % fam.refresh[0]))
    h = base()
    h.add_tool(fam.refresh[0], rule(fam.refresh[0], argv=fam.refresh[1:], signal=9))
    case("update", "%s refresh killed: the upgrade still runs" % fam.name, h,
         with_refresh_failed(full(h), h, "%s failed: signal: killed" % fam.refresh[0]))
    for status in (100, 1) if fam is DEBIAN else (4, 103) if fam is SUSE else (1,):
        h = base()
        h.add_tool(fam.upgrade[0], rule(fam.upgrade[0], argv=fam.upgrade[1:], out="E: something broke\n",
                                        exit=status))
        log, calls = up_to_update(h)
        case("update", "%s upgrade exit %d" % (fam.name, status), h, exit=0, log=log + [fam.fail] + CLEANUP,
             calls=calls + [fam.upgrade, ENABLE], requests=[STATUS], stdout=NOOP_OUTPUT + "E: something broke\n",
             agent_disabled=False)
    h = base()
    h.add_tool(fam.upgrade[0], rule(fam.upgrade[0], argv=fam.upgrade[1:], out="Unpacking...\n", signal=9))
    log, calls = up_to_update(h)
    case("update", "%s upgrade killed" % fam.name, h, exit=1, log=log + ["signal: killed"],
         calls=calls + [fam.upgrade], requests=[STATUS], stdout=NOOP_OUTPUT + "Unpacking...\n",
         agent_disabled=True)
for base, tool in ((debian, "apt-get"), (sles, "zypper"), (redhat, "yum")):
    h = with_(base(), lambda h: h.remove_tool(tool))
    fam = h.family
    calls = [fam.ca_query, NOOP, DISABLE] + ([fam.repair] if fam.repair else [])
    case("update", "%s: %s not found" % (fam.name, tool), h, exit=1,
         log=[START, ACTIVE] + noop_lines() + [NOOP_FINE, DISABLED_OK, fam.start,
                                               refresh_failed("%s failed: %s" % (tool, not_found(tool))), not_found(tool)],
         calls=calls, requests=[STATUS], stdout=NOOP_OUTPUT + not_found(tool) + "\n", agent_disabled=True)
# The patch state after the upgrade: each answer on its own, none stops the run.
YUM_UPDATES = ("\nacme-agent.noarch                    2.0-1.el8                    updates\n"
               "python3-a-package-with-a-long-name-devel.x86_64\n"
               "                                     3.6.8-56.el8_9               appstream\n"
               "Obsoleting Packages\n"
               "grub2-tools.x86_64                   1:2.02-150.el8               baseos\n"
               "    grub2-tools.x86_64               1:2.02-148.el8               @baseos\n")
for label, base, change, lines in (
        ("redhat: needs-restarting says a reboot is needed", redhat,
         lambda h: h.add_tool("needs-restarting", rule("needs-restarting", argv=["-r"], exit=1, out=DNF_REBOOT_YES)),
         patch_state(reboot="yes")),
        ("redhat: CentOS 7's needs-restarting says a reboot is needed", centos,
         lambda h: h.add_tool("needs-restarting", rule("needs-restarting", argv=["-r"], exit=1,
                                                       out=YUM_UTILS_REBOOT_YES)),
         patch_state(reboot="yes")),
        # Every error of dnf exits 1, as its yes does: without the words, no answer.
        ("redhat: needs-restarting's configuration error is no answer", redhat,
         lambda h: h.add_tool("needs-restarting", rule("needs-restarting", argv=["-r"], exit=1,
                                                       err=DNF_CONFIG_ERROR)),
         patch_state(reboot="unknown")),
        # The opt-in reboot is not taken on a failure.
        ("redhat: needs-restarting's configuration error with KESTRUM_REBOOT_WHEN_REQUIRED=yes: no reboot", redhat,
         lambda h: (h.add_tool("needs-restarting", rule("needs-restarting", argv=["-r"], exit=1,
                                                        err=DNF_CONFIG_ERROR)),
                    h.env.update(KESTRUM_REBOOT_WHEN_REQUIRED="yes")),
         patch_state(reboot="unknown")),
        # A host whose environment translates: the reboot question alone runs
        # with LC_ALL=C and without LANGUAGE (run_cases.py checks every call).
        ("redhat: the reboot question is asked untranslated", redhat,
         lambda h: h.env.update(LC_ALL="de_DE.UTF-8", LANGUAGE="de:en", LANG="de_DE.UTF-8"),
         patch_state()),
        ("suse: the reboot question is asked untranslated", sles,
         lambda h: h.env.update(LC_ALL="de_DE.UTF-8", LANGUAGE="de:en"),
         patch_state()),
        ("suse: zypper needs-rebooting says a reboot is needed", sles,
         lambda h: h.add_tool("zypper", rule("zypper", argv=ZYPPER_REBOOT[1:], exit=102, out=ZYPPER_REBOOT_YES)),
         patch_state(reboot="yes")),
        ("suse: zypper needs-rebooting's 102 without its words is no answer", sles,
         lambda h: h.add_tool("zypper", rule("zypper", argv=ZYPPER_REBOOT[1:], exit=102,
                                             err="Unexpected exception.\n")),
         patch_state(reboot="unknown")),
        ("redhat: needs-restarting not installed", redhat, lambda h: h.remove_tool("needs-restarting"),
         patch_state(reboot="unknown")),
        ("redhat: needs-restarting fails", redhat,
         lambda h: h.add_tool("needs-restarting", rule("needs-restarting", argv=["-r"], exit=2)),
         patch_state(reboot="unknown")),
        ("redhat: yum check-update lists updates and obsoletes", centos,
         lambda h: h.add_tool("yum", rule("yum", argv=YUM_CHECK[1:], out=YUM_UPDATES, exit=100),
                              # with the excludes applied, one of them: the other is held
                              rule("yum", argv=YUM_CHECK_KEPT[1:], out=YUM_UPDATES.split("python3")[0], exit=100)),
         patch_state(pending=2)),
        ("redhat: yum check-update fails", redhat,
         lambda h: h.add_tool("yum", rule("yum", argv=YUM_CHECK[1:], out="Error: Cache-only enabled but no cache\n",
                                          exit=1)),
         patch_state(pending="unknown")),
        ("suse: SLES 12's zypper has no needs-rebooting", lambda: sles("12.5"),
         lambda h: h.add_tool("zypper", rule("zypper", argv=ZYPPER_REBOOT[1:], exit=1,
                                             err="Unknown command 'needs-rebooting'\n")),
         patch_state(reboot="unknown")),
        ("suse: zypper list-updates killed", sles,
         lambda h: h.add_tool("zypper", rule("zypper", argv=ZYPPER_LIST[1:], signal=9)),
         patch_state(pending="unknown")),
        ("debian: apt list fails", debian,
         lambda h: h.add_tool("apt", rule("apt", argv=APT_LIST[1:], err="E: Could not open lock file\n", exit=100)),
         patch_state(pending="unknown")),
        ("debian: /run/reboot-required present", ubuntu,
         lambda h: h.files.update({"/run/reboot-required": "*** System restart required ***\n"}),
         patch_state(reboot="yes")),
):
    h = with_(base(), change, patch_state=lines)
    e = full(h)
    if YUM_CHECK in e["calls"] and "lists updates" in label:
        e["calls"].insert(e["calls"].index(YUM_CHECK) + 1, YUM_CHECK_KEPT)
    case("update", "patch state: " + label, h, e)

# The repair of an interrupted dpkg: copied, its outcome never stops the run.
for label, repair_rule, out in (
        ("fails", rule("dpkg", argv=DPKG_REPAIR[1:], out="dpkg: error processing package acme (--configure)\n",
                       exit=1), "dpkg: error processing package acme (--configure)\n"),
        ("killed", rule("dpkg", argv=DPKG_REPAIR[1:], out="Setting up acme (2.0) ...\n", signal=9),
         "Setting up acme (2.0) ...\n"),
        ("not found", None, not_found("dpkg") + "\n")):
    h = debian()
    if repair_rule is None:
        h.remove_tool("dpkg")
    else:
        h.add_tool("dpkg", repair_rule)
    e = full(h)
    e["stdout"] = NOOP_OUTPUT + out + h.upgrade_output
    if repair_rule is None:
        e["calls"].remove(DPKG_REPAIR)
    case("update", "debian dpkg repair %s: copied, the upgrade still runs" % label, h, e)
h = debian()
h.add_tool("apt-get", rule("apt-get", argv=["autoremove", "-y"], exit=100, signal=None))
case("update", "debian autoremove fails: ignored", h, full(h))
h = debian()
h.add_tool("apt-get", rule("apt-get", argv=["autoremove", "-y"], signal=9))
case("update", "debian autoremove killed: ignored", h, full(h))
h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", argv=NOOP[1:])), stdout_to_full=True)
log, calls = up_to_update(h)
case("update", "standard output cannot be written", h, exit=1, log=log + [P(".*(space|ENOSPC).*")],
     calls=calls + [DEBIAN.upgrade], requests=[STATUS], agent_disabled=True)

# The run's own wait for another package manager, with simulated tools. apt
# before 1.9.11 (Ubuntu 18.04) ignores DPkg::Lock::Timeout and fails at once
# on a held lock: the wait comes first. The holder is the real host's python3
# (the real tools underneath); every tool of the run stays simulated.
h = ubuntu("18.04")
h.real_tools = True
h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], lock="/var/lib/dpkg/lock-frontend",
                           out=h.upgrade_output))
h.background = [lock_holder(3, "/var/lib/dpkg/lock-frontend")]
e = full(h)
e["log"].insert(e["log"].index(DEBIAN.start) + 1, busy("python3"))
case("update", "ubuntu 18.04: an apt that fails at once on a held lock upgrades after the run's wait", h, e,
     min_duration=4)
# Pid files that hold no live process's id are not waited for.
h = redhat()
h.files.update({"/var/run/yum.pid": "4242\n", "/var/lib/dnf/rpmdb_lock.pid": "",
                "/var/cache/dnf/metadata_lock.pid": "dnf\n", "/var/cache/dnf/download_lock.pid": "-1"})
# dnf refuses to run with a pid file it cannot read a number from: its name
# is logged once, for the operator to remove it (dnf reads "-1" and "").
e = full(h)
e["log"].insert(e["log"].index(REDHAT.start) + 1, "Lock file /var/cache/dnf/metadata_lock.pid holds no process id, "
                                                  "dnf refuses to run until it is removed")
case("update", "redhat: pid files of a process that has ended or without a number are not waited for", h, e)

# A process that a command leaves behind holding its stream (a daemon that a
# package script started in the background without redirecting its output),
# for each way the update reads its commands: the run goes on once the
# command has ended, says so once, and leaves the process alone (still alive
# when the program has ended). Without that the run would wait as long as
# the process lives: the case's time bound then fails it.
LEFTOVER_EPIPE = SIM_DIR + "/leftover-epipe"
CHATTER = "acme-daemon: still running\n"


def leaves_behind(h, argv, **leave):
    """`h` where `argv` leaves a process behind after its usual output."""
    usual = next((r for r in h.tools.get(argv[0], []) if r.get("argv") == argv[1:]), rule(argv[0], argv=argv[1:]))
    h.add_tool(argv[0], dict(usual, steps=usual["steps"] + [dict(leave=3600, **leave)]))
    h.left_behind = [argv]
    h.timeout = 20
    return h


def leftover_told_epipe(r, c):
    """The leftover's write after the grace failed with EPIPE: the program closed its end of the stream."""
    return [] if os.path.exists(os.path.join(r.dir, os.path.basename(LEFTOVER_EPIPE))) else \
        ["the leftover's writes never failed with EPIPE"]


for label, base, argv, program in (("debian refresh (drained)", debian, DEBIAN.refresh, "apt-get"),
                                   ("debian apt list --upgradable (collected)", debian, APT_LIST, "apt"),
                                   ("suse refresh", sles, SUSE.refresh, "zypper"),
                                   ("suse upgrade (copied)", sles, SUSE.upgrade, "zypper"),
                                   ("redhat refresh", redhat, redhat().family.refresh, "yum"),
                                   ("redhat upgrade", redhat, YUM_UPDATE, "yum")):
    h = leaves_behind(base(), argv)
    e = full(h)
    e["log"].insert(e["log"].index(h.family.start) + 1, holds_output(program))
    case("update", "%s leaves a process holding its output: said once, not waited for" % label, h, e,
         max_duration=10)
# The run's standard output not read for its first 4 s (a stalled journal):
# the upgrade's output, written and ended long before, reaches it in full,
# and no process is said to be left behind (none is).
h = debian()
upgrade = next(r for r in h.tools["apt-get"] if r.get("argv") == APT_UPGRADE[1:])
h.add_tool("apt-get", dict(upgrade, steps=upgrade["steps"] + [{"fill": 500000}]))
h.stdout_stall = 4
e = full(h)
e["stdout"] = P("(?s)" + re.escape(NOOP_OUTPUT + h.upgrade_output) + "Get:1 .*")
case("update", "debian upgrade's output while the run's output is not read for 4 s: all of it, no leftover line",
     h, e, min_duration=4,
     checks=[lambda r, c, n=len(NOOP_OUTPUT + h.upgrade_output) + 500000:
             [] if r.stdout_bytes == n else ["%r bytes on standard output, not %d" % (r.stdout_bytes, n)]])
# A leftover that keeps writing: what it writes is relayed for 5 s after
# the command's end at most, then its writes fail.
h = leaves_behind(debian(), APT_UPGRADE, chatter=CHATTER, every=0.1, epipe=LEFTOVER_EPIPE)
e = full(h)
e["log"].insert(e["log"].index(DEBIAN.start) + 1, holds_output("apt-get"))
e["stdout"] = P(re.escape(NOOP_OUTPUT + h.upgrade_output) + "(%s)+" % re.escape(CHATTER))
case("update", "debian upgrade leaves a process that keeps writing: relayed for 5 s, then its writes fail", h, e,
     min_duration=4.5, max_duration=12, checks=[leftover_told_epipe])


def frontend_from_the_update(r, c):
    errors = []
    for i, call in enumerate(r.calls):
        want = "noninteractive" if i >= 3 else "dialog"  # from the dpkg repair on
        if call["env"].get("DEBIAN_FRONTEND") != want:
            errors.append("%s %s saw DEBIAN_FRONTEND=%r, not %r" % (call["tool"], call["argv"],
                                                                   call["env"].get("DEBIAN_FRONTEND"), want))
    return errors


h = with_(reboot_host(), lambda h: h.env.update(DEBIAN_FRONTEND="dialog"))
case("update", "DEBIAN_FRONTEND replaced from the update on", h, full(h), checks=[frontend_from_the_update])

# Kernel check, disk guard and reboot.
# A newer kernel without the initramfs the running one boots with: no reboot,
# the run ends as with -no-reboot, under its own line.
def without_initramfs(h, no_reboot=False):
    e = full(h, no_reboot=no_reboot)
    e["log"][e["log"].index(NEWER)] = NO_INITRAMFS
    if NO_FALLBACK in e["log"]:
        e["log"].remove(NO_FALLBACK)
    if REBOOT in e["calls"]:
        e["calls"].remove(REBOOT)
    return e


for label, base, name, newer_content in (
        ("debian", lambda: reboot_host(), "initrd.img-%s", None),
        ("debian, the newer one empty", lambda: reboot_host(), "initrd.img-%s", ""),
        ("sles", lambda: sles(newer="5.14.21-150500.55.44-default"), "initrd-%s", None),
        ("centos", lambda: centos(newer="3.10.0-1160.108.1.el7.x86_64"), "initramfs-%s.img", None)):
    h = base()
    h.boot_files[name % h.running] = "initramfs\n"
    if newer_content is not None:
        h.boot_files[name % h.newer] = newer_content
    case("kernel", "initramfs: %s, missing for the newer kernel: no reboot" % label, h, without_initramfs(h))
h = reboot_host()
h.boot_files.update({"initrd.img-" + h.running: "initramfs\n", "initrd.img-" + h.newer: "initramfs\n"})
case("kernel", "initramfs: both kernels have one: reboot", h, full(h))
h = reboot_host()
h.boot_files["initrd.img-" + h.running] = "initramfs\n"
case("kernel", "initramfs: missing, with -no-reboot: the same", h, ["-no-reboot"], without_initramfs(h, True))
h = with_(ubuntu("20.04", running="5.4.0-10-generic"), kernels=["5.4.0-9-generic",
                                                                                      "5.4.0-10-generic"])
case("kernel", "version order: 5.4.0-10 after 5.4.0-9, running the newest", h, full(h))
h = ubuntu("20.04", running="5.4.0-9-generic")
h.kernels = ["5.4.0-9-generic", "5.4.0-10-generic"]
h.newer = "5.4.0-10-generic"
h.boot_files = {"initrd.img-5.4.0-10-generic": "x", "config-5.4.0-10-generic": "x",
                "System.map-5.4.0-10-generic": "x", "vmlinuz": "x", "vmlinuz.old": "x"}
case("kernel", "version order: 5.4.0-10 after 5.4.0-9, running 5.4.0-9", h, full(h))
for label, uname_rule in (("uname exit 1", dict(exit=1)), ("uname killed", dict(signal=9)), ("uname not found", None)):
    h = reboot_host()
    if uname_rule is None:
        h.remove_tool("uname")
    else:
        h.add_tool("uname", rule("uname", argv=["-r"], **uname_rule))
    e = full(h)
    e["log"] = upto(e["log"], CLOSED) + [NO_RUNNING_KERNEL] + CLEANUP
    e["calls"] = e["calls"][:e["calls"].index(UNAME) + (0 if uname_rule is None else 1)] + [ENABLE]
    case("kernel", label, h, e)

for label, size, mounts, kernel_newer, line in (
        ("/boot short", "8m", ROOT_AND_BOOT, True, "/boot has 8388608 bytes of space left, exiting"),
        ("/boot short, listed first", "8m", (ROOT_AND_BOOT[1], ROOT_AND_BOOT[0]), True,
         "/boot has 8388608 bytes of space left, exiting"),
        ("/boot has room", "16m", ROOT_AND_BOOT, True, None),
        ("/boot not a mount of its own", "8m", ROOT_AND_BOOT[:1], True, None),
        ("/boot of a nodev type is not listed", "8m", (ROOT_AND_BOOT[0], ("/dev/vda2", "/boot", "tmpfs")), True, None),
        ("/boot with source none is not listed", "8m", (ROOT_AND_BOOT[0], ("none", "/boot", "ext4")), True, None),
        ("/boot as zfs counts", "8m", (ROOT_AND_BOOT[0], ("rpool/boot", "/boot", "zfs")), True,
         "/boot has 8388608 bytes of space left, exiting"),
        ("/boot short, kernel current", "8m", ROOT_AND_BOOT, False, "/boot has 8388608 bytes of space left, exiting")):
    h = reboot_host() if kernel_newer else debian()
    h.boot_size = size
    crafted_mounts(h, *mounts)
    e = full(h)
    if line is not None:
        e["log"] = upto(e["log"], CLOSED) + [line] + CLEANUP
        e["calls"] = upto(e["calls"], UNAME) + [ENABLE]
    case("kernel", "disk: " + label, h, e)

ROOT_SHORT = P(r"/ has (\d{1,8}|100000000) bytes of space left, exiting")
for label, mounts, short in (
        ("/ short", ROOT_AND_BOOT, True),
        ("/ of a nodev type is not listed", (("/dev/root", "/", "tmpfs"), ROOT_AND_BOOT[1]), False),
        ("/ listed twice", (ROOT_AND_BOOT[0], ROOT_AND_BOOT[1], ROOT_AND_BOOT[0]), True)):
    for newer in (True, False):
        h = reboot_host() if newer else debian()
        h.root_size = "64m"
        crafted_mounts(h, *mounts)
        e = full(h)
        if short:
            e["log"] = upto(e["log"], CLOSED) + [ROOT_SHORT] + CLEANUP
            e["calls"] = upto(e["calls"], UNAME) + [ENABLE]
        case("kernel", "disk: %s, kernel %s" % (label, "newer" if newer else "current"), h, e)

h = reboot_host()
crafted_mounts(h, ROOT_AND_BOOT[0], ("/dev/vdb1", "/srv/gone", "ext4"), ("/dev/vdb2", "/srv/gone too", "xfs"),
               ROOT_AND_BOOT[1])
e = full(h)
e["log"] = upto(e["log"], CLOSED) + ["failed", "failed"] + e["log"][e["log"].index(CLOSED) + 1:]
case("kernel", "disk: free space of a listed mount unknown", h, e)
h = reboot_host()
crafted_mounts(h, ROOT_AND_BOOT[0], ("/dev/vdb1", "/srv/data disk", "ext4"), ROOT_AND_BOOT[1])
h.files["/srv/data disk/.keep"] = ""
case("kernel", "disk: escaped blank in a mount point", h, full(h))
h = reboot_host()
h.hostproc = {"mountinfo": None, "mounts": "/dev/vda1 / ext4 rw 0 0\n/dev/vda2 /boot ext4 rw 0 0\n"}
h.boot_size = "8m"
e = full(h)
e["log"] = upto(e["log"], CLOSED) + ["/boot has 8388608 bytes of space left, exiting"] + CLEANUP
e["calls"] = upto(e["calls"], UNAME) + [ENABLE]
case("kernel", "disk: /proc/1/mounts when there is no mountinfo", h, e)



for label, hostproc, err in (
        ("no mount table", {"mountinfo": None, "mounts": None}, P(".*hostproc/1/mounts.*")),
        ("no filesystem list", {"mountinfo": mountinfo(*ROOT_AND_BOOT), "filesystems": None},
         P(".*hostproc/filesystems.*")),
        ("unparsable mount table", {"mountinfo": "this is not a mount table\n"}, P(".+"))):
    h = reboot_host()
    h.hostproc = hostproc
    case("kernel", "disk: " + label, h, listing_fails(h, err), checks=[partitions_line_repeats])

# The happy path of each distribution family, with a kernel installed by the upgrade.
for label, h in (("Debian 11", reboot_host()),
                 ("Ubuntu 18.04", ubuntu("18.04", running="4.15.0-213-generic", newer="4.15.0-224-generic")),
                 ("Ubuntu 20.04", ubuntu("20.04", running="5.4.0-169-generic", newer="5.4.0-170-generic")),
                 ("Ubuntu 22.04", ubuntu("22.04", running="5.15.0-91-generic", newer="5.15.0-92-generic")),
                 ("RHEL 7.9", redhat("7.9", running="3.10.0-1160.105.1.el7.x86_64",
                                     newer="3.10.0-1160.108.1.el7.x86_64")),
                 ("RHEL 8.9", redhat("8.9", newer="4.18.0-513.9.1.el8_9.x86_64")),
                 ("RHEL 9.3", redhat("9.3", running="5.14.0-362.8.1.el9_3.x86_64",
                                     newer="5.14.0-362.13.1.el9_3.x86_64")),
                 ("CentOS 7", centos("7", newer="3.10.0-1160.108.1.el7.x86_64")),
                 ("SLES 12 SP5", sles("12.5", running="4.12.14-122.183-default", newer="4.12.14-122.186-default")),
                 ("SLES 15 SP5", sles("15.5", newer="5.14.21-150500.55.44-default"))):
    case("family", label, h, full(h))
for label, h in (("Ubuntu 22.04, kernel current", ubuntu()), ("RHEL 8.9, kernel current", redhat()),
                 ("SLES 15 SP5, kernel current", sles())):
    case("family", label, h, full(h))
