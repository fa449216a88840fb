"""Runs the benchmark drivers side by side and writes the table, with the
machine's description, to standard output and docs/benchmarks.md.

    python3 bench/report.py BUILD_DIR OUTPUT.md [--quick] [--portable BINARY]

The goals are measured on the portable (fully static) binary given with
--portable, the one that ships (without it, on the dynamic one of
BUILD_DIR): `-h` against /bin/true, and a run that finds the window not
active and the happy path against the machine's curl making the same window
query in the same sandbox (bench/e2e_run.py), each a ratio of medians of
interleaved runs. The dynamic binary is measured beside it in the same run
and shown in a second table.
"""
import json
import os
import platform
import statistics
import subprocess
import sys
import time

PROC = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = 1 << 30
MIB = 1 << 20


def run(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          check=True, timeout=600).stdout


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    load = os.getloadavg()
    return ("%s, %d logical CPUs, %d MiB RAM; Linux %s %s; load average at start %.2f %.2f %.2f"
            % (model, os.cpu_count(), mem, platform.release(), platform.machine(), *load))


def shared_libraries(binary):
    """The real paths of the shared libraries that `binary` loads (ldd)."""
    libs = []
    for line in run(["ldd", binary]).splitlines():
        parts = line.split("=>")
        path = (parts[1] if len(parts) > 1 else parts[0]).split("(")[0].strip()
        if path.startswith("/") and os.path.exists(path):
            libs.append(os.path.realpath(path))
    return sorted(set(libs))


def gbench(build, writer, args):
    out = run([os.path.join(build, "bench", "ksu_bench_gb"), "--writer=" + writer,
               "--benchmark_format=json"] + args)
    return json.loads(out)["benchmarks"]


CURL = "/usr/bin/curl"
# The sandboxed runs' goals: (kind, label, own CPU at most, own peak RSS at
# most), each a multiple of curl's window query in the same run.
GOALS = (("closed", "Window not active", 0.35, 0.5), ("runs", "Happy path", 0.45, 0.5))


def cpu_all(r):
    """User + system CPU in ms of a sandboxed run and everything it waited for (wait4)."""
    return (r["rusage"]["with_commands"]["utime"] + r["rusage"]["with_commands"]["stime"]) * 1000


def startup_figures(programs, n):
    """Median CPU (ms) and peak RSS (MiB) of each (key, argv) over `n` rounds,
    the programs taking turns within each round."""
    got = {key: [] for key, argv in programs if argv}
    for _ in range(n):
        for key, argv in programs:
            if argv:
                got[key].append(json.loads(run([PROC, "rusage"] + argv)))
    out = {key: (statistics.median((r["utime"] + r["stime"]) * 1000 for r in rs),
                 statistics.median(r["maxrss_kib"] / 1024 for r in rs)) for key, rs in got.items()}
    out["n"] = n
    return out


def same_request(e2e):
    """Whether curl's request, as the simulator recorded it, matches the program's window query."""
    def shape(run):
        q = run["requests"][0]
        return q["method"], q["path"], sorted((k.lower(), v) for k, v in q["headers"] or [])
    closed = [r for r in e2e["closed"] if r["exit"] == 0 and r["requests"]]
    curl = [r for r in e2e["curl"] if r["exit"] == 0 and r["requests"]]
    if not closed or not curl:
        return "requests not compared"
    ours, theirs = shape(closed[0]), shape(curl[0])
    if ours == theirs:
        return "the simulator saw the same request line and headers as from the program"
    diff = sorted(set(theirs[2]) ^ set(ours[2]))
    return "requests differ: program %s %s, curl %s %s; headers only in one: %s" % (
        ours[0], ours[1], theirs[0], theirs[1], ", ".join("%s: %s" % h for h in diff))


def where_it_goes(rows, e2e_figures, startup, names, trust_figures=None):
    """A paragraph, from the figures of this run, on where the measured
    binary's own cost goes, and on each goal that is not met."""
    out = []
    trust = ""
    if trust_figures:
        trust = (" The trust store alone (the system bundle indexed by subject and the search for one root) takes "
                 "%.2f ms in the dynamic build, against %.2f ms for the bundle loaded whole as libcurl loads it."
                 % trust_figures)
    if e2e_figures:
        figures, curl_cpu, curl_rss = e2e_figures
        f = figures[names[0]]
        h_cpu, h_rss = startup[names[0]]
        c_cpu, c_rss = startup["curl refused"]
        if "closed" in f and "runs" in f:
            closed, happy = f["closed"], f["runs"]
            out += ["Where the cost goes (figures of this run, %s binary): start-up and exit alone (`-h`) take "
                    "%.1f ms and %.1f MiB; the run that stops at the window query %.1f ms, so the host checks, "
                    "its %d command%s and the one request (host certificate, CA bundle, TLS handshake, answer) "
                    "about %.1f ms; the happy path %.1f ms, so the second request and the other %d commands "
                    "about %.1f ms more. The peak RSS is %.1f MiB for both runs. curl's request costs %.1f ms "
                    "and %.1f MiB, of which its start-up (`curl` refused before any TLS: the dynamic loader, its "
                    "libraries and their initialisation) %.1f ms and %.1f MiB."
                    % (names[0], h_cpu, h_rss, closed["cpu"], closed["calls"],
                       "" if closed["calls"] == 1 else "s", closed["cpu"] - h_cpu, happy["cpu"],
                       happy["calls"] - closed["calls"], happy["cpu"] - closed["cpu"], happy["rss"],
                       curl_cpu, curl_rss, c_cpu, c_rss) + trust, ""]
    missed = [r for r in rows if r[3] is False]
    if missed:
        out += ["Goals not met in this run: %s. The figures above name what each run spends; the measure's "
                "noise on a shared machine is the spread between the runs of the same kind." %
                "; ".join("%s (%s%s)" % (r[0], r[1].replace("**", ""), r[4] if len(r) > 4 else "")
                          for r in missed), ""]
    else:
        out += ["Every goal above is met in this run.", ""]
    return out


def main():
    build, output = sys.argv[1], sys.argv[2]
    quick = "--quick" in sys.argv
    portable = sys.argv[sys.argv.index("--portable") + 1] if "--portable" in sys.argv else None
    reps = 3 if quick else 5
    writer = os.path.join(build, "tests", "ksu_probe")
    global PROC
    proc = PROC = os.path.join(build, "bench", "ksu_bench_proc")
    binary = os.path.join(build, "cmd", "kestrum-system-update", "kestrum-system-update")
    faketool = os.path.join(build, "tests", "ksu_faketool")
    started = time.time()
    desc = machine()
    rows = []

    # 1. Copy throughput: runner and cat, repetitions interleaved in one run.
    copy = gbench(build, writer, ["--benchmark_filter=Copy", "--benchmark_repetitions=%d" % reps,
                                  "--benchmark_enable_random_interleaving=true",
                                  "--benchmark_report_aggregates_only=false"])
    per = {"BM_Copy_Runner": [], "BM_Copy_Cat": []}
    for b in copy:
        if b.get("run_type") == "iteration":
            per[b["run_name"].split("/")[0]].append(b["real_time"])
    t_run, t_cat = statistics.median(per["BM_Copy_Runner"]), statistics.median(per["BM_Copy_Cat"])
    ratio = t_cat / t_run
    rows.append(("Copy throughput, 1 GiB into a read-and-discarded pipe (median of %d)" % reps,
                 "runner %.2f GiB/s, cat %.2f GiB/s: ratio **%.2f**" % (1000 / t_run, 1000 / t_cat, ratio),
                 "ratio >= 1.0", ratio >= 1.0))

    # 2. Copy latency: partial lines to our standard output.
    lat = [json.loads(run([proc, "latency", "200"])) for _ in range(reps)]
    med = statistics.median(l["runner"]["median_us"] for l in lat)
    p90 = statistics.median(l["runner"]["p90_us"] for l in lat)
    cat_med = statistics.median(l["cat"]["median_us"] for l in lat)
    rows.append(("Copy latency, partial line written -> read from our standard output (%d x 200 samples)" % reps,
                 "median **%.0f us** (p90 %.0f us); cat in the same position: median %.0f us" % (med, p90, cat_med),
                 "median < 1 ms", med < 1000))

    # 3. Memory above the baseline.
    def mem(mode, n):
        return [json.loads(run([proc, "memory", mode, writer, str(n)])) for _ in range(2 if quick else 3)]
    for mode in ("drain", "copy"):
        m = mem(mode, GIB)
        above = max(x["above_kib"] for x in m)
        rows.append(("Peak RSS above baseline, %s 1 GiB (largest of %d)" % (mode, len(m)),
                     "**%d KiB** (baseline %d KiB)" % (above, m[0]["baseline_kib"]), "<= 1024 KiB", above <= 1024))
    m = mem("collect", 100 * MIB)
    above = max(x["above_kib"] for x in m)
    rows.append(("Peak RSS above baseline, collect 100 MiB (largest of %d)" % len(m),
                 "**%.1f MiB = %.2fx the text**" % (above / 1024, above * 1024 / (100 * MIB)),
                 "<= 2x the text", above * 1024 <= 200 * MIB))

    # 4. Whole runs on the sandboxed host against curl's request, and -h
    # against /bin/true. The goals are the portable binary's (the one that
    # ships); the dynamic one is measured beside it for the second table.
    measured = portable or binary
    e2e = json.loads(run([sys.executable, os.path.join(ROOT, "bench", "e2e_run.py"),
                          measured + ("," + binary if portable else ""), faketool,
                          os.environ.get("KESTRUM_API_HOST", "api.kestrum.example"), str(reps), CURL]))
    startup = startup_figures([("true", ["/bin/true"]), ("portable", [portable, "-h"] if portable else None),
                               ("dynamic", [binary, "-h"]),
                               ("curl refused", [CURL, "-q", "-s", "--cacert", "/etc/ssl/certs/ca-certificates.crt",
                                                 "https://127.0.0.1:1/"])], 4 * reps + 1)
    names = ["portable", "dynamic"] if portable else ["dynamic"]
    side = {}
    goal_rows, notes = [], []
    true_cpu, true_rss = startup["true"]
    for name in names:
        cpu, rss = startup[name]
        side.setdefault(name, {})["-h"] = "%.1f ms CPU, %.1f MiB peak RSS: %.2fx and %.2fx `/bin/true`" % (
            cpu, rss, cpu / true_cpu, rss / true_rss)
    h_cpu, h_rss = startup[names[0]]
    goal_rows.append(("`-h`, CPU (median of %d, interleaved)" % startup["n"],
                      "%.2f ms, `/bin/true` %.2f ms: ratio **%.2f**" % (h_cpu, true_cpu, h_cpu / true_cpu),
                      "<= 2x `/bin/true`", h_cpu <= 2 * true_cpu))
    goal_rows.append(("`-h`, peak RSS (median of %d, interleaved)" % startup["n"],
                      "%.2f MiB, `/bin/true` %.2f MiB: ratio **%.2f**" % (h_rss, true_rss, h_rss / true_rss),
                      "<= 3x `/bin/true`", h_rss <= 3 * true_rss))
    e2e_figures = None
    if "error" in e2e:
        goal_rows.append(("Runs on the sandboxed host", "not run: " + e2e["error"], "", None))
    elif not [r for r in e2e["curl"] if r["exit"] == 0]:
        goal_rows.append(("Runs on the sandboxed host", "not run: the curl request failed: %s"
                          % (e2e["curl"][0]["stderr"].strip() if e2e["curl"] else "no run"), "", None))
    else:
        curl_ok = [r for r in e2e["curl"] if r["exit"] == 0]
        curl_cpu = statistics.median(cpu_all(r) for r in curl_ok)
        curl_rss = statistics.median(r["rusage"]["program"]["maxrss_kib_polled"] / 1024 for r in curl_ok)
        figures = {}
        for name, per in zip(names, e2e["binaries"]):
            figures[name] = {}
            for kind in ("closed", "runs"):
                ok = [r for r in per[kind] if r["exit"] == 0]
                if not ok:
                    continue
                figures[name][kind] = {
                    "n": len(ok), "calls": ok[0]["calls"], "requests": len(ok[0]["requests"]),
                    "cpu": statistics.median(r["rusage"]["program"]["cpu_main_thread"] * 1000 for r in ok),
                    "rss": statistics.median(r["rusage"]["program"]["maxrss_kib_polled"] / 1024 for r in ok),
                    "threads": max(r["rusage"]["program"].get("threads_polled") or 0 for r in ok),
                    "tools": statistics.median(cpu_all(r) - r["rusage"]["program"]["cpu_main_thread"] * 1000
                                               for r in ok)}
        for kind, label, cpu_bound, rss_bound in GOALS:
            f = figures[names[0]].get(kind)
            if f is None:
                goal_rows.append((label, "no run succeeded", "", False))
                continue
            what = "%s (%d request%s, %d command%s), program's own %%s (median of %d, interleaved with curl)" % (
                label, f["requests"], "" if f["requests"] == 1 else "s", f["calls"],
                "" if f["calls"] == 1 else "s", f["n"])
            goal_rows.append((what % "CPU", "%.1f ms, curl's request %.1f ms: ratio **%.2f**"
                              % (f["cpu"], curl_cpu, f["cpu"] / curl_cpu),
                              "<= %gx the curl request" % cpu_bound, f["cpu"] <= cpu_bound * curl_cpu,
                              "; %.1f ms less would meet it" % (f["cpu"] - cpu_bound * curl_cpu)))
            goal_rows.append((what % "peak RSS", "%.1f MiB, curl's request %.1f MiB: ratio **%.2f**"
                              % (f["rss"], curl_rss, f["rss"] / curl_rss),
                              "<= %gx the curl request" % rss_bound, f["rss"] <= rss_bound * curl_rss,
                              "; %.2f MiB less would meet it" % (f["rss"] - rss_bound * curl_rss)))
            for name in names:
                g = figures[name].get(kind)
                side.setdefault(name, {})[kind] = (
                    "no run succeeded" if g is None else
                    "%.1f ms own CPU (%.2fx curl), %.1f MiB peak RSS (%.2fx curl); at most %d thread%s"
                    % (g["cpu"], g["cpu"] / curl_cpu, g["rss"], g["rss"] / curl_rss, g["threads"],
                       "" if g["threads"] == 1 else "s"))
        happy = figures[names[0]].get("runs")
        if happy:
            goal_rows.append(("Reference: the %d simulated tool calls of the happy path" % happy["calls"],
                              "%.0f ms CPU (wait4 total less the program's own)" % happy["tools"], "", None))
            ok = [r for r in e2e["binaries"][0]["runs"] if r["exit"] == 0]
            resumed = [r for r in ok if [q.get("session_reused") for q in r["requests"]] == [False, True]]
            goal_rows.append(("Reference: the happy path's close request resumed the window query's TLS session",
                              "in %d of %d runs" % (len(resumed), len(ok)), "", None))
        curl_threads = max(r["rusage"]["program"].get("threads_polled") or 0 for r in curl_ok)
        goal_rows.append(("Reference: curl's window query (median of %d)" % len(curl_ok),
                          "%.1f ms CPU (all threads, wait4), %.1f MiB peak RSS; at most %d threads; %s"
                          % (curl_cpu, curl_rss, curl_threads, same_request(e2e)), "", None))
        e2e_figures = (figures, curl_cpu, curl_rss)
    # The process scan alone: 1,000 processes, every second one on a deleted
    # file, against cat reading the same /proc/PID/maps files, interleaved.
    stale_dir = os.path.join(build, "stale-files")
    os.makedirs(stale_dir, exist_ok=True)
    st = json.loads(run([proc, "stale", "1000", str(2 * reps + 1), stale_dir]))
    scan = statistics.median(t for t in st["scan"] if t >= 0) * 1000
    cat_cpu = statistics.median(t for t in st["cat"] if t >= 0) * 1000
    goal_rows.append(("Processes on replaced files: the scan of %d processes (%d of them on a deleted file, "
                      "%d maps files in all), CPU (median of %d, interleaved, dynamic build)"
                      % (st["processes"], st["stale"], st["files"], len(st["scan"])),
                      "%.1f ms, `cat` reading the same maps files %.1f ms: ratio **%.2f**"
                      % (scan, cat_cpu, scan / cat_cpu), "<= 1.0x `cat`", scan <= cat_cpu))
    rows[:0] = goal_rows  # the goals first
    trust_figures = None
    # The trust store alone: the system bundle indexed by subject against the
    # whole load, each with the search for its last root.
    trust = gbench(build, writer, ["--benchmark_filter=TrustStore", "--benchmark_repetitions=%d" % reps,
                                   "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_report_aggregates_only=false"])
    per = {"BM_TrustStore_OnDemand": [], "BM_TrustStore_Whole": []}
    for b in trust:
        if b.get("run_type") == "iteration" and b.get("error_occurred") is not True:
            per[b["run_name"]].append((b["cpu_time"], b.get("certificates", 0)))
    if per["BM_TrustStore_OnDemand"] and per["BM_TrustStore_Whole"]:
        t_on = statistics.median(t for t, _ in per["BM_TrustStore_OnDemand"])
        t_whole = statistics.median(t for t, _ in per["BM_TrustStore_Whole"])
        trust_figures = (t_on, t_whole)
        rows.append(("Trust store alone: the system bundle (%d certificates) loaded and searched for its last root, "
                     "as verification searches for the API's CA (CPU, median of %d, interleaved, dynamic build)"
                     % (per["BM_TrustStore_Whole"][0][1], reps),
                     "indexed by subject %.2f ms, loaded whole (as libcurl loads it) %.2f ms: ratio **%.3f**"
                     % (t_on, t_whole, t_on / t_whole), "", None))
    else:
        rows.append(("Trust store alone", "not run: no system bundle at /etc/ssl/certs/ca-certificates.crt", "", None))
    drain = gbench(build, writer, ["--benchmark_filter=Drain_True"])
    rows.append(("Reference: the runner's own CPU per short command (`Drain(\"/bin/true\")`, dynamic build)",
                 "%.0f us" % drain[0]["cpu_time"], "", None))
    refs = [("`/bin/true`", "true"), ("`curl --cacert <bundle> https://127.0.0.1:1/` (refused)", "curl refused")]
    for label, key in refs:
        rows.append(("Reference: %s (median of %d)" % (label, startup["n"]),
                     "%.1f ms CPU, %.1f MiB peak RSS" % startup[key], "", None))
    for name, path in (("dynamic", binary), ("portable", portable)):
        if not path:
            continue
        stripped = path + ".stripped"
        run(["strip", "-o", stripped, path])
        side.setdefault(name, {})["size"] = "%.1f MiB (stripped %.1f MiB)" % (
            os.path.getsize(path) / MIB, os.path.getsize(stripped) / MIB)
        os.unlink(stripped)
        if name == "dynamic":
            libs = shared_libraries(path)
            side[name]["size"] += "; its %d shared libraries %.1f MiB more" % (
                len(libs), sum(os.path.getsize(x) for x in libs) / MIB)

    # 5. Scaling.
    scale = gbench(build, writer, ["--benchmark_filter=VersionSort|ParseMountTable"])
    for name, label, growth in (("BM_VersionSort", "Version order (sort -V) of n image names", "n log n"),
                                ("BM_ParseMountTable", "Mount table of n lines", "n")):
        pts = [b for b in scale if b["name"].startswith(name + "/") and b.get("run_type") == "iteration"]
        big_o = [b for b in scale if b["name"] == name + "_BigO"]
        cells = ", ".join("%dk: %.2f ms" % (int(b["name"].split("/")[1]) // 1000, b["cpu_time"]) for b in pts)
        steps = ["x%.1f" % (pts[i + 1]["cpu_time"] / pts[i]["cpu_time"]) for i in range(len(pts) - 1)]
        fit = " (fit: %s, rms %.0f%%)" % (big_o[0]["big_o"], 100 * [b for b in scale if b["name"] == name + "_RMS"][0]
                                          ["rms"]) if big_o else ""
        ideal = "x13.3 x12.5" if growth == "n log n" else "x10 x10"
        rows.append((label, "%s; growth %s%s" % (cells, " ".join(steps), fit),
                     "close to %s (%s)" % (growth, ideal), None))

    lines = ["# Benchmarks", "",
             "Written by `scripts/bench` (release build). Ratios and figures measured side by side in one run;",
             "absolute times are noisy on shared machines.", "",
             "Machine: " + desc, "",
             "Run: %s, %.0f s%s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(started)),
                                    time.time() - started, " (--quick)" if quick else ""), "",
             "| Measure | Result | Goal | Met |", "|---|---|---|---|"]
    for what, result, goal, met, *_ in rows:
        if not what:
            continue
        lines.append("| %s | %s | %s | %s |" % (what, result, goal,
                                                 "" if met is None else ("yes" if met else "**no**")))
    lines += ["", "How: `-h` = `ksu_bench_proc rusage` (fork, exec, wait4: user + system CPU and peak RSS of "
              "the process), its runs interleaved with those of `/bin/true`; the runs on the sandboxed host = "
              "`tests/e2e` Debian host with the running kernel current, the window not active (one request) or "
              "open (the happy path), the program's own CPU from its zombie's schedstat (user + system of its "
              "only thread: the portable binary starts none, the thread count is polled), its peak RSS polled "
              "from /proc/PID/status; the reference is the machine's curl (`%s`) in the same sandbox in the "
              "program's place, making the window query (same URL, method and request headers, HTTP/1.1, "
              "TLS 1.2 or later, the same CA bundle and directory, client certificate and key), its CPU the "
              "wait4 total of all its threads, its peak RSS polled the same way, one curl run after each round "
              "of program runs; copy = `CopyTo(\"ksu_probe bytes 1073741824\", pipe)` against "
              "`sh -c 'ksu_probe bytes 1073741824 | cat'` writing the same pipe, a thread reading and discarding it "
              "(Google Benchmark, repetitions interleaved); latency = a child writing 20-byte monotonic time stamps "
              "without newline every 2 ms through `Copy` to our standard output (a pipe read by a thread); memory = "
              "VmHWM after `clear_refs 5` against VmRSS after a warm-up run, the copy's reader a separate process; "
              "trust store = Google Benchmark CPU time of `util::LoadTrustStore` (the bundle indexed by subject, "
              "the certificates decoded when searched for) against `util::LoadWholeBundle` (every certificate "
              "decoded, as libcurl loads CURLOPT_CAINFO) on the system bundle, each followed by "
              "`X509_STORE_CTX_get1_certs` for the subject of its last certificate; "
              "process scan = `ksu_bench_proc stale`: 1,000 children of the driver, every second one with a 4 KiB file of the build tree mapped and then deleted, the others clean; per round a forked child runs `FindStaleProcesses(\"/proc\", SelfAndDescendants(\"/proc\"))` and `/bin/cat` reads every `/proc/PID/maps` that could be read at the start, their CPU (user + system) from wait4, interleaved; scaling = Google Benchmark CPU time with its complexity fit." % CURL, ""]
    lines += where_it_goes(rows, e2e_figures, startup, names, trust_figures)
    if len(names) > 1:
        lines += ["## Portable beside dynamic", "",
                  "The portable binary (`-DKESTRUM_PORTABLE=ON`, the one that ships, measured for the goals above) "
                  "and the dynamic one of the same sources, both Release builds, measured in the same run (their "
                  "runs alternating, against the same curl and `/bin/true` figures).", "",
                  "| Measure | Portable | Dynamic |", "|---|---|---|"]
        for label, key in (("`-h`", "-h"), ("Window not active, the program's own", "closed"),
                           ("Happy path, the program's own", "runs"), ("Binary size", "size")):
            lines.append("| %s | %s | %s |" % (label, side.get("portable", {}).get(key, ""),
                                                side.get("dynamic", {}).get(key, "")))
        lines.append("")
    text = "\n".join(lines)
    print(text)
    with open(output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
