"""Sandboxed hosts for whole runs of kestrum-system-update.

A `Host` describes the machine a run sees: its /etc/os-release and
/etc/passwd, the host tools that exist and how each behaves per argument
pattern, the Puppet agent's lock files, the kernel images in /boot and the
sizes of / and /boot, an optional crafted mount table (HOST_PROC), and the
management API simulator's script. `run(host, ...)` builds that machine in
fresh namespaces (sandbox_init.py is its process 1), runs the real program
there and returns a `Result` with the exit, both streams, every recorded
tool call and every request the simulator received.

Nothing of a case reaches the real host: all mounts live in the case's own
mount namespace, the network namespace has only loopback, and the PID
namespace ends, with every process of the case, when its process 1 exits.
"""

import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
APISIM = os.path.join(SOURCE_DIR, "tests", "apisim", "apisim.py")
DNSSERVER = os.path.join(HERE, "dnsserver.py")
DNS_ADDRESS = "127.0.0.53"  # the sandbox's name server (dnsserver.py), when a case has one
MAKE_CERTS = os.path.join(SOURCE_DIR, "tests", "apisim", "make_certs.sh")

PROGRAM_PATH = "/usr/local/sbin/kestrum-system-update"
STATE_DIR = "/opt/puppetlabs/puppet/cache/state"
DISABLED_LOCK = STATE_DIR + "/agent_disabled.lock"
CATALOG_LOCK = STATE_DIR + "/agent_catalog_run.lock"
PUPPET_BIN = "/opt/puppetlabs/puppet/bin/puppet"
SSL_DIR = "/etc/puppetlabs/puppet/ssl"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SIM_DIR = "/run/ksu-sim"
HOST_PROC = SIM_DIR + "/hostproc"
DEFAULT_CERTNAME = "web01.acme.example"
# The metrics file of a case that sets KESTRUM_METRICS_FILE: in the record
# directory, read back after the run; the node exporter's textfile directory.
CGROUP_DIR = "/srv/cgroup"  # a case's cgroups (Host.cgroups), writable
METRICS_DIR = SIM_DIR + "/metrics"
METRICS_FILE = METRICS_DIR + "/kestrum_system_update.prom"
EXPORTER_PORT = 9100

# Where each simulated tool lives on the sandboxed host; the rest go to /usr/bin.
TOOL_PATHS = {"puppet": PUPPET_BIN}

DEFAULT_FILESYSTEMS = ("nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\tdevtmpfs\nnodev\toverlay\n"
                       "\text3\n\text4\n\txfs\n\tbtrfs\n\tvfat\nnodev\tzfs\n")


def rule(tool, argv=None, prefix=None, out=None, err=None, sleep=None, create=None, content="",
         remove=None, signal=None, exit=0, steps=None, lock=None):
    """One behaviour of a simulated tool: for `tool` called with exactly `argv`
    (or with arguments starting with `prefix`; neither: any arguments), first
    take an fcntl write lock on `lock` (held by another process: apt's error
    and exit status 100 at once, as apt 1.6), then write `out` and `err`,
    pause `sleep` seconds, create or remove a file, die by `signal`, else exit
    with `exit`. `steps` gives the effects in an order of its own instead."""
    r = {"tool": tool, "exit": exit}
    if argv is not None:
        r["argv"] = list(argv)
    if prefix is not None:
        r["argv_prefix"] = list(prefix)
    if steps is None:
        steps = []
        if lock:
            steps.append({"lock": lock})
        if out:
            steps.append({"stdout": out})
        if err:
            steps.append({"stderr": err})
        if create:
            steps.append({"create": create, "content": content})
        if remove:
            steps.append({"remove": remove})
        if sleep:
            steps.append({"sleep": sleep})
        if signal:
            steps.append({"signal": signal})
    r["steps"] = steps
    return r


def puppet_defaults():
    """What the real agent does to its state for the two commands the run uses."""
    return [
        rule("puppet", prefix=["agent", "--disable"], create=DISABLED_LOCK,
             content='{"disabled_message":"disabled by the run"}\n'),
        rule("puppet", argv=["agent", "--enable"], remove=DISABLED_LOCK),
    ]


@dataclasses.dataclass
class Host:
    """The machine one run sees: every field is one a case may set."""

    # /etc: os-release (None: no such file), passwd (None: none at all), group.
    os_release: Optional[str] = None
    passwd: Optional[str] = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    group: str = "root:x:0:\n"
    # Simulated tools: name -> rules; a name not here is "not found".
    tools: Dict[str, list] = dataclasses.field(default_factory=dict)
    # The distribution family ("debian", "suse", "redhat" as hosts.Family),
    # the running kernel and the one the upgrade installs, and the upgrade's
    # output: what the checks of every case expect of the host.
    family: Any = None
    running: Optional[str] = None
    newer: Optional[str] = None
    upgrade_output: str = ""
    # The patch-state lines that a completed upgrade logs on this host.
    patch_state: List[str] = dataclasses.field(default_factory=list)
    # /boot: versions with a vmlinuz-VERSION image, other entries (name ->
    # content), its size (None: no /boot at all); the root file system's size.
    kernels: List[str] = dataclasses.field(default_factory=list)
    boot_files: Dict[str, str] = dataclasses.field(default_factory=dict)
    boot_size: Optional[str] = "64m"
    root_size: str = "512m"
    # The agent's lock files present at the start (DISABLED_LOCK,
    # CATALOG_LOCK), and (path, seconds): a file that goes away while the run waits.
    locks: List[str] = dataclasses.field(default_factory=list)
    remove_after: List[Tuple[str, float]] = dataclasses.field(default_factory=list)
    # None, or {"mountinfo": text|None, "mounts": text|None, "filesystems": text}: sets HOST_PROC.
    hostproc: Optional[dict] = None
    # Added to (None: removed from) the program's environment.
    env: Dict[str, Optional[str]] = dataclasses.field(default_factory=dict)
    # The host certificate set: its certname, the files used as PUPPETCERT and PUPPETPRIVKEY.
    certs: str = DEFAULT_CERTNAME
    cert_file: str = "client.pem"
    key_file: str = "client.key"
    # Extra files: sandbox path -> content, (content, mode) or (content,
    # mode, owner uid); or {"copy": real path, "mode": mode}: a real file's copy.
    files: Dict[str, Any] = dataclasses.field(default_factory=dict)
    # The simulator's script (None: no simulator at all), its certificate
    # ("server", trusted, or "selfsigned"), whether the sandbox's CA bundle
    # holds its CA, more options for it (--offer-h2).
    api: Optional[dict] = dataclasses.field(default_factory=lambda: {"routes": {}})
    server_cert: str = "server"
    trust_server_ca: bool = True
    apisim_args: List[str] = dataclasses.field(default_factory=list)
    # The program's standard output: /dev/full, closed at the start, or only
    # this many bytes kept (the rest counted); not read for the first this
    # many seconds of the run (a stalled journal).
    stdout_to_full: bool = False
    stdout_closed: bool = False
    stdout_keep: Optional[int] = None
    stdout_stall: float = 0.0
    # Names: more names that /etc/hosts maps to 127.0.0.1; whether it maps
    # the API host; None (resolv.conf names no server) or the zone of a DNS
    # server on DNS_ADDRESS: {name: {"A": [...], "AAAA": [...]}}.
    extra_hosts: List[str] = dataclasses.field(default_factory=list)
    api_in_hosts: bool = True
    dns: Optional[dict] = None
    # Text of /etc/ssl/openssl.cnf; None: the real host's file.
    openssl_cnf: Optional[str] = None
    # Seconds the run may take before it is killed.
    timeout: float = 90
    # Real host tools: /usr/bin and /usr/sbin show the real host's own
    # programs (apt-get, dpkg, zypper, dnf, rpm, sh, ...), with the simulated
    # tools of `tools` and the links of `links` (sandbox path -> target) laid
    # over them; `binds`: sandbox path -> real directory bound read only, or
    # a callable that makes it (given the sandbox's scratch directory, and
    # the base root too where the callable's `with_base_root` is true).
    real_tools: bool = False
    links: Dict[str, str] = dataclasses.field(default_factory=dict)
    binds: Dict[str, Any] = dataclasses.field(default_factory=dict)
    # Commands (argv lists) run in the sandbox before the program, each of
    # which must succeed, and after it (Result.after has their output).
    setup: List[list] = dataclasses.field(default_factory=list)
    after: List[list] = dataclasses.field(default_factory=list)
    # (argv, ready path[, wait]): started in the sandbox after the set-up,
    # each waited for until its ready path exists; killed (with their
    # children) once the run has ended, after up to 30 s when `wait` is true.
    background: List[tuple] = dataclasses.field(default_factory=list)
    # Names of real cgroups (such as "acme.service", or a path such as
    # "user@1000.service/app.slice/dbus.service") made for the case in a
    # slice of the machine's cgroup2 hierarchy, each writable in the sandbox at
    # CGROUP_DIR/NAME (a process moves itself there by writing its pid into
    # cgroup.procs); removed after the run.
    cgroups: List[str] = dataclasses.field(default_factory=list)
    # None, or the previous metrics file's text ("": no file):
    # KESTRUM_METRICS_FILE is METRICS_FILE.
    metrics: Optional[str] = None
    # Run the node exporter on METRICS_DIR and read its /metrics page.
    node_exporter: bool = False
    # Runs before the last one, in the same sandbox: each {"kill_at": point}
    # is killed with its whole process tree (SIGKILL) once it reaches its
    # point ({"file": path} exists, {"line": text} is in its standard error,
    # {"request": "METHOD PATH"} came to the simulator), then /run is emptied
    # as a boot does ("boot_id": ID, the boot's new id in
    # /proc/sys/kernel/random/boot_id; "same_boot": true, no boot: /run stays). Then the tools' rules become `later_tools` (name ->
    # rules; None: as before) and the simulator's script `later_api`.
    killed_runs: List[dict] = dataclasses.field(default_factory=list)
    later_tools: Optional[Dict[str, list]] = None
    later_api: Optional[dict] = None
    # /dev/pts: a devpts instance of the case's own, with /dev/ptmx, as a
    # real host has it (a program can then open a terminal for its child).
    devpts: bool = False
    # Processes (argv lists) that the run leaves behind on purpose, such as
    # a daemon that a maintainer script started without closing its output:
    # each must still be alive once the program has ended, and is then killed
    # at once (the others left get a while to end on their own).
    left_behind: List[list] = dataclasses.field(default_factory=list)

    def add_tool(self, name, *rules):
        """Makes `name` exist; its rules are tried before any earlier ones."""
        self.tools[name] = list(rules) + self.tools.get(name, [])
        return self

    def remove_tool(self, name):
        self.tools.pop(name, None)
        return self


class Result:
    def __init__(self, record_dir, info):
        self.dir = record_dir
        self.info = info
        self.exit = info.get("exit")
        self.signal = info.get("signal")
        self.timed_out = info.get("timed_out", False)
        self.stdout = _read(record_dir, "stdout")
        self.stderr = _read(record_dir, "stderr")
        self.calls = _jsonl(record_dir, "calls.jsonl")
        # pid -> when that call returned (calls ended by a signal have none)
        self.ends = {e["pid"]: e["time"] for e in _jsonl(record_dir, "ends.jsonl")}
        self.requests = _jsonl(record_dir, "requests.jsonl")
        self.connections = _jsonl(record_dir, "connections.jsonl")
        self.dns_queries = _jsonl(record_dir, "dns-queries.jsonl")
        self.agent_state = info.get("agent_state", [])
        self.left_running = info.get("left_running", [])
        self.killed_at_end = info.get("killed_at_end", [])
        self.stdout_bytes = info.get("stdout_bytes")
        self.after = [_read(record_dir, "after-%d" % i) for i in range(info.get("after", 0))]
        # The metrics file after the run (None: none), as a command of the run
        # saw it (a rule's copy step to SIM_DIR/metrics-seen.prom), and the
        # node exporter's page.
        self.metrics = _read(record_dir, "metrics/kestrum_system_update.prom", None)
        self.metrics_seen = _read(record_dir, "metrics-seen.prom", None)
        self.exporter_page = info.get("exporter_page")
        # The killed runs before the last one: their streams and tool calls.
        self.killed = [{"stdout": _read(record_dir, "run-%d-stdout" % i),
                        "stderr": _read(record_dir, "run-%d-stderr" % i),
                        "calls": _jsonl(record_dir, "run-%d-calls.jsonl" % i)}
                       for i in range(info.get("killed_runs", 0))]


def _read(d, name, missing=""):
    try:
        with open(os.path.join(d, name), encoding="utf-8", errors="surrogateescape") as f:
            return f.read()
    except FileNotFoundError:
        return missing


def _jsonl(d, name):
    return [json.loads(line) for line in _read(d, name).splitlines() if line.strip()]


class SandboxError(Exception):
    pass


class CertStore:
    """Throw-away certificate sets, one per certname, made on first use."""

    def __init__(self, base, api_host):
        self.base = base
        self.api_host = api_host
        self.lock = threading.Lock()
        self.sets = {}

    def get(self, certname):
        with self.lock:
            if certname not in self.sets:
                d = os.path.join(self.base, "certs-%d" % len(self.sets))
                # The command line of openssl's -subj takes '/' and '+' escaped.
                cn = certname.replace("/", "\\/").replace("+", "\\+")
                proc = subprocess.run(["bash", MAKE_CERTS, d, "--server-name", self.api_host,
                                       "--client-cn", cn], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, universal_newlines=True)
                if proc.returncode != 0:
                    raise SandboxError("make_certs.sh failed: " + proc.stdout)
                self.sets[certname] = d
            return self.sets[certname]


# The exit status of a suite that this machine cannot run because it is not
# root: ctest reports it as skipped. A root that cannot make namespaces fails.
SKIPPED = 77


def check_support():
    """None when this machine can run sandboxes, else the reason it cannot."""
    if os.geteuid() != 0:
        return "needs root (the sandbox mounts filesystems in new Linux namespaces)"
    if shutil.which("unshare") is None:
        return "needs unshare from util-linux"
    proc = subprocess.run(["unshare", "--mount", "--pid", "--net", "--uts", "--ipc", "--fork",
                           "--mount-proc", "true"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if proc.returncode != 0:
        return "cannot create Linux namespaces: " + proc.stdout.strip()
    return None


def _mount_line(i, source, point, fstype):
    esc = point.replace("\\", "\\134").replace(" ", "\\040").replace("\t", "\\011").replace("\n", "\\012")
    return "%d 1 8:%d / %s rw,relatime shared:%d - %s %s rw\n" % (20 + i, i, esc, i, fstype, source)


def mountinfo(*mounts):
    """A /proc/1/mountinfo text from (source, mount point, type) triples."""
    return "".join(_mount_line(i, *m) for i, m in enumerate(mounts))


def _top_level_layout(base="/"):
    """How the base root (the real host, or a system tree such as a Debian 11
    root) lays out /bin, /lib, ...: links to mirror, directories to bind read
    only as (real path, path in the case's root) pairs, and tool directories
    to cover with the simulated tools."""
    symlinks, bind_ro, tool_dirs = {}, [], []
    real = lambda path: os.path.join(base, path.lstrip("/"))  # noqa: E731
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        path = "/" + name
        if os.path.islink(real(path)):
            symlinks[path] = os.readlink(real(path))
        elif os.path.isdir(real(path)):
            if name in ("bin", "sbin"):
                tool_dirs.append(path)
            else:
                bind_ro.append((real(path), path))
    for name in ("lib", "lib32", "lib64", "libx32", "libexec", "share"):
        path = "/usr/" + name
        if os.path.isdir(real(path)) and not os.path.islink(real(path)):
            bind_ro.append((real(path), path))
    return symlinks, bind_ro, tool_dirs


def _cgroup2_mount():
    """Where the machine's cgroup2 hierarchy is mounted."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[sep + 1] == "cgroup2":
                return fields[4]
    raise SandboxError("no cgroup2 hierarchy is mounted: a case's cgroups cannot be made")


def _remove_cgroups(parent):
    """Removes a case's cgroups once the processes of its ended sandbox are gone (bounded)."""
    deadline = time.monotonic() + 10
    # The deepest first: a case's cgroup may be a path (a unit inside a user's manager).
    for dirpath, dirnames, _ in os.walk(parent, topdown=False):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            while True:
                try:
                    os.rmdir(path)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
    os.rmdir(parent)


class Sandbox:
    """Runs hosts with one program binary, simulated tool and certificate store.

    The case's root holds the libraries and the directory layout of the real
    host, or with `base_root` those of that system tree (a Debian 11 root made
    by debootstrap, say): its /lib and /usr directories, its dynamic loader's
    cache and its OpenSSL configuration; the CA bundle then sits at
    `ca_bundle`, the place where that system keeps it, which must exist there.
    The simulated tool must then run on that tree's libraries too (a static
    build does). The API simulator and process 1 of each case run outside the
    case's root, on the real host's Python."""

    def __init__(self, binary, faketool, api_host, workdir=None, keep=False, base_root=None,
                 ca_bundle=CA_BUNDLE, wrapper=None):
        self.binary = os.path.abspath(binary)
        self.faketool = os.path.abspath(faketool)
        self.api_host = api_host
        self.keep = keep
        self.base_root = os.path.abspath(base_root) if base_root else "/"
        self.ca_bundle = ca_bundle
        # A launcher that every case's program runs under:
        # {"argv": [...], "binds": {sandbox path: real file}} (sandbox_init.py).
        self.wrapper = wrapper
        if base_root and not os.path.isfile(self._base(ca_bundle)):
            raise SandboxError("the base root %s keeps no CA bundle at %s" % (self.base_root, ca_bundle))
        self.base = tempfile.mkdtemp(prefix="ksu-e2e-", dir=workdir)
        self.certs = CertStore(self.base, api_host)
        self.counter = 0
        self.cgroups = {}  # case directory -> the cgroup made for its case
        self.lock = threading.Lock()

    def _base(self, path):
        """Where `path` of the base root is on the real host."""
        return os.path.join(self.base_root, path.lstrip("/"))

    def close(self):
        if not self.keep:
            shutil.rmtree(self.base, ignore_errors=True)

    def cert_paths(self, host):
        """(sandbox path, real path) of the host certificate and key."""
        d = self.certs.get(host.certs)
        cert = "%s/certs/%s.pem" % (SSL_DIR, host.certs)
        key = "%s/private_keys/%s.pem" % (SSL_DIR, host.certs)
        return d, cert, key

    def config(self, host, case_dir, argv, stream):
        record_dir = os.path.join(case_dir, "record")
        os.makedirs(record_dir)
        os.makedirs(os.path.join(case_dir, "root"))
        certdir, cert_path, key_path = self.cert_paths(host)
        files = {}

        def add(path, content=None, copy=None, mode=0o644):
            files[path] = {"copy": copy, "mode": mode} if copy is not None else {"content": content, "mode": mode}

        # /etc: only what the case and the dynamic loader, name lookup and the
        # time zone need.
        if host.os_release is not None:
            add("/etc/os-release", host.os_release)
        if host.passwd is not None:
            add("/etc/passwd", host.passwd)
        add("/etc/group", host.group)
        add("/etc/hostname", "web01\n")
        names = ([self.api_host] if host.api_in_hosts else []) + list(host.extra_hosts)
        add("/etc/hosts", "127.0.0.1\tlocalhost\n%s::1\tlocalhost\n" %
            ("127.0.0.1\t%s\n" % " ".join(names) if names else ""))
        add("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n")
        add("/etc/resolv.conf", "nameserver %s\n" % DNS_ADDRESS if host.dns is not None else "")
        # The time zone is the real host's, the one the checks of the local date use.
        if os.path.exists("/etc/localtime"):
            add("/etc/localtime", copy=os.path.realpath("/etc/localtime"))
        if os.path.isfile(self._base("/etc/ld.so.cache")):
            add("/etc/ld.so.cache", copy=self._base("/etc/ld.so.cache"))
        if host.openssl_cnf is not None:
            add("/etc/ssl/openssl.cnf", host.openssl_cnf)
        elif os.path.isfile(self._base("/etc/ssl/openssl.cnf")):
            add("/etc/ssl/openssl.cnf", copy=self._base("/etc/ssl/openssl.cnf"))
        bundle = ""
        if host.trust_server_ca:
            with open(os.path.join(certdir, "server-ca.pem")) as f:
                bundle = f.read()
        add(self.ca_bundle, bundle)
        add(cert_path, copy=os.path.join(certdir, host.cert_file))
        add(key_path, copy=os.path.join(certdir, host.key_file), mode=0o600)
        with open(os.path.join(certdir, "puppet-ca.pem")) as f:
            add(SSL_DIR + "/certs/ca.pem", f.read())

        files[STATE_DIR] = {"dir": True}
        for path in host.binds:
            files[path] = {"dir": True}
        for lock in host.locks:
            add(lock, "")
        if host.boot_size is not None:
            for v in host.kernels:
                add("/boot/vmlinuz-" + v, "")
            for name, content in host.boot_files.items():
                add("/boot/" + name, content)
        for path, content in host.files.items():
            if isinstance(content, dict):
                files[path] = dict(content)
            elif isinstance(content, tuple):
                add(path, content[0], mode=content[1])
                if len(content) > 2:
                    files[path]["uid"] = content[2]
            else:
                add(path, content)

        # The simulated tools and their behaviour.
        tools = []
        rules = []
        for name, tool_rules in sorted(host.tools.items()):
            tools.append(TOOL_PATHS.get(name, "/usr/bin/" + name))
            rules.extend(tool_rules)
        if "puppet" in host.tools:
            rules.extend(puppet_defaults())
        with open(os.path.join(record_dir, "tools.json"), "w") as f:
            json.dump({"rules": rules}, f, indent=1)
        later_rules = None
        if host.later_tools is not None:
            later_rules = [r for name in sorted(host.later_tools) for r in host.later_tools[name]]
            if "puppet" in host.later_tools:
                later_rules.extend(puppet_defaults())

        env = {
            "HOME": "/root", "USER": "root", "LOGNAME": "root", "SHELL": "/bin/bash", "LANG": "C.UTF-8",
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "PUPPETCERT": cert_path, "PUPPETPRIVKEY": key_path,
        }
        if host.hostproc is not None:
            hp = os.path.join(record_dir, "hostproc")
            os.makedirs(os.path.join(hp, "1"))
            for name in ("mountinfo", "mounts"):
                if host.hostproc.get(name) is not None:
                    with open(os.path.join(hp, "1", name), "w") as f:
                        f.write(host.hostproc[name])
            if host.hostproc.get("filesystems", DEFAULT_FILESYSTEMS) is not None:
                with open(os.path.join(hp, "filesystems"), "w") as f:
                    f.write(host.hostproc.get("filesystems", DEFAULT_FILESYSTEMS))
            env["HOST_PROC"] = HOST_PROC
        if host.metrics is not None:
            os.makedirs(os.path.join(record_dir, "metrics"))
            if host.metrics:
                with open(os.path.join(record_dir, "metrics", os.path.basename(METRICS_FILE)), "w") as f:
                    f.write(host.metrics)
            env["KESTRUM_METRICS_FILE"] = METRICS_FILE
        for k, v in host.env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v

        apisim = None
        if host.api is not None:
            script = os.path.join(record_dir, "apisim-script.json")
            with open(script, "w") as f:
                # {api_host} in the script stands for the API host's name (absolute redirects).
                f.write(json.dumps(host.api, indent=1).replace("{api_host}", self.api_host))
            server = host.server_cert
            apisim = {"argv": [sys.executable, APISIM, "--listen", "127.0.0.1:443",
                               "--cert", os.path.join(certdir, server + ".pem"),
                               "--key", os.path.join(certdir, server + ".key"),
                               "--client-ca", os.path.join(certdir, "puppet-ca.pem"),
                               "--script", script,
                               "--record", os.path.join(record_dir, "requests.jsonl"),
                               "--connection-log", os.path.join(record_dir, "connections.jsonl")]
                      + list(host.apisim_args)}

        dns = None
        if host.dns is not None:
            zone = os.path.join(record_dir, "dns-zone.json")
            with open(zone, "w") as f:
                json.dump({k.replace("{api_host}", self.api_host): v for k, v in host.dns.items()}, f)
            dns = {"argv": [sys.executable, DNSSERVER, "--listen", DNS_ADDRESS + ":53", "--zone", zone,
                            "--log", os.path.join(record_dir, "dns-queries.jsonl"),
                            "--ready", os.path.join(record_dir, "dns.ready")]}

        symlinks, bind_ro, tool_dirs = _top_level_layout(self.base_root)
        binds_rw = {}
        if host.cgroups:
            # A slice, as systemd lays out the cgroups that hold units.
            parent = os.path.join(_cgroup2_mount(),
                                  "ksu-e2e-%d-%s.slice" % (os.getpid(), os.path.basename(case_dir)))
            os.mkdir(parent)
            for name in host.cgroups:
                os.makedirs(os.path.join(parent, name))
                binds_rw[CGROUP_DIR + "/" + name] = os.path.join(parent, name)
            self.cgroups[case_dir] = parent
        binds = {}
        for path, real in host.binds.items():
            if callable(real):
                real = real(self.base, self.base_root) if getattr(real, "with_base_root", False) else real(self.base)
            binds[path] = os.path.abspath(real)
        cfg = {
            "dns": dns,
            "root": os.path.join(case_dir, "root"),
            "record_dir": record_dir,
            "root_size": host.root_size,
            "boot_size": host.boot_size,
            "bind_ro": bind_ro,
            "symlinks": symlinks,
            "tool_dir_binds": tool_dirs,
            "faketool": self.faketool,
            "tools": tools,
            "binary": self.binary,
            "program_path": PROGRAM_PATH,
            "files": files,
            "env": env,
            "argv": list(argv),
            "apisim": apisim,
            "remove_after": host.remove_after,
            "stdout_to_full": host.stdout_to_full,
            "stdout_closed": host.stdout_closed,
            "stdout_keep": host.stdout_keep,
            "stdout_stall": host.stdout_stall,
            "timeout": host.timeout,
            "stream": stream,
            "hostname": "web01",
            "real_tools": host.real_tools,
            "base_root": self.base_root,
            "links": host.links,
            "binds": binds,
            "binds_rw": binds_rw,
            "setup": host.setup,
            "after": host.after,
            "background": host.background,
            "killed_runs": host.killed_runs,
            "devpts": host.devpts,
            "left_behind": host.left_behind,
            "later": {"rules": later_rules,
                      "api": (json.loads(json.dumps(host.later_api).replace("{api_host}", self.api_host))
                              if host.later_api is not None else None)},
            "node_exporter": {"argv": ["prometheus-node-exporter", "--collector.disable-defaults",
                                       "--collector.textfile",
                                       "--collector.textfile.directory=" + os.path.join(record_dir, "metrics"),
                                       "--web.listen-address=127.0.0.1:%d" % EXPORTER_PORT],
                              "port": EXPORTER_PORT} if host.node_exporter else None,
        }
        if self.wrapper:
            cfg["wrapper"] = self.wrapper
        return cfg

    def run(self, host, argv=(), name="case", stream=False, rusage=False):
        with self.lock:
            self.counter += 1
            safe = re.sub(r"[^A-Za-z0-9_.-]+", "-", name)[:60]
            case_dir = os.path.join(self.base, "%03d-%s" % (self.counter, safe))
        os.makedirs(case_dir)
        cfg = self.config(host, case_dir, argv, stream)
        cfg["rusage"] = rusage  # the program's own rusage in Result.info["rusage"]
        cfg_path = os.path.join(case_dir, "config.json")
        with open(cfg_path, "w") as f:
            json.dump(cfg, f, indent=1)
        init_log = os.path.join(case_dir, "init.log")
        with open(init_log, "wb") as log:
            proc = subprocess.run(["unshare", "--mount", "--pid", "--net", "--uts", "--ipc", "--fork",
                                   "--mount-proc", "--kill-child", sys.executable,
                                   os.path.join(HERE, "sandbox_init.py"), cfg_path],
                                  stdin=subprocess.DEVNULL,
                                  stdout=None if stream else log, stderr=None if stream else log,
                                  timeout=host.timeout + 60)
        if case_dir in self.cgroups:
            _remove_cgroups(self.cgroups.pop(case_dir))
        record_dir = cfg["record_dir"]
        info_path = os.path.join(record_dir, "result.json")
        if proc.returncode != 0 or not os.path.exists(info_path):
            with open(init_log, errors="replace") as f:
                raise SandboxError("sandbox of %s failed (status %d): %s" % (name, proc.returncode, f.read()))
        with open(info_path) as f:
            info = json.load(f)
        result = Result(record_dir, info)
        result.case_dir = case_dir
        return result

    def discard(self, result):
        if not self.keep:
            shutil.rmtree(result.case_dir, ignore_errors=True)
