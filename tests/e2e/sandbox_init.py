#!/usr/bin/env python3
"""Process 1 of one sandboxed case, run by sandbox.py under
`unshare --mount --pid --net --uts --ipc --fork --mount-proc`.

Inside the fresh namespaces it brings up loopback, starts the management API
simulator on 127.0.0.1:443, builds the case's host in a tmpfs root (its own
/etc, /usr/bin and /usr/sbin holding only the simulated tools, /opt/puppetlabs,
a /boot tmpfs of the case's size; the libraries of the real host, or of
another system tree, bound read only), changes into that root and runs the program there with a controlled
environment. It records the exit, both output streams and the processes left
behind in the case's record directory, which the root shows as /run/ksu-sim.

Usage: sandbox_init.py CONFIG.json  (written by sandbox.py)
"""

import ctypes
import encodings.idna  # noqa: F401  (http.client needs it after the chroot)
import fcntl
import http.client
import json
import os
import resource  # noqa: F401  (os.wait4 imports it for its result; after the chroot the
                 # interpreter's library may be out of reach, unless it is the host's own)
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

SIM_DIR = "/run/ksu-sim"  # the record directory, as the case's root shows it

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]


def mount(source, target, fstype, flags=0, data=None):
    enc = lambda s: s.encode() if s is not None else None
    if libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))


def bind(source, target, readonly=True):
    mount(source, target, None, MS_BIND)
    if readonly:
        mount(None, target, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID)


def loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, SIOCGIFFLAGS, ifr))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))


def write(path, content, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = content.encode("utf-8", "surrogateescape") if isinstance(content, str) else content
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def start_simulator(cfg):
    sim = cfg.get("apisim")
    if not sim:
        return None
    port_file = os.path.join(cfg["record_dir"], "apisim.port")
    log = open(os.path.join(cfg["record_dir"], "apisim.log"), "ab")
    proc = subprocess.Popen(sim["argv"] + ["--port-file", port_file], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log, close_fds=True)
    log.close()
    deadline = time.monotonic() + 15
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the API simulator did not come up; see apisim.log")
        time.sleep(0.02)
    return proc


def real_tool_dirs(cfg, j, master):
    """/usr/bin, /usr/sbin (and /bin, /sbin where they are directories) as
    overlays of the real host's directories (the base root's, on a Debian 11
    root: its own apt and dpkg): its programs below, the simulated tools and
    the case's links above, every change the run makes in the overlay's
    upper layer inside the sandbox."""
    outside = [p for p in cfg["tools"] if os.path.dirname(p) not in ("/usr/bin", "/usr/sbin")]
    # Every simulated tool hides the real one of its name (the real host's
    # puppet, reboot, ...), wherever the case places it.
    overlaid = {os.path.basename(p) for p in cfg["tools"]}
    for path in outside:
        os.makedirs(os.path.dirname(j(path)), exist_ok=True)
        os.link(master, j(path))
    for d in ["/usr/bin", "/usr/sbin"] + list(cfg["tool_dir_binds"]):
        layer = j("/.overlay" + d)
        upper, work = layer + "/upper", layer + "/work"
        os.makedirs(upper)
        os.makedirs(work)
        for name in overlaid:
            os.link(master, os.path.join(upper, name))
        for path, target in cfg.get("links", {}).items():
            if os.path.dirname(path) == d:
                os.symlink(target, os.path.join(upper, os.path.basename(path)))
        os.makedirs(j(d), exist_ok=True)
        lower = os.path.join(cfg.get("base_root") or "/", d.lstrip("/"))
        mount("overlay", j(d), "overlay", MS_NOSUID,
              "lowerdir=%s,upperdir=%s,workdir=%s" % (lower, upper, work))


def run_commands(cfg, key, record_name):
    """Runs the case's `key` commands in the sandbox; each one's output goes
    to its own record file. Returns their exit statuses."""
    statuses = []
    for i, argv in enumerate(cfg.get(key, [])):
        with open(os.path.join(SIM_DIR, "%s-%d" % (record_name, i)), "wb") as out:
            proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  env=cfg["env"], cwd="/root", timeout=120)
        statuses.append(proc.returncode)
    return statuses


def start_background(cfg):
    """Starts the case's background commands, each in a session of its own,
    and waits until each has made its ready path (60 s at most)."""
    procs = []
    for i, (argv, ready, *_) in enumerate(cfg.get("background", [])):
        with open(os.path.join(SIM_DIR, "background-%d" % i), "wb") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    env=cfg["env"], cwd="/root", close_fds=True, start_new_session=True)
        procs.append(proc)
        # Reaped as soon as it ends: a zombie still counts as a live holder of
        # its lock for a package manager that looks for its pid.
        threading.Thread(target=proc.wait, daemon=True).start()
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if proc.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(SIM_DIR, "background-%d" % i), errors="replace") as f:
                    raise RuntimeError("background command %r did not get ready (status %r): %s" %
                                       (argv, proc.poll(), f.read()))
            time.sleep(0.05)
    return procs


def stop_background(procs, cfg):
    """Kills the background commands, but first waits (30 s at most) for
    those the case lets end on their own."""
    for proc, (_, _, *wait) in zip(procs, cfg.get("background", [])):
        if wait and wait[0]:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
    for proc in procs:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def start_exporter(cfg):
    """The node exporter on the case's metrics directory (its real path), on loopback."""
    exp = cfg.get("node_exporter")
    if not exp:
        return None
    log = open(os.path.join(cfg["record_dir"], "node-exporter.log"), "ab")
    proc = subprocess.Popen(exp["argv"], stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=True)
    log.close()
    return proc


def scrape_exporter(cfg, proc):
    """The exporter's /metrics page once it shows the run's series (at most 15 s), else the last
    page or error seen."""
    page, deadline = None, time.monotonic() + 15
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", cfg["node_exporter"]["port"], timeout=5)
            conn.request("GET", "/metrics")
            page = conn.getresponse().read().decode("utf-8", "replace")
            conn.close()
            if "kestrum_system_update_last_run_outcome" in page:
                break
        except OSError as e:
            page = "scrape failed: %s" % e
        time.sleep(0.1)
    return page


def start_dns(cfg):
    dns = cfg.get("dns")
    if not dns:
        return None
    ready = dns["argv"][dns["argv"].index("--ready") + 1]
    log = open(os.path.join(cfg["record_dir"], "dns.log"), "ab")
    proc = subprocess.Popen(dns["argv"], stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=True)
    log.close()
    deadline = time.monotonic() + 15
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the DNS server did not come up; see dns.log")
        time.sleep(0.02)
    return proc


def stop(proc):
    if proc is None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def build_root(cfg):
    root = cfg["root"]
    mount("tmpfs", root, "tmpfs", MS_NOSUID, "size=%s,mode=755" % cfg["root_size"])
    j = lambda p: os.path.join(root, p.lstrip("/"))

    # Directories of the base root (the real host, or another system tree)
    # that the program and the tools need, read only.
    for real, path in cfg["bind_ro"]:
        if not os.path.exists(real):
            continue
        os.makedirs(j(path), exist_ok=True)
        bind(real, j(path))
    for link, target in cfg["symlinks"].items():
        os.makedirs(os.path.dirname(j(link)), exist_ok=True)
        os.symlink(target, j(link))

    # The simulated tools: one program, hard-linked under each tool's name.
    master = j("/usr/local/libexec/ksu-faketool")
    os.makedirs(os.path.dirname(master))
    shutil.copy(cfg["faketool"], master)
    if cfg.get("real_tools"):
        real_tool_dirs(cfg, j, master)
    else:
        for d in ("/usr/bin", "/usr/sbin"):
            os.makedirs(j(d), exist_ok=True)
        for path in cfg["tools"]:
            os.makedirs(os.path.dirname(j(path)), exist_ok=True)
            os.link(master, j(path))
        # /usr/sbin shows the same directory as /usr/bin, as do /bin and /sbin
        # (symbolic links on a merged-/usr host, bind mounts otherwise).
        bind(j("/usr/bin"), j("/usr/sbin"), readonly=False)
        for d in cfg["tool_dir_binds"]:
            os.makedirs(j(d), exist_ok=True)
            bind(j("/usr/bin"), j(d), readonly=False)
    for inside, real in sorted(cfg.get("binds", {}).items()):
        os.makedirs(j(inside), exist_ok=True)
        bind(real, j(inside))
    for inside, real in sorted(cfg.get("binds_rw", {}).items()):
        os.makedirs(j(inside), exist_ok=True)
        bind(real, j(inside), readonly=False)

    # The program itself.
    prog = j(cfg["program_path"])
    os.makedirs(os.path.dirname(prog), exist_ok=True)
    write(prog, b"", 0o755)
    bind(cfg["binary"], prog)
    # A launcher the program runs under (valgrind, for valgrind_runs.py): real
    # files of the host bound read only at the paths the case names.
    for inside, real in sorted(cfg.get("wrapper", {}).get("binds", {}).items()):
        write(j(inside), b"", 0o755)
        bind(real, j(inside))

    for name in ("null", "zero", "full", "random", "urandom"):
        write(j("/dev/" + name), b"")
        bind("/dev/" + name, j("/dev/" + name), readonly=False)
    if cfg.get("devpts"):
        # A devpts instance of the case's own: the machine's terminals stay out of reach.
        os.makedirs(j("/dev/pts"))
        mount("devpts", j("/dev/pts"), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620")
        os.symlink("pts/ptmx", j("/dev/ptmx"))
    os.makedirs(j("/proc"))
    mount("proc", j("/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    for d in ("/tmp", "/var/tmp"):
        os.makedirs(j(d), exist_ok=True)
        os.chmod(j(d), 0o1777)
    os.makedirs(j("/root"), exist_ok=True)
    os.makedirs(j(SIM_DIR))
    bind(cfg["record_dir"], j(SIM_DIR), readonly=False)

    if cfg.get("boot_size") is not None:
        os.makedirs(j("/boot"))
        mount("tmpfs", j("/boot"), "tmpfs", MS_NOSUID | MS_NODEV, "size=%s,mode=755" % cfg["boot_size"])

    # The case's files (/etc, certificates, /boot images, lock files, ...).
    for path, entry in cfg["files"].items():
        if entry.get("dir"):
            os.makedirs(j(path), exist_ok=True)
        elif "copy" in entry:
            os.makedirs(os.path.dirname(j(path)), exist_ok=True)
            shutil.copyfile(entry["copy"], j(path))
            if "mode" in entry:
                os.chmod(j(path), entry["mode"])
        else:
            write(j(path), entry.get("content", ""), entry.get("mode", 0o644))
        if "uid" in entry:
            os.chown(j(path), entry["uid"], -1)
    return root


def pump(src, sinks, keep=None, counted=None, stall=0.0):
    """Copies `src` to `sinks` up to its end, starting after `stall` seconds;
    with `keep`, only the first `keep` bytes are written and `counted[0]`
    gets the whole count."""
    time.sleep(stall)
    total = 0
    while True:
        try:
            chunk = os.read(src, 1 << 20)
        except OSError:
            chunk = b""
        if not chunk:
            break
        data = chunk if keep is None else chunk[:max(0, keep - total)]
        total += len(chunk)
        for fd in sinks:
            try:
                if data:
                    os.write(fd, data)
            except OSError:
                pass
    if counted is not None:
        counted[0] = total
    os.close(src)


def other_processes():
    """(pid, cmdline, what its standard output is) of every process of the
    namespace except ourselves."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
            with open("/proc/%s/stat" % entry) as f:
                state = f.read().rpartition(")")[2].split()[0]
        except OSError:
            continue
        try:
            stdout = os.readlink("/proc/%s/fd/1" % entry)
        except OSError:
            stdout = None
        if state != "Z":
            found.append({"pid": int(entry), "argv": cmd, "stdout": stdout})
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def wait_with_rusage(proc, result):
    """Waits for the program and records its own CPU time and peak RSS apart
    from the commands it ran. wait4 alone cannot tell them apart (its figures
    include the waited-for commands, and its peak RSS the memory of the
    Python process that forked the program), so: the peak is polled from
    /proc/PID/status (VmHWM of the program's own image) while it runs; its
    own CPU is read from the zombie before it is reaped (schedstat: main
    thread in ns; stat: all threads in clock ticks); wait4 then gives the
    program and its commands together. Bounded by sandbox.py's outer timeout."""
    pid = proc.pid
    hwm = [None]
    threads = [None]  # the most threads seen at once
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            try:
                with open("/proc/%d/status" % pid) as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
                if status.get("Name", "").strip().startswith("kestrum") and "VmHWM" in status:
                    hwm[0] = int(status["VmHWM"].split()[0])
                    threads[0] = max(threads[0] or 0, int(status.get("Threads", "0")))
            except (OSError, ValueError):
                pass
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    stop.set()
    watcher.join()
    tick = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    with open("/proc/%d/schedstat" % pid) as f:
        main_thread_ns = int(f.read().split()[0])
    _, wstatus, both = os.wait4(pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(wstatus)
    result["rusage"] = {
        "program": {"cpu_main_thread": main_thread_ns / 1e9,
                    "utime_ticks": int(fields[11]) / tick, "stime_ticks": int(fields[12]) / tick,
                    "maxrss_kib_polled": hwm[0], "threads_polled": threads[0]},
        "with_commands": {"utime": both.ru_utime, "stime": both.ru_stime},
    }
    return proc.returncode


def run_program(cfg):
    result = {"exit": None, "signal": None, "timed_out": False}
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    stdout_file = os.open(os.path.join(SIM_DIR, "stdout"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    stderr_file = os.open(os.path.join(SIM_DIR, "stderr"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    # Streamed (the demo): the program writes straight to our own standard
    # output and error, so its log lines and the tools' output keep their order.
    stream = cfg.get("stream", False)
    preexec = None
    if cfg.get("stdout_to_full"):
        child_out = os.open("/dev/full", os.O_WRONLY)
    elif cfg.get("stdout_closed"):
        child_out = os.open("/dev/null", os.O_WRONLY)
        preexec = lambda: os.close(1)  # noqa: E731  (in the child, just before the program starts)
    elif stream:
        child_out = os.dup(1)
    else:
        child_out = out_w
    child_err = os.dup(2) if stream else err_w
    timers = []
    for path, after in cfg.get("remove_after", []):
        t = threading.Timer(after, lambda p=path: os.path.exists(p) and os.unlink(p))
        t.daemon = True
        timers.append(t)

    started = time.time()
    launcher = cfg.get("wrapper", {}).get("argv", [])
    proc = subprocess.Popen(launcher + [cfg["program_path"]] + cfg["argv"],
                            executable=launcher[0] if launcher else cfg["program_path"],
                            stdin=subprocess.DEVNULL, stdout=child_out, stderr=child_err,
                            env=cfg["env"], cwd="/root", close_fds=True,
                            restore_signals=True, preexec_fn=preexec)
    for t in timers:
        t.start()
    for fd in {out_w, err_w, child_out, child_err}:
        os.close(fd)
    stdout_count = [None]
    readers = [threading.Thread(target=pump, args=(out_r, [stdout_file], cfg.get("stdout_keep"), stdout_count,
                                                       cfg.get("stdout_stall", 0.0))),
               threading.Thread(target=pump, args=(err_r, [stderr_file]))]
    for r in readers:
        r.start()
    try:
        if cfg.get("rusage"):
            status = wait_with_rusage(proc, result)
        else:
            status = proc.wait(timeout=cfg["timeout"])
    except subprocess.TimeoutExpired:
        result["timed_out"] = True
        proc.kill()
        status = proc.wait()
    result["duration"] = time.time() - started
    for t in timers:  # the host's state at the end is what the run left
        t.cancel()
    if status < 0:
        result["signal"] = -status
    else:
        result["exit"] = status
    # The streams end when the last process holding them does; a command
    # that was started and left running (the reboot) may hold them a while.
    for r in readers:
        r.join(timeout=10)
    if not any(r.is_alive() for r in readers):  # else the files stay open for them until we exit
        os.close(stdout_file)
        os.close(stderr_file)
    result["stdout_bytes"] = stdout_count[0]
    return result


def descendants(pid):
    """The processes below `pid` (children, their children, ...)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rpartition(")")[2].split()[1])
            except (OSError, ValueError, IndexError):
                continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        found += kids
        todo += kids
    return found


def kill_tree(pid):
    """Kills `pid` and every process below it with SIGKILL, as a power cut
    ends them all at once: stopped first (the stopped cannot start more),
    then killed together, then reaped."""
    tree = []
    for _ in range(20):  # a process forked while we looked shows up on the next pass
        more = [p for p in [pid] + descendants(pid) if p not in tree]
        if not more:
            break
        for p in more:
            try:
                os.kill(p, signal.SIGSTOP)
            except ProcessLookupError:
                pass
        tree += more
    for p in tree:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while any(os.path.exists("/proc/%d" % p) for p in tree) and time.monotonic() < deadline:
        reap()
        time.sleep(0.02)
    return tree


def kill_point_reached(point):
    """Whether the run has reached its kill point: {"file": path} exists,
    {"line": text} is in its standard error, {"request": "METHOD PATH"} was
    received by the simulator."""
    if "file" in point:
        return os.path.exists(point["file"])
    if "line" in point:
        with open(os.path.join(SIM_DIR, "stderr"), errors="replace") as f:
            return point["line"] in f.read()
    with open(os.path.join(SIM_DIR, "requests.jsonl"), "a+") as f:
        f.seek(0)
        for line in f:
            try:
                req = json.loads(line)
            except ValueError:
                continue
            if ("%s %s" % (req.get("method"), req.get("path"))).startswith(point["request"]):
                return True
    return False


def empty_run_dir():
    """/run as a boot leaves it: empty, but for the record directory."""
    for entry in os.listdir("/run"):
        path = os.path.join("/run", entry)
        if path == SIM_DIR:
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)


def killed_runs(cfg):
    """The case's runs before the last one, each killed at its point with its
    whole process tree; /run emptied after each. Each run's streams, tool
    calls and ends go to run-N-*; then the later tools and API script are
    put in place. Bounded: a run that ends or does not reach its point
    within 90 s fails the case."""
    for i, killed in enumerate(cfg.get("killed_runs", [])):
        with open(os.path.join(SIM_DIR, "stdout"), "wb") as out, \
                open(os.path.join(SIM_DIR, "stderr"), "wb") as err:
            proc = subprocess.Popen([cfg["program_path"]] + cfg["argv"], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, env=cfg["env"], cwd="/root", close_fds=True, restore_signals=True)
        deadline = time.monotonic() + 90
        while not kill_point_reached(killed["kill_at"]):
            if proc.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(SIM_DIR, "stderr"), errors="replace") as f:
                    raise RuntimeError("run %d did not reach its kill point %r (status %r): %s" %
                                       (i, killed["kill_at"], proc.poll(), f.read()))
            time.sleep(0.02)
        kill_tree(proc.pid)
        proc.wait()
        for name in ("stdout", "stderr", "calls.jsonl", "ends.jsonl"):
            if os.path.exists(os.path.join(SIM_DIR, name)):
                os.rename(os.path.join(SIM_DIR, name), os.path.join(SIM_DIR, "run-%d-%s" % (i, name)))
        if killed.get("same_boot"):
            continue  # the next run comes in the same boot: /run stays
        empty_run_dir()
        if killed.get("boot_id"):
            # A boot: the kernel's boot id changes with it.
            path = os.path.join(SIM_DIR, "boot_id")
            with open(path, "w") as f:
                f.write(killed["boot_id"] + "\n")
            bind(path, "/proc/sys/kernel/random/boot_id")
    later = cfg.get("later")
    if later and cfg.get("killed_runs"):
        if later.get("rules") is not None:
            with open(os.path.join(SIM_DIR, "tools.json"), "w") as f:
                json.dump({"rules": later["rules"]}, f)
        if later.get("api") is not None:
            with open(os.path.join(SIM_DIR, "apisim-script.json"), "w") as f:
                json.dump(later["api"], f)


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    if os.getpid() != 1:
        sys.exit("sandbox_init: must run as process 1 of a new PID namespace")
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    loopback_up()
    socket.sethostname(cfg.get("hostname", "web01"))
    sim = start_simulator(cfg)
    exporter = start_exporter(cfg)
    dns = start_dns(cfg)
    root = build_root(cfg)
    os.chroot(root)
    os.chdir("/")

    for i, status in enumerate(run_commands(cfg, "setup", "setup")):
        if status != 0:
            with open(os.path.join(SIM_DIR, "setup-%d" % i), errors="replace") as f:
                raise RuntimeError("set-up command %r failed (status %d): %s" %
                                   (cfg["setup"][i], status, f.read()))
    # The set-up's own tool calls are not the run's.
    for name in ("calls.jsonl", "ends.jsonl"):
        if os.path.exists(os.path.join(SIM_DIR, name)):
            os.unlink(os.path.join(SIM_DIR, name))

    killed_runs(cfg)
    background = start_background(cfg)
    result = run_program(cfg)
    stop_background(background, cfg)
    state = "/opt/puppetlabs/puppet/cache/state"
    result["agent_state"] = sorted(os.listdir(state)) if os.path.isdir(state) else None

    if exporter is not None:
        result["exporter_page"] = scrape_exporter(cfg, exporter)
    stop(exporter)
    stop(sim)
    stop(dns)
    # Whatever the run left behind (a reboot command that was started and
    # not waited for) gets a short while to end on its own, then is killed.
    reap()
    result["left_running"] = other_processes()
    # What the run leaves behind on purpose, seen alive above, is killed at once.
    for p in result["left_running"]:
        if p["argv"] in cfg.get("left_behind", []):
            try:
                os.kill(p["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 5
    while other_processes() and time.monotonic() < deadline:
        reap()
        time.sleep(0.05)
    leftover = other_processes()
    for p in leftover:
        try:
            os.kill(p["pid"], signal.SIGKILL)
        except ProcessLookupError:
            pass
    result["killed_at_end"] = leftover
    reap()
    # The host's state as the run left it, for the case to look at.
    result["after"] = len(run_commands(cfg, "after", "after"))
    result["killed_runs"] = len(cfg.get("killed_runs", []))
    with open(os.path.join(SIM_DIR, "result.json"), "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # reported to sandbox.py through the exit status
        print("sandbox_init: %s" % e, file=sys.stderr, flush=True)
        sys.exit(3)
