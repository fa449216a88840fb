"""What whole runs show: the case record, and the expectations that the case
modules build on (a run that goes all the way, one that stops at the window
query or the close, ...). Holds no cases itself."""

import dataclasses
import os

from hosts import (ACTIVE, CLEANUP, CLOSED, DISABLE, DISABLED_LOCK, DISABLED_OK, ENABLE, ENABLED_OK, ENDING, NEWER,
                   NO_FALLBACK,
                   NOOP, NOOP_DONE, NOOP_FINE, NOOP_OUTPUT, NOOP_START, NOT_ACTIVE, NO_KERNEL, P, REBOOT, START,
                   STATUS, UNAME, debian, refresh_failed)
from sandbox import DEFAULT_CERTNAME, Host

HOST_FIELDS = {f.name for f in dataclasses.fields(Host)}


def upto(seq, item):
    """Everything of `seq` up to and including `item`."""
    return seq[:seq.index(item) + 1]



def close_path(customer="acme", certname=DEFAULT_CERTNAME):
    return "PUT /api/window/close/customer/%s/certname/%s/date/{date}" % (customer, certname)


CLOSE_REQ = close_path()


class Case:
    def __init__(self, group, name, host, *given, **kw):
        """`given`: the command line (a list) and/or expectations (a dict) that
        `kw` then overrides."""
        self.group = group
        self.name = name
        self.host = host
        argv = [x for x in given if isinstance(x, list)]
        expect = [x for x in given if isinstance(x, dict)]
        if len(argv) > 1 or len(expect) > 1 or len(argv) + len(expect) != len(given):
            raise ValueError("%s: give at most one command line and one dict of expectations" % name)
        self.argv = argv[0] if argv else []
        expect = expect[0] if expect else None
        e = dict(exit=0, log=None, stderr=None, stdout=None, calls=None, requests=None,
                 agent_disabled=None, checks=[], client_cn=host.certs,
                 min_duration=None, max_duration=None)
        # A case that only the portable binary passes (run_cases.py --portable).
        self.portable_only = kw.pop("portable_only", False)
        e.update(expect or {})
        e.update(kw)
        unknown = set(e) - {"exit", "log", "stderr", "stdout", "calls", "requests", "agent_disabled", "checks",
                            "client_cn", "min_duration", "max_duration"}
        if unknown:
            raise ValueError("%s: unknown expectation %s" % (name, sorted(unknown)))
        if e["calls"] == []:
            # A run that started no command wrote no tool output and left the agent as it was.
            if e["stdout"] is None:
                e["stdout"] = ""
            if e["agent_disabled"] is None:
                e["agent_disabled"] = DISABLED_LOCK in host.locks
        self.expect = e

    @property
    def id(self):
        return "%s/%s" % (self.group, self.name)


def noop_lines(status=0, error=None):
    """The no-op run's lines up to its verdict line (not included)."""
    middle = [error] if error else (["exit status %d" % status] if status else [])
    return [NOOP_START] + middle + [NOOP_DONE]


def full(h, noop_status=0, no_reboot=False):
    """What a run that goes all the way on host `h` shows."""
    fam = h.family
    kernel = "none" if not h.kernels or h.boot_size is None else ("newer" if h.newer else "equal")
    log = [START, ACTIVE] + noop_lines(noop_status) + [NOOP_FINE, DISABLED_OK, fam.start] + h.patch_state
    if kernel == "none":
        log.append(NO_KERNEL)
    log.append(CLOSED)
    if kernel == "newer":
        log += [ENABLED_OK, ENDING] + ([] if no_reboot else [NO_FALLBACK]) + [NEWER]
    log += CLEANUP
    calls = [fam.ca_query, NOOP, DISABLE] + fam.update_calls() + fam.assess_calls(h)
    if kernel != "none":
        calls.append(UNAME)
    if kernel == "newer":
        calls += [ENABLE] + ([] if no_reboot else [REBOOT])
    calls.append(ENABLE)
    return dict(exit=0, log=log, calls=calls, requests=[STATUS, CLOSE_REQ],
                stdout=NOOP_OUTPUT + h.upgrade_output, agent_disabled=False)


def up_to_update(h, noop_status=0):
    """Log and calls of a run up to its family's start line and refresh command (the
    repair before it included)."""
    fam = h.family
    return ([START, ACTIVE] + noop_lines(noop_status) + [NOOP_FINE, DISABLED_OK, fam.start],
            [fam.ca_query, NOOP, DISABLE] + fam.up_to_refresh())


def with_(host, fn=None, **fields):
    """`host` with `fields` set (each one a field of sandbox.Host), then `fn(host)` applied."""
    unknown = sorted(set(fields) - HOST_FIELDS)
    if unknown:
        raise ValueError("no such host fields: %s" % ", ".join(unknown))
    for name, value in fields.items():
        setattr(host, name, value)
    if fn is not None:
        fn(host)
    return host


def api_stop(h, lines, requests=(STATUS,)):
    """A run that ends at the window query through the clean-up."""
    return dict(exit=0, log=[START] + lines + CLEANUP, calls=[h.family.ca_query, ENABLE],
                requests=list(requests), stdout="", agent_disabled=False)


def close_stop(h, lines, requests=(STATUS, CLOSE_REQ)):
    """A run that ends at the window close through the clean-up."""
    log, calls = up_to_update(h)
    return dict(exit=0, log=log + h.patch_state + lines + CLEANUP,
                calls=calls + h.family.from_upgrade() + h.family.assess_calls(h) + [ENABLE],
                requests=list(requests), stdout=NOOP_OUTPUT + h.upgrade_output, agent_disabled=False)


def window_not_open(h, lines=()):
    return dict(exit=0, log=[START] + list(lines) + [NOT_ACTIVE], calls=[h.family.ca_query],
                requests=[STATUS], stdout="", agent_disabled=False)


def reboot_host(**kw):
    """A Debian 11 host whose upgrade installs a newer kernel."""
    return debian(newer="5.10.0-28-amd64", **kw)


def collector(table):
    """The `case` function of a case module: each call adds a Case to `table`."""
    def case(*args, **kw):
        table.append(Case(*args, **kw))
    return case


CLOSE_FAIL = [P("Failed to close service window .+"), P("Closing service window failed, due to some error .+")]


def listing_fails(h, err):
    """The run on `h` when the mount table cannot be listed: `err`, then the
    fatal line with the same text, right after the close; the agent stays
    disabled."""
    e = full(h)
    e["log"] = upto(e["log"], CLOSED) + [err, P("Failed to fetch partitions: " + err.pattern)]
    e["calls"] = upto(e["calls"], UNAME)
    e["exit"] = 1
    e["agent_disabled"] = True
    return e


def partitions_line_repeats(r, c):
    """The fatal partitions line repeats the line logged before it."""
    i = next((k for k, m in enumerate(r.messages) if m.startswith("Failed to fetch partitions: ")), None)
    if i is None or i == 0:
        return ["no partitions line"]
    want = "Failed to fetch partitions: " + r.messages[i - 1]
    return [] if r.messages[i] == want else ["%r does not repeat %r" % (r.messages[i], r.messages[i - 1])]


def with_refresh_failed(e, h, reason):
    """`e` of a run on `h` whose refresh failed for `reason`: its line right after the refresh."""
    log = e["log"]
    at = log.index(h.family.start) + 1
    while at < len(log) and isinstance(log[at], str) and log[at].startswith("Package manager is"):
        at += 1
    log.insert(at, refresh_failed(reason))
    return e
