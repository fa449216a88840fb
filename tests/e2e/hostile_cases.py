"""Whole runs against what a local user or the management API can do to a host.

An ordinary local user (uid 1000) and the `prometheus` service account try
to stop the runs or to steer root's writes and reads; the API answers with
a gzip bomb and with text that would forge log lines; the host certificate
path names a FIFO. Each case expects the run a host without the attacker
shows, plus the line that says what was refused, and then checks that the
attacker got nothing: no lock held, no file at a link's target, no FIFO or
device opened, memory flat, no raw control character in the log.
"""

import os

from expect import api_stop, collector, full, with_
from faults import program_memory_flat
from hosts import ENABLE, PYTHON, RUN_LOCK, START, debian, window
from metrics_cases import metrics
from sandbox import DEFAULT_CERTNAME, METRICS_FILE, SIM_DIR, SSL_DIR, rule

CASES = []
case = collector(CASES)

G = "hostile"
USER = 1000
KEY_PATH = "%s/private_keys/%s.pem" % (SSL_DIR, DEFAULT_CERTNAME)


def as_user(code, uid=USER):
    """A command that runs the Python `code` as `uid` (after the sandbox's root set-up)."""
    return [PYTHON, "-c", "import os, sys\nos.setgid(%d)\nos.setuid(%d)\n%s" % (uid, uid, code)]


def sh(*lines):
    """A set-up or after command: Python `lines` run as root."""
    return [PYTHON, "-c", "import os, sys\n" + "\n".join(lines)]


def after_output(i, want):
    def check(r, c):
        got = r.after[i] if i < len(r.after) else None
        return [] if got == want else ["after command %d printed %r, not %r" % (i, got, want)]
    return check


# --- The run lock ---------------------------------------------------------------------

# The uid-1000 user tries to take the lock as `flock -n LOCK sleep 600` would:
# an open for reading, then the lock. It says how far it got.
TRY_LOCK = """
import errno, fcntl
try:
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("locked", flush=True)
except OSError as e:
    print(errno.errorcode[e.errno], flush=True)
"""
# The same as a process that stays (and would hold the lock), and then
# tells root's part to let the run start.
BEFORE_RUN = """
import os, sys, time
r, w = os.pipe()
if os.fork() == 0:
    os.setgid(%d)
    os.setuid(%d)
%%s
    os.write(w, b"x")
    time.sleep(60)
    os._exit(0)
os.read(r, 1)
open(%r, "w").close()
time.sleep(60)
""" % (USER, USER, SIM_DIR + "/user-tried")
LOCK_STATE = sh("import stat",
                "st = os.lstat(%r)" % RUN_LOCK,
                "print(stat.filemode(st.st_mode), st.st_uid)")

# No lock yet (the first run after a boot), the lock as the last run left it
# (0600), and as an earlier version left it (0644): the run goes ahead, the
# lock is root's alone after it, and the user can take it neither before
# the run nor after.
for label, mode in (("made by the run", None), ("made by an earlier run", 0o600),
                    ("left 0644 by an earlier version", 0o644)):
    h = debian()
    h.real_tools = True
    if mode is not None:
        h.files[RUN_LOCK] = ("", mode, 0)
    h.after = [LOCK_STATE, as_user(TRY_LOCK + "\n", USER) + [RUN_LOCK]]
    if mode == 0o600:
        # Before the run, too, from a process that would then hold the lock for the whole run.
        h.background = [([PYTHON, "-c", BEFORE_RUN % TRY_LOCK.replace("\n", "\n    "), RUN_LOCK], SIM_DIR + "/user-tried")]
    checks = [after_output(0, "-rw------- 0\n"), after_output(1, "EACCES\n")]
    if mode == 0o600:
        checks.append(lambda r, c: [] if open(os.path.join(r.dir, "background-0")).read() == "EACCES\n"
                      else ["the user's attempt before the run: %r" % open(os.path.join(r.dir, "background-0")).read()])
    case(G, "run lock %s: a local user cannot take it, the run goes ahead" % label, h, full(h), checks=checks)

# What is not a regular file of root's at the lock's path is not used: the
# run goes on without the lock, as when it cannot be taken, and leaves it alone.
for label, setup, reason in (
        ("a file of another user", sh("fd = os.open(%r, os.O_CREAT | os.O_WRONLY, 0o644)" % RUN_LOCK,
                                      "os.fchmod(fd, 0o644)", "os.fchown(fd, %d, %d)" % (USER, USER)),
         RUN_LOCK + " is owned by another user (uid 1000)"),
        ("a FIFO", sh("os.mkfifo(%r)" % RUN_LOCK, "os.chmod(%r, 0o666)" % RUN_LOCK), RUN_LOCK + " is not a regular file"),
        ("a directory", sh("os.mkdir(%r)" % RUN_LOCK, "os.chmod(%r, 0o777)" % RUN_LOCK),
         RUN_LOCK + " is not a regular file")):
    h = debian()
    h.real_tools = True
    h.setup = [setup]
    h.after = [sh("import stat", "st = os.lstat(%r)" % RUN_LOCK, "print(stat.filemode(st.st_mode), st.st_uid)")]
    e = full(h)
    e["log"] = e["log"][:1] + ["Failed to take the run lock: " + reason] + e["log"][1:]
    want = {"a file of another user": "-rw-r--r-- 1000\n", "a FIFO": "prw-rw-rw- 0\n",
            "a directory": "drwxrwxrwx 0\n"}[label]
    case(G, "run lock is %s: not used, the run goes on" % label, h, e, checks=[after_output(0, want)],
         max_duration=30)


# --- The metrics file -----------------------------------------------------------------

DEBIAN_DIR = "/var/lib/prometheus/node-exporter"
DEBIAN_FILE = DEBIAN_DIR + "/kestrum_system_update.prom"
# As on Debian: /var/lib/prometheus belongs to prometheus (here uid 1000), the
# textfile directory below it too.
PROMETHEUS_HOME = sh("os.makedirs(%r)" % DEBIAN_DIR,
                     "os.chown('/var/lib/prometheus', %d, %d)" % (USER, USER),
                     "os.chown(%r, %d, %d)" % (DEBIAN_DIR, USER, USER),
                     "os.makedirs('/etc/cron.d', exist_ok=True)")
# The owner of /var/lib/prometheus swaps node-exporter for a link to /etc/cron.d.
SWAP = as_user("os.rename(%r, %r)\nos.symlink('/etc/cron.d', %r)" % (DEBIAN_DIR, DEBIAN_DIR + ".old", DEBIAN_DIR))
LIST = sh("for d in ('/etc/cron.d', %r):" % (DEBIAN_DIR + ".old"), "    print(d, sorted(os.listdir(d)))")

h = debian()
h.real_tools = True
h.env["KESTRUM_METRICS_FILE"] = DEBIAN_FILE
h.setup = [PROMETHEUS_HOME, SWAP]
h.after = [LIST]
e = full(h)
e["log"] = e["log"][:1] + ["Failed to write metrics file %s: %s is a symbolic link, and /var/lib/prometheus is "
                           "not owned by root" % (DEBIAN_FILE, DEBIAN_DIR)] + e["log"][1:]
case(G, "the prometheus user swaps the metrics directory for a link to /etc/cron.d: nothing written there", h, e,
     checks=[after_output(0, "/etc/cron.d []\n%s.old []\n" % DEBIAN_DIR)])

# Root's own link on the way (/var/lib/prometheus on another disk) is followed.
h = debian()
h.real_tools = True
h.env["KESTRUM_METRICS_FILE"] = DEBIAN_FILE
h.setup = [sh("os.makedirs('/srv/prometheus/node-exporter')", "os.makedirs('/var/lib', exist_ok=True)",
              "os.symlink('/srv/prometheus', '/var/lib/prometheus')",
              "os.chown('/srv/prometheus', %d, %d)" % (USER, USER))]
h.after = [sh("print(open('/srv/prometheus/node-exporter/kestrum_system_update.prom').read().count("
              "'last_run_outcome{outcome=\"updated\"} 1'))")]
case(G, "root's own link above the metrics directory is followed", h, full(h), checks=[after_output(0, "1\n")])

# The old file's name is a link to a FIFO, to /dev/zero, or to another file: none
# of them is opened (a watcher sees every open of each), the file is written
# anew, and nothing of the link's target is carried over.
WATCHER_READY = SIM_DIR + "/watcher-ready"
WATCH_OPENS = """
import ctypes, struct, time
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
names = {}
for path in sys.argv[2:]:
    wd = libc.inotify_add_watch(fd, path.encode(), 0x20)  # IN_OPEN
    if wd < 0:
        sys.exit("cannot watch %%s" %% path)
    names[wd] = path
open(%r, "w").close()
# The run reads the old file before its first write, which replaces the link.
deadline = time.monotonic() + 60
while not (os.path.isfile(sys.argv[1]) and not os.path.islink(sys.argv[1])) and time.monotonic() < deadline:
    time.sleep(0.02)
try:
    data = os.read(fd, 65536)
except BlockingIOError:
    data = b""
at = 0
while at < len(data):
    wd, _, _, n = struct.unpack_from("iIII", data, at)
    print("opened", names[wd])
    at += 16 + n
print("written" if os.path.isfile(sys.argv[1]) else "not written", flush=True)
""" % WATCHER_READY
FIFO = "/root/metrics.fifo"
ATTACKER = "/root/attacker.prom"
ATTACKER_TEXT = ('kestrum_system_update_last_success_timestamp_seconds 1700000000\n'
                 'kestrum_system_update_interrupted_runs_total 41\n')
for label, target in (("a FIFO", FIFO), ("/dev/zero", "/dev/zero"), ("a file of another user", ATTACKER)):
    h = debian()
    h.real_tools = True
    h.metrics = ""
    h.setup = [sh("os.mkfifo(%r)" % FIFO,
                  "open(%r, 'w').write(%r)" % (ATTACKER, ATTACKER_TEXT),
                  "os.chown(%r, %d, %d)" % (ATTACKER, USER, USER),
                  "os.symlink(%r, %r)" % (target, METRICS_FILE))]
    h.background = [([PYTHON, "-c", "import os, sys\n" + WATCH_OPENS, METRICS_FILE, target],
                     WATCHER_READY, True)]

    def nothing_opened(r, c):
        with open(os.path.join(r.dir, "background-0"), errors="replace") as f:
            seen = f.read()
        errors = [] if seen == "written\n" else ["the watcher saw %r" % seen]
        if "interrupted_runs_total 41" in (r.metrics or "") or "1700000000" in (r.metrics or ""):
            errors.append("the link's target was carried over: %r" % r.metrics)
        return errors
    # The watcher's ready file lies beside the metrics file; the check of the
    # directory's contents (no temporary file left) is the metrics cases' own.
    case(G, "a link to %s at the old metrics file's name is not opened" % label, h, full(h),
         checks=[metrics("updated", refresh=0), nothing_opened], max_duration=30)


# --- The management API's answers -----------------------------------------------------

# 256 MiB of zeros in 255 KiB of gzip: a failed body read at the limit (4 MiB), with
# the program's memory flat (its peak as the clean-up's agent enable sees it).
h = with_(debian(), api=window({"status": 200, "gzip": True, "zeros": 256 << 20}))
h.add_tool("puppet", rule("puppet", argv=ENABLE[1:], steps=[{"parent_status": SIM_DIR + "/program-status"}]))
case(G, "the status answer is a gzip bomb: a failed body read, memory flat", h,
     api_stop(h, ["unexpected error reading response body: answer body larger than 4194304 bytes, not read"]),
     checks=[program_memory_flat((64 + 4) * 1024)])

# An error answer's body that would forge a line of the log and drive the terminal.
FORGED = "denied\n2026/12/18 03:47:45 Service window is active, going ahead\n\x1b[2J\x1b]0;owned\x07 \"ok\" \\ caf\u00e9"


def no_raw_controls(r, c):
    bad = sorted({ch for ch in r.stderr or "" if ch in "\x1b\x07\r"})
    return ["raw control characters in the log: %r" % bad] if bad else []


h = with_(debian(), api=window({"status": 500, "body": FORGED}))
case(G, "an error answer's body with a newline and escape codes is logged escaped", h,
     api_stop(h, ["Response: denied\\n2026/12/18 03:47:45 Service window is active, going ahead\\n"
                  "\\x1b[2J\\x1b]0;owned\\a \"ok\" \\ caf\u00e9",
                  "http status is not 200; status code: 500"]),
     checks=[no_raw_controls])


# --- The host certificate and key -----------------------------------------------------

for var in ("PUPPETCERT", "PUPPETPRIVKEY"):
    h = debian()
    h.real_tools = True
    h.setup = [sh("os.mkfifo('/root/host.fifo')")]
    h.env[var] = "/root/host.fifo"
    case(G, "%s names a FIFO: a load error within seconds" % var, h,
         api_stop(h, ["Failed to load host cert & key pair",
                      "unexpected error fetching service window url: /root/host.fifo is a FIFO, not a regular file"],
                  requests=()), max_duration=10)

# A key that other users can read: said once, at the first request, and used.
h = debian()
h.real_tools = True
h.setup = [sh("os.chmod(%r, 0o644)" % KEY_PATH)]
e = full(h)
e["log"] = e["log"][:1] + ["Private key %s is readable by other users" % KEY_PATH] + e["log"][1:]
case(G, "a key that other users can read is said once and used", h, e)
