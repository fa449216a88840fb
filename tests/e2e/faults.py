"""The fault matrix: whole runs on hosts whose API, tools or files misbehave.

Each case asserts the exit status, the log lines, that the run ended within
its time limit (every case; see run_cases.check) and the agent's state at
the end. The commands of a run dying by a signal come from one table
(STEPS x SIGNALS); the faults already covered by cases.py are not repeated
here (SKIP names them).
"""

import re

from expect import (CLOSE_FAIL, api_stop, close_stop, collector, full, listing_fails, noop_lines,
                    partitions_line_repeats, reboot_host, up_to_update, upto, window_not_open, with_,
                    with_refresh_failed)
from hosts import (ACTIVE, APT_UPGRADE, CLEANUP, CLOSED, DEBIAN, DISABLE, DISABLED_FAIL, DISABLED_LOCK,
                   DISABLED_OK, ENABLE, ENABLED_FAIL, ENABLED_OK, NEWER, NOOP, NOOP_DONE, NOOP_FAILED, NOOP_OUTPUT,
                   NOT_REMOVED, NO_RUNNING_KERNEL, P, REBOOT, REDHAT, START, STATUS, SUSE, UNAME, debian, redhat,
                   sles, window, window_closed, window_open)
from sandbox import SIM_DIR, mountinfo, rule

CASES = []
case = collector(CASES)

G = "fault"
SIGNALS = ((9, "killed"), (15, "terminated"), (11, "segmentation fault"))
MAKE_FAILED = "Failed to make api request to kestrum"


def _enable_failed(e):
    """Every clean-up of `e` finds the agent cannot be enabled."""
    out = []
    for line in e["log"]:
        if line == ENABLED_OK:
            out += [ENABLED_FAIL, NOT_REMOVED]
        else:
            out.append(line)
    e["log"] = out
    e["agent_disabled"] = True
    return e


# --- Every command of a run, killed at its step ----------------------------------------
#
# A step: (label, family base, host changes, the dying command, what the run then shows).
# `expect(h, text)` gets the host and the runner's "signal: ..." text.

def _ca_missing(h):
    """The CA query reports the packages missing, so the install commands run."""
    fam = h.family
    h.add_tool(fam.ca_query[0], rule(fam.ca_query[0], argv=fam.ca_query[1:], exit=1))


def _full_with_installs(h, text):
    e = full(h)
    e["calls"] = [h.family.ca_query] + h.family.ca_install + e["calls"][1:]
    return e


def _noop_killed(h, text):
    return dict(exit=0, log=[START, ACTIVE] + noop_lines(error=text) + [NOOP_FAILED],
                calls=[h.family.ca_query, NOOP], requests=[STATUS], stdout="Info: Using environment\n",
                agent_disabled=False)


def _disable_killed(h, text):
    e = full(h)
    e["log"][e["log"].index(DISABLED_OK)] = DISABLED_FAIL
    return e


def _upgrade_killed(h, text):
    log, calls = up_to_update(h)
    return dict(exit=1, log=log + [text], calls=calls + [h.family.upgrade], requests=[STATUS],
                stdout=NOOP_OUTPUT + "Unpacking...\n", agent_disabled=True)


def _uname_killed(h, text):
    e = full(h)
    e["log"] = upto(e["log"], CLOSED) + [NO_RUNNING_KERNEL] + CLEANUP
    e["calls"] = upto(e["calls"], UNAME) + [ENABLE]
    return e


def _enable_killed(h, text):
    return _enable_failed(full(h))


def _same_as_full(h, text):
    return full(h)


def _reboot_killed(h, text):
    """The reboot command is waited for: one killed by a signal is no reboot."""
    e = full(h)
    e["log"].insert(e["log"].index(NEWER) + 1,
                    "The reboot could not be started: reboot was killed by signal " + text.split(" ", 1)[1])
    return e


def _refresh_killed(h, text):
    return with_refresh_failed(full(h), h, "%s failed: %s" % (h.family.refresh[0], text))


def _steps():
    steps = []
    for base in (debian, sles, redhat):
        fam = base().family
        steps.append(("CA query", base, None, fam.ca_query, _same_as_full))
        for cmd in fam.ca_install:
            steps.append(("CA install %r" % " ".join(cmd[:2]), base, _ca_missing, cmd, _full_with_installs))
        steps.append(("refresh", base, None, fam.refresh, _refresh_killed))
        steps.append(("upgrade", base, None, fam.upgrade, _upgrade_killed))
    steps += [
        ("no-op run", debian, None, NOOP, _noop_killed),
        ("disable", debian, None, DISABLE, _disable_killed),
        ("dpkg repair", debian, None, DEBIAN.repair, _same_as_full),
        ("autoremove", debian, None, DEBIAN.final, _same_as_full),
        ("uname -r", debian, None, UNAME, _uname_killed),
        ("enable, both clean-ups of a reboot", reboot_host, None, ENABLE, _enable_killed),
        ("reboot", reboot_host, None, REBOOT, _reboot_killed),
    ]
    return steps


# (family, command, signal) already run by cases.py.
SKIP = {("debian", tuple(DEBIAN.ca_query), 9), ("debian", tuple(NOOP), 9), ("debian", tuple(NOOP), 15),
        ("debian", tuple(DISABLE), 9), ("debian", tuple(DEBIAN.final), 9), ("debian", tuple(UNAME), 9),
        ("debian", tuple(DEBIAN.repair), 9)}
for _fam in (DEBIAN, SUSE, REDHAT):
    SKIP |= {(_fam.name, tuple(_fam.refresh), 9), (_fam.name, tuple(_fam.upgrade), 9)}

for label, base, setup, cmd, expect in _steps():
    for sig, text in SIGNALS:
        h = base()
        if (h.family.name, tuple(cmd), sig) in SKIP:
            continue
        if setup:
            setup(h)
        out = {tuple(NOOP): "Info: Using environment\n", tuple(h.family.upgrade): "Unpacking...\n"}.get(tuple(cmd))
        h.add_tool(cmd[0], rule(cmd[0], argv=cmd[1:], out=out, signal=sig))
        e = expect(h, "signal: " + text)
        case(G, "%s %s dies by %s" % (h.family.name, label, text), h, e)

# --- The program's standard output --------------------------------------------------------
# (/dev/full during the upgrade: update/standard output cannot be written.)

h = with_(debian(), lambda h: h.add_tool("puppet", rule("puppet", argv=NOOP[1:])), stdout_closed=True)
log, calls = up_to_update(h)
case(G, "standard output closed: the upgrade's output cannot be written", h, exit=1,
     log=log + ["write standard output: bad file descriptor"], calls=calls + [DEBIAN.upgrade], requests=[STATUS],
     agent_disabled=True)
# The no-op run's output cannot be written either: the copy's error is logged,
# the agent's own exit status (0) decides, and the upgrade then fails for good.
for label, knob, err in (("closed", "stdout_closed", "write standard output: bad file descriptor"),
                         ("/dev/full", "stdout_to_full", "write standard output: no space left on device")):
    h = with_(debian(), **{knob: True})
    log, calls = up_to_update(h)
    log.insert(log.index(NOOP_DONE), err)
    case(G, "standard output %s from the no-op run on" % label, h, exit=1,
         log=log + [err], calls=calls + [DEBIAN.upgrade], requests=[STATUS], agent_disabled=True)

# --- Tools that print without end, or close their output and go on -------------------------

GIB = 1 << 30


def program_memory_flat(limit_kib):
    def check(r, c):
        try:
            with open(r.dir + "/program-status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            return ["the upgrade did not record the program's memory"]
        hwm = int(status["VmHWM"].split()[0])
        return [] if hwm < limit_kib else ["the program's peak resident size was %d KiB" % hwm]
    return check


def stdout_bytes(n):
    return lambda r, c: [] if r.stdout_bytes == n else ["%r bytes on standard output, not %d" % (r.stdout_bytes, n)]


h = debian()
h.stdout_keep = len(NOOP_OUTPUT) + 4096
h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], steps=[
    {"fill": GIB}, {"parent_status": SIM_DIR + "/program-status"}]))
h.timeout = 60
e = full(h)
e["stdout"] = P(r"(?s)" + re.escape(NOOP_OUTPUT) + r"Get:1 .*")
case(G, "the upgrade prints a gibibyte: all copied, memory flat", h, e,
     checks=[stdout_bytes(len(NOOP_OUTPUT) + GIB), program_memory_flat(64 * 1024)], max_duration=45)
h = debian()
h.add_tool("apt-get", rule("apt-get", argv=["update"], steps=[
    {"fill": GIB}, {"parent_status": SIM_DIR + "/program-status"}]))
h.timeout = 60
case(G, "the refresh prints a gibibyte: all read line by line, memory flat", h, full(h),
     checks=[program_memory_flat(64 * 1024)], max_duration=45)


def waited_for(cmd, seconds):
    """The command after `cmd` started only once `cmd` had ended, `seconds` after its start."""
    def check(r, c):
        got = [[x["tool"]] + x["argv"] for x in r.calls]
        if cmd not in got or got.index(cmd) + 1 >= len(got):
            return ["no command after %s" % " ".join(cmd)]
        i = got.index(cmd)
        gap = r.calls[i + 1]["time"] - r.calls[i]["time"]
        return [] if gap >= seconds else ["%s started %.2f s after %s" % (got[i + 1], gap, " ".join(cmd))]
    return check


EARLY_CLOSE = [{"close_stdout": True}, {"sleep": 1.5}]
for label, cmd, first in (("CA query", DEBIAN.ca_query, "ca-certificates\t1\n"),
                          ("no-op run", NOOP, NOOP_OUTPUT),
                          ("disable", DISABLE, ""),
                          ("refresh", DEBIAN.refresh, "Reading package lists...\n"),
                          ("upgrade", DEBIAN.upgrade, None),
                          ("uname -r", UNAME, None)):
    h = debian()
    out = {"upgrade": h.upgrade_output, "uname -r": h.running + "\n"}.get(label, first)
    steps = ([{"stdout": out}] if out else []) + EARLY_CLOSE
    if cmd == DISABLE:
        steps.append({"create": DISABLED_LOCK, "content": "{}"})
    h.add_tool(cmd[0], rule(cmd[0], argv=cmd[1:], steps=steps))
    case(G, "%s closes its output and runs on: waited for" % label, h, full(h), checks=[waited_for(cmd, 1.4)])
h = debian()
h.add_tool("apt-get", rule("apt-get", argv=APT_UPGRADE[1:], steps=[{"stdout": "E: broken\n"}] + EARLY_CLOSE,
                           exit=100))
log, calls = up_to_update(h)
case(G, "upgrade closes its output, then fails: its status counts", h, exit=0, log=log + [DEBIAN.fail] + CLEANUP,
     calls=calls + [DEBIAN.upgrade, ENABLE], requests=[STATUS], stdout=NOOP_OUTPUT + "E: broken\n",
     agent_disabled=False, checks=[waited_for(DEBIAN.upgrade, 1.4)])

# --- The management API ---------------------------------------------------------------------
# (Connection refused: api/status: no server listening. Unknown CA: api/status:
# server certificate not trusted, self-signed server certificate. Client
# certificate refused: api/client certificate: refused by the server. Close
# timing out: api/close: 15 s limit.)

for label, cert, why in (("expired", "server-expired", P(".*expired.*")),
                         ("for another host", "server-otherhost", P(".*(match|subject).*")),
                         ("issued by an unknown CA", "server-otherca", P(".*(issuer|unable to get local).*"))):
    h = with_(debian(), server_cert=cert)
    case(G, "API server certificate %s" % label, h,
         api_stop(h, [MAKE_FAILED, P("unexpected error fetching service window url: " + why.pattern)], requests=()))

h = with_(debian(), api=window({"status": 200, "body": '{"data": "yes"}',
                                                        "reset_mid_body": True, "delay_mid_body": 0.5}))
case(G, "API status reset in the middle of the body", h,
     api_stop(h, [P("unexpected error reading response body: .+")]))
h = with_(debian(), api=window_open({"status": 204, "body": "accepted, thank you",
                                                             "reset_mid_body": True, "delay_mid_body": 0.5}))
case(G, "API close reset in the middle of its (unread) body: done", h, full(h))

BIG = 64 << 20
h = with_(debian(), api=window_open())
h.api["routes"][STATUS] = {"status": 200, "body": '{"data": "yes", "padding": ""}', "pad": {"text": "x", "count": BIG,
                                                                                          "at": 28}}
case(G, "API status body of 64 MiB: a failed read at the 4 MiB limit", h,
     api_stop(h, ["unexpected error reading response body: answer body larger than 4194304 bytes, not read"]))
h = with_(debian(), api=window({"status": 503, "body": "<html>", "pad": {"text": "y",
                                                                                              "count": 1 << 20}}))
case(G, "API error body of 1 MiB: logged whole", h,
     api_stop(h, [P("Response: <html>y{%d}" % (1 << 20)), "http status is not 200; status code: 503"]))

for label, location, extra, why in (
        ("another host, whose name the certificate does not hold", "https://other.example/api/window/now",
         ["other.example"], P(r".*other\.example.*(match|subject).*")),
        ("a host that does not resolve", "https://nowhere.example/api/window/now", [], P(".*nowhere.example.*")),
        ("plain http on the API host", "http://{api_host}/api/window/now", [], P(r'.*"http://.*'))):
    h = with_(debian(), api=window({"status": 302, "redirect": location}), extra_hosts=extra)
    case(G, "API status redirected to %s" % label, h,
         api_stop(h, [MAKE_FAILED, P("unexpected error fetching service window url: " + why.pattern)]))
h = with_(debian(), api=window_open({"status": 307, "redirect":
                                                             "http://{api_host}/api/window/close/again"}))
case(G, "API close redirected to plain http", h, close_stop(h, [MAKE_FAILED] + CLOSE_FAIL))

# --- Host files --------------------------------------------------------------------------------
# (/etc/os-release a directory: host//etc/os-release unreadable (a directory).
# mountinfo missing with mounts present: kernel/disk: /proc/1/mounts when there
# is no mountinfo. Both missing: kernel/disk: no mount table.)

h = with_(debian(), passwd=None, api=window_closed())
case(G, "no /etc/passwd: USER and HOME decide", h, window_not_open(h))
h = with_(debian(), lambda h: h.env.update(USER="alice"), passwd=None)
case(G, "no /etc/passwd, USER alice", h, exit=1, log=["exiting, script needs to be run as root, current user is alice"],
     calls=[], requests=[])
h = with_(debian(), lambda h: h.env.update(HOME=""), passwd=None)
case(G, "no /etc/passwd, HOME empty", h, exit=1, log=[P(r".*\$HOME.*")], calls=[], requests=[])
MALFORMED = ("garbage without colons\n"
             "root:x:0\n"
             "root:x:zero:0:root:/root:/bin/bash\n"
             "root:x:0:none:root:/root:/bin/bash\n"
             ":x:0:0:no name:/:/bin/sh\n"
             "-root:x:0:0::/root:/bin/sh\n"
             "\x01\x02:\x7f:0:\n"
             "long:" + "y" * 100000 + ":5:5::/:/bin/sh\n"
             "\n")
h = with_(debian(), passwd=MALFORMED + "root:x:0:0:root:/root:/bin/bash\n", api=window_closed())
case(G, "/etc/passwd with malformed lines before root's", h, window_not_open(h))
h = with_(debian(), lambda h: h.env.update(USER="alice"), passwd=MALFORMED)
case(G, "/etc/passwd with malformed lines only: USER decides", h, exit=1,
     log=["exiting, script needs to be run as root, current user is alice"], calls=[], requests=[])

h = with_(debian(), lambda h: h.files.update({"/boot": "not a directory\n"}), boot_size=None, kernels=[])
case(G, "/boot unreadable (a file)", h, full(h))


GOOD = mountinfo(("/dev/vda1", "/", "ext4"), ("/dev/vda2", "/boot", "ext4"))
for label, hostproc, err in (
        ("mountinfo with one malformed line among good ones", {"mountinfo": GOOD + "37 1 8:3 / /srv\n"},
         'cannot parse line 3 of .+/1/mountinfo: "37 1 8:3 / /srv"'),
        ("mountinfo line without its separator", {"mountinfo": GOOD.replace(" - ", " ", 1)},
         'cannot parse line 1 of .+/1/mountinfo: ".+"'),
        ("mounts (no mountinfo) with a malformed line", {"mountinfo": None,
                                                          "mounts": "/dev/vda1 / ext4 rw 0 0\n/dev/vda2\n"},
         'cannot parse line 2 of .+/1/mounts: "/dev/vda2"')):
    h = reboot_host()
    h.hostproc = hostproc
    case(G, "disk: " + label, h, listing_fails(h, P(err)), checks=[partitions_line_repeats])

# The API goes away during the upgrade: the close finds nobody listening.
h = debian()
h.api["routes"][STATUS] = dict(h.api["routes"][STATUS], stop_listening=True)
case(G, "API connection refused at the close", h,
     close_stop(h, [MAKE_FAILED] + CLOSE_FAIL, requests=[STATUS]),
     checks=[lambda r, c: [] if len(r.connections) == 1 else ["%d connections reached the API" % len(r.connections)]])
