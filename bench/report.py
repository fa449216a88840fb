"""Runs the benchmark drivers side by side and writes the table, with the
machine's description, to standard output and docs/benchmarks.md.

    python3 bench/report.py BUILD_DIR OUTPUT.md [--quick] [--portable BINARY]

With --portable, the portable (fully static) binary is measured beside the
dynamic one of BUILD_DIR in the same run: its happy-path runs alternate with
the dynamic one's, and a second table shows both.
"""
import json
import os
import platform
import statistics
import subprocess
import sys
import time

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


def main():
    build, output = sys.argv[1], sys.argv[2]
    quick = "--quick" in sys.argv
    portable = sys.argv[sys.argv.index("--portable") + 1] if "--portable" in sys.argv else None
    reps = 3 if quick else 5
    writer = os.path.join(build, "tests", "ksu_probe")
    proc = os.path.join(build, "bench", "ksu_bench_proc")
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

    # 4. A whole happy-path run on the sandboxed host.
    e2e_figures = None
    side = {}  # "dynamic"/"portable" -> measure -> text, for the table of both
    e2e = json.loads(run([sys.executable, os.path.join(ROOT, "bench", "e2e_run.py"),
                          binary + ("," + portable if portable else ""), faketool,
                          os.environ.get("KESTRUM_API_HOST", "api.kestrum.example"), str(reps)]))
    if "error" in e2e:
        rows.append(("Happy-path run (sandboxed host)", "not run: " + e2e["error"], "", None))
        rows.append(("", "", "", None))
    else:
        runs = [r for r in e2e["runs"] if r["exit"] == 0]
        own = [r["rusage"]["program"]["cpu_main_thread"] * 1000 for r in runs]
        ticks = [(r["rusage"]["program"]["utime_ticks"] + r["rusage"]["program"]["stime_ticks"]) * 1000
                 for r in runs]
        both = [(r["rusage"]["with_commands"]["utime"] + r["rusage"]["with_commands"]["stime"]) * 1000
                for r in runs]
        rss = [r["rusage"]["program"]["maxrss_kib_polled"] / 1024 for r in runs]
        calls = runs[0]["calls"]
        tool = json.loads(run([proc, "rusage", faketool]))
        own_m, both_m = statistics.median(own), statistics.median(both)
        rows.append(("Happy-path run, program's own CPU (median of %d runs)" % len(runs),
                     "**%.0f ms** (all threads, 10 ms ticks: %.0f ms); the %d simulated tool calls: %.0f ms"
                     % (own_m, statistics.median(ticks), calls, both_m - own_m),
                     "< 20 ms", own_m < 20))
        rows.append(("Happy-path run, program's peak RSS (median of %d runs)" % len(runs),
                     "**%.1f MiB**; one simulated tool alone: %.1f MiB, %.0f ms CPU"
                     % (statistics.median(rss), tool["maxrss_kib"] / 1024,
                        (tool["utime"] + tool["stime"]) * 1000),
                     "< 12 MiB", statistics.median(rss) < 12))

        closed = [r for r in e2e["closed"] if r["exit"] == 0]
        closed_cpu = statistics.median(r["rusage"]["program"]["cpu_main_thread"] * 1000 for r in closed)
        e2e_figures = (own_m, statistics.median(rss), closed_cpu)
        rows.append(("Reference: run with the window not open (one request, %d command), median of %d"
                     % (closed[0]["calls"], len(closed)),
                     "%.0f ms own CPU, %.1f MiB peak RSS"
                     % (statistics.median(r["rusage"]["program"]["cpu_main_thread"] * 1000 for r in closed),
                        statistics.median(r["rusage"]["program"]["maxrss_kib_polled"] / 1024 for r in closed)),
                     "", None))
        for name, figures in zip(("dynamic", "portable"), e2e["binaries"]):
            ok = [r for r in figures["runs"] if r["exit"] == 0]
            if not ok:
                side.setdefault(name, {})["happy"] = "no run succeeded"
                continue
            side.setdefault(name, {})["happy"] = "%.0f ms own CPU, %.1f MiB peak RSS (median of %d)" % (
                statistics.median(r["rusage"]["program"]["cpu_main_thread"] * 1000 for r in ok),
                statistics.median(r["rusage"]["program"]["maxrss_kib_polled"] / 1024 for r in ok), len(ok))
        drain = gbench(build, writer, ["--benchmark_filter=Drain_True"])
        drain_us, e2e_calls = drain[0]["cpu_time"], calls
        rows.append(("Reference: the runner's own CPU per short command (`Drain(\"/bin/true\")`)",
                     "%.0f us" % drain[0]["cpu_time"], "", None))

    # Whole-process references for item 4, each the median of a few runs.
    def ref(argv):
        rs = [json.loads(run([proc, "rusage"] + argv)) for _ in range(reps)]
        return (statistics.median((r["utime"] + r["stime"]) * 1000 for r in rs),
                statistics.median(r["maxrss_kib"] / 1024 for r in rs))
    refs = [("`/bin/true`", ["/bin/true"]), ("the program, `-h` (loads its shared libraries, prints usage)", [binary, "-h"])]
    if os.path.exists("/usr/bin/curl"):
        refs.append(("`curl --cacert <bundle> https://127.0.0.1:1/` (refused)",
                     ["/usr/bin/curl", "-s", "--cacert", "/etc/ssl/certs/ca-certificates.crt", "https://127.0.0.1:1/"]))
    if portable:
        refs.append(("the portable program, `-h` (static: no loader, prints usage)", [portable, "-h"]))
    measured = {}
    for label, argv in refs:
        cpu, rss = ref(argv)
        key = ("portable -h" if argv[0] == portable else argv[-1]) if argv[0] in (binary, portable) else argv[0]
        measured[key] = (cpu, rss)
        rows.append(("Reference: " + label, "%.0f ms CPU, %.1f MiB peak RSS" % (cpu, rss), "", None))
    if portable:
        for name, key, path in (("dynamic", "-h", binary), ("portable", "portable -h", portable)):
            side.setdefault(name, {})["-h"] = "%.0f ms CPU, %.1f MiB peak RSS (median of %d)" % (
                measured[key] + (reps,))
            stripped = path + ".stripped"
            run(["strip", "-o", stripped, path])
            side[name]["size"] = "%.1f MiB (stripped %.1f MiB)" % (os.path.getsize(path) / MIB,
                                                                  os.path.getsize(stripped) / MIB)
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
    for what, result, goal, met in rows:
        if not what:
            continue
        lines.append("| %s | %s | %s | %s |" % (what, result, goal,
                                                 "" if met is None else ("yes" if met else "**no**")))
    lines += ["", "How: copy = `CopyTo(\"ksu_probe bytes 1073741824\", pipe)` against "
              "`sh -c 'ksu_probe bytes 1073741824 | cat'` writing the same pipe, a thread reading and discarding it "
              "(Google Benchmark, repetitions interleaved); latency = a child writing 20-byte monotonic time stamps "
              "without newline every 2 ms through `Copy` to our standard output (a pipe read by a thread); memory = "
              "VmHWM after `clear_refs 5` against VmRSS after a warm-up run, the copy's reader a separate process; "
              "happy path = `tests/e2e` Debian host with the window open and the running kernel current, the "
              "program's own CPU from its zombie's schedstat, its peak RSS polled from /proc/PID/status, the tools' "
              "CPU = wait4 total minus the program's own; scaling = Google Benchmark CPU time with its complexity fit.",
              ""]
    if e2e_figures and "-h" in measured and (e2e_figures[0] >= 20 or e2e_figures[1] >= 12):
        own, rss, closed_cpu = e2e_figures
        start_cpu, start_rss = measured["-h"]
        lines += ["Where the happy path's own cost goes (figures above): start-up alone (`-h`: the dynamic loader "
                  "and the initialisation of libcurl, OpenSSL and their dependencies) takes %.0f ms and %.1f MiB; "
                  "the run with one HTTPS request and one command %.0f ms, so a request (CA bundle, TLS context, "
                  "handshake) costs about %.0f ms and takes the peak to %.1f MiB; the happy path makes two requests "
                  "and starts %s commands at about %.1f ms of the runner's own CPU each. The copy itself costs "
                  "nothing measurable here; the CPU and RSS goals of item 4 are below what the linked libraries "
                  "need on this machine." % (start_cpu, start_rss, closed_cpu, closed_cpu - start_cpu, rss,
                                             e2e_calls, drain_us / 1000), ""]
    if side:
        lines += ["## Portable beside dynamic", "",
                  "The portable binary (`-DKESTRUM_PORTABLE=ON`, the one that ships) and the dynamic one of the same "
                  "sources, both Release builds, measured in the run above (happy-path runs alternating).", "",
                  "| Measure | Dynamic | Portable |", "|---|---|---|"]
        for label, key in (("`-h`", "-h"), ("Happy path, the program's own", "happy"), ("Binary size", "size")):
            lines.append("| %s | %s | %s |" % (label, side.get("dynamic", {}).get(key, ""),
                                                side.get("portable", {}).get(key, "")))
        lines.append("")
    text = "\n".join(lines)
    print(text)
    with open(output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
