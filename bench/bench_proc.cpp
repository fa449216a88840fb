// Whole-process figures of the runner, one measurement per run:
//   ksu_bench_proc latency N        N partial lines from a child through Copy
//                                    to our standard output, and through
//                                    `cat` in the same position: delay of each
//   ksu_bench_proc memory MODE WRITER BYTES
//                                    peak RSS above the baseline while MODE
//                                    (drain, copy, collect) takes BYTES from
//                                    `WRITER bytes BYTES`
//   ksu_bench_proc rusage PROGRAM ARGS...
//                                    runs PROGRAM with its output discarded;
//                                    its CPU and peak RSS from wait4
//   ksu_bench_proc stale N ROUNDS DIR
//                                    N processes, every second one on a
//                                    deleted file of DIR (mapped, then
//                                    unlinked); per round, interleaved, the
//                                    CPU of the process scan and of `cat`
//                                    reading the same /proc/PID/maps files
//   ksu_bench_proc stamps N GAP_US   (the latency child) writes N monotonic
//                                    time stamps of 20 digits, no newline
// Results are one JSON object on the standard output as it was at the start.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/exec/runner.h"
#include "util/fd.h"
#include "util/stale.h"

extern char** environ;

namespace {

constexpr size_t kStamp = 20;

long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int Stamps(int n, int gap_us) {
  for (int i = 0; i < n; ++i) {
    char buf[kStamp + 1];
    std::snprintf(buf, sizeof buf, "%020lld", NowNs());
    if (::write(1, buf, kStamp) != static_cast<ssize_t>(kStamp)) return 1;
    ::usleep(static_cast<useconds_t>(gap_us));
  }
  return 0;
}

// Reads stamps from `fd` to its end; each delay is the time between the
// stamp's writing and our read returning it.
std::vector<double> ReadDelaysUs(int fd) {
  std::vector<double> delays;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    const long long now = NowNs();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return delays;
    pending.append(buf, static_cast<size_t>(n));
    while (pending.size() >= kStamp) {
      delays.push_back(static_cast<double>(now - std::atoll(pending.substr(0, kStamp).c_str())) / 1000.0);
      pending.erase(0, kStamp);
    }
  }
}

std::string Summary(std::vector<double> d) {
  if (d.empty()) return "null";
  std::sort(d.begin(), d.end());
  auto at = [&](double q) { return d[static_cast<size_t>(q * static_cast<double>(d.size() - 1))]; };
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "{\"samples\": %zu, \"median_us\": %.1f, \"p90_us\": %.1f, \"max_us\": %.1f}", d.size(),
                at(0.5), at(0.9), d.back());
  return buf;
}

bool SpawnShell(const std::string& script, int out, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  const int rc = posix_spawn(pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int Latency(const std::string& self, int n, int result_fd) {
  const std::string child = self + " stamps " + std::to_string(n) + " 2000";
  std::string json = "{";
  // Through the runner: our standard output is a pipe that a thread reads.
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 1;
    util::Fd in(p[0]);
    if (::dup2(p[1], 1) < 0) return 1;
    ::close(p[1]);
    std::vector<double> delays;
    std::thread reader([&] { delays = ReadDelaysUs(in.get()); });
    const auto o = util::exec::Copy(child);
    ::close(1);
    reader.join();
    if (o.failed()) return 1;
    json += "\"runner\": " + Summary(delays);
  }
  // Through cat in the same position.
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 1;
    util::Fd in(p[0]), out(p[1]);
    std::vector<double> delays;
    std::thread reader([&] { delays = ReadDelaysUs(in.get()); });
    pid_t pid = -1;
    const bool started = SpawnShell(child + " | cat", out.get(), &pid);
    out.Reset();
    if (started) WaitFor(pid);
    reader.join();
    json += ", \"cat\": " + Summary(delays);
  }
  json += "}\n";
  return ::write(result_fd, json.data(), json.size()) == static_cast<ssize_t>(json.size()) ? 0 : 1;
}

long StatusKib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len);
  }
  return -1;
}

// A forked reader that discards what the copy writes, so that its memory is
// not ours.
pid_t ForkDiscarder(int in, int out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out);
    static char buf[128 * 1024];
    while (::read(in, buf, sizeof buf) > 0 || errno == EINTR) {
    }
    ::_exit(0);
  }
  return pid;
}

int Memory(const std::string& mode, const std::string& writer, long long bytes, int result_fd) {
  const std::string line = writer + " bytes " + std::to_string(bytes);
  const std::string warm = writer + " bytes 1048576";
  std::string text;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 1;
  util::Fd in(p[0]), out(p[1]);
  const pid_t discarder = ForkDiscarder(in.get(), out.get());
  in.Reset();

  auto run = [&](const std::string& l) {
    if (mode == "drain") return util::exec::Drain(l);
    if (mode == "copy") return util::exec::CopyTo(l, out.get());
    return util::exec::Collect(l, &text);
  };
  // One small run first, so that the code and buffers of the path are in.
  if (run(warm).failed()) return 1;
  text.clear();
  text.shrink_to_fit();
  // The peak is reset to the present resident size (clear_refs 5).
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const long baseline = StatusKib("VmRSS:");
  const auto o = run(line);
  const long peak = StatusKib("VmHWM:");
  const long long got = mode == "collect" ? static_cast<long long>(text.size()) : bytes;
  out.Reset();
  WaitFor(discarder);
  if (o.failed() || got != bytes) return 1;
  char buf[300];
  const int len =
      std::snprintf(buf, sizeof buf,
                    "{\"mode\": \"%s\", \"bytes\": %lld, \"baseline_kib\": %ld, \"peak_kib\": %ld, "
                    "\"above_kib\": %ld}\n",
                    mode.c_str(), bytes, baseline, peak, peak - baseline);
  return ::write(result_fd, buf, static_cast<size_t>(len)) == len ? 0 : 1;
}

int Rusage(char** argv, int result_fd) {
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  char buf[200];
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  const int len = std::snprintf(buf, sizeof buf,
                                "{\"status\": %d, \"utime\": %.6f, \"stime\": %.6f, \"maxrss_kib\": %ld}\n",
                                status, seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss);
  return ::write(result_fd, buf, static_cast<size_t>(len)) == len ? 0 : 1;
}

double CpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The CPU of a child that runs `fn` (or execs `argv`) with its output discarded.
double ChildCpu(const std::function<void()>& fn, const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    if (fn) {
      fn();
      ::_exit(0);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  // cat reports a process that ended meanwhile and goes on.
  return WIFEXITED(status) ? CpuSeconds(ru) : -1;
}

int Stale(int n, int rounds, const std::string& dir, int result_fd) {
  std::vector<pid_t> children;
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(ready[0]);
      if (i % 2 == 0) {
        // A file as an upgrade leaves it: mapped by the process, then deleted.
        const std::string path = dir + "/lib" + std::to_string(i) + ".so";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0) ::_exit(1);
        if (::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) ::_exit(1);
        ::close(fd);
        ::unlink(path.c_str());
      }
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  char c = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    if (::read(ready[0], &c, 1) != 1) break;
  }
  ::close(ready[0]);

  std::vector<std::string> cat = {"/bin/cat"};
  {
    DIR* proc = ::opendir("/proc");
    while (const dirent* e = proc ? ::readdir(proc) : nullptr) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      // Only the maps that can be read (a process of another container's may refuse).
      const std::string maps = std::string("/proc/") + e->d_name + "/maps";
      const util::Fd fd(::open(maps.c_str(), O_RDONLY | O_CLOEXEC));
      char b[1];
      if (fd.valid() && ::read(fd.get(), b, 1) >= 0) cat.push_back(maps);
    }
    if (proc) ::closedir(proc);
  }
  std::vector<double> scan, reads;
  long long found = 0;
  for (int r = 0; r < rounds; ++r) {
    scan.push_back(ChildCpu(
        [] {
          const util::stale::Scan s =
              util::stale::FindStaleProcesses("/proc", util::stale::SelfAndDescendants("/proc"));
          std::printf("%lld\n", s.processes);
        },
        {}));
    reads.push_back(ChildCpu(nullptr, cat));
  }
  found = static_cast<long long>(
      util::stale::FindStaleProcesses("/proc", {static_cast<long>(::getpid())}).processes);
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::string out = "{\"processes\": " + std::to_string(children.size()) +
                    ", \"files\": " + std::to_string(cat.size() - 1) +
                    ", \"stale\": " + std::to_string(found) + ", \"scan\": [";
  for (size_t i = 0; i < scan.size(); ++i) out += (i ? ", " : "") + std::to_string(scan[i]);
  out += "], \"cat\": [";
  for (size_t i = 0; i < reads.size(); ++i) out += (i ? ", " : "") + std::to_string(reads[i]);
  out += "]}\n";
  return ::write(result_fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stamps" && argc == 4) return Stamps(std::atoi(argv[2]), std::atoi(argv[3]));
  util::exec::PrepareProcess();
  const int result_fd = ::dup(1);
  if (mode == "latency" && argc == 3) return Latency(argv[0], std::atoi(argv[2]), result_fd);
  if (mode == "rusage" && argc >= 3) return Rusage(argv + 2, result_fd);
  if (mode == "stale" && argc == 5) return Stale(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], result_fd);
  if (mode == "memory" && argc == 5) return Memory(argv[2], argv[3], std::atoll(argv[4]), result_fd);
  std::fprintf(stderr, "usage: %s latency N | memory drain|copy|collect WRITER BYTES\n", argv[0]);
  return 2;
}
