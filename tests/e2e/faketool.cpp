// The simulated host tool of the end-to-end sandbox. One binary is installed
// under every tool name of a case (puppet, apt-get, uname, reboot, ...). It
// reads the case's behaviour from /run/ksu-sim/tools.json, records the call
// in /run/ksu-sim/calls.jsonl and then plays the first rule whose tool name
// and argument pattern match:
//
//   {"rules": [{"tool": "apt-get", "argv": ["upgrade", "-y"],      // exact
//               "argv_prefix": ["agent", "--disable"],             // or prefix
//               "steps": [{"stdout": "text"}, {"stderr": "text"},
//                         {"sleep": 0.5}, {"create": "/path", "content": "x"},
//                         {"remove": "/path"}, {"signal": 9},
//                         {"fill": 1073741824},      // that many bytes of stdout
//                         {"close_stdout": true},    // close stdout and stderr
//                         {"parent_status": "/path"},   // copy /proc/PPID/status
//                         {"parent_zombies": "/path"},  // PPID's unreaped children
//                         {"copy": "/from", "to": "/path"},   // a file as it is now
//                         {"lock": "/path"},   // an fcntl write lock, as apt 1.6
//                         {"leave": 3600, "chatter": "text", "every": 0.1,
//                          "epipe": "/path"},   // a process left behind
//                         {"exec": ["/usr/bin/ruby", "/path"]}],   // the real tool, given the call's
//                         arguments
//               "exit": 0}]}
//
// A lock step takes a write lock on the whole file (made if missing) for the
// rest of the call, as apt and dpkg take theirs; when another process holds
// it, the call fails at once as apt before 1.9.11 does: its error on
// standard error, exit status 100.
//
// A leave step forks a process that keeps the call's standard output and
// error and lives on for that many seconds after the call has ended, as a
// daemon that a package script starts in the background without redirecting
// them. With "chatter" it writes that text to the stream every "every"
// seconds, ignoring SIGPIPE; the first write that fails with EPIPE makes the
// file "epipe". It records nothing.
//
// A call that matches no rule prints nothing and exits with status 0. It
// runs where /usr/bin holds only the simulated tools, so it needs no shell.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kConfig = "/run/ksu-sim/tools.json";
constexpr const char* kCalls = "/run/ksu-sim/calls.jsonl";
constexpr const char* kEnds = "/run/ksu-sim/ends.jsonl";
constexpr int kConfigBroken = 97;
constexpr int kAptFailure = 100;

void WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed reader is the caller's business
    done += static_cast<size_t>(n);
  }
}

void WriteAll(int fd, const std::string& text) { WriteAll(fd, text.data(), text.size()); }

double Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One whole line appended to `path`.
void AppendLine(const char* path, const nlohmann::json& record) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  ::close(fd);
}

// The kernel as this process sees it: the release uname reports and the
// seccomp mode of /proc/self/status (0 none, 2 a filter), so that a case can
// tell that a command ran under a launcher's personality and filter.
nlohmann::json KernelSeen() {
  utsname names{};
  std::string seccomp;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const size_t value = line.find_first_not_of(" \t", 8);
    if (line.rfind("Seccomp:", 0) == 0 && value != std::string::npos) seccomp = line.substr(value);
  }
  return {{"release", ::uname(&names) == 0 ? names.release : ""}, {"seccomp", seccomp}};
}

void Record(const std::string& tool, const std::vector<std::string>& args) {
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  const nlohmann::json call = {{"tool", tool},
                               {"argv", args},
                               {"env", env},
                               {"time", Now()},
                               {"pid", static_cast<long>(::getpid())},
                               {"kernel", KernelSeen()}};
  // One append per call keeps lines whole when tools run one after another.
  AppendLine(kCalls, call);
}

// When a call that was not ended by a signal returned.
void RecordEnd() { AppendLine(kEnds, {{"pid", static_cast<long>(::getpid())}, {"time", Now()}}); }

bool Matches(const nlohmann::json& rule, const std::string& tool, const std::vector<std::string>& args) {
  if (rule.value("tool", "") != tool) return false;
  if (rule.contains("argv") && rule["argv"].get<std::vector<std::string>>() != args) return false;
  if (rule.contains("argv_prefix")) {
    const auto prefix = rule["argv_prefix"].get<std::vector<std::string>>();
    if (prefix.size() > args.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (prefix[i] != args[i]) return false;
    }
  }
  return true;
}

void Pause(double seconds) {
  if (!(seconds > 0)) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Takes the write lock on `path` for the rest of the call; false when another
// process holds it. The descriptor stays open until the process ends: closing
// it would drop the lock.
bool TakeLock(const std::string& path) {
  static std::vector<int> held;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    ::close(fd);
    return false;
  }
  held.push_back(fd);
  return true;
}

// The process of a leave step (see the top); the call goes on at once.
void Leave(const nlohmann::json& step) {
  if (::fork() != 0) return;  // a failed fork too
  const double seconds = step["leave"].get<double>();
  const std::string chatter = step.value("chatter", "");
  const double every = step.value("every", 0.0);
  if (chatter.empty() || !(every > 0)) {
    Pause(seconds);
    ::_exit(0);
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string epipe = step.value("epipe", "");
  bool told = epipe.empty();
  for (const double end = Now() + seconds; Now() < end; Pause(every)) {
    if (::write(1, chatter.data(), chatter.size()) < 0 && errno == EPIPE && !told) {
      std::ofstream(epipe) << "EPIPE\n";
      told = true;
    }
  }
  ::_exit(0);
}

// Plays one step; false when the call is to end at once with `*exit_code`.
// An exec step replaces this process with the real tool, given `args`.
bool Step(const nlohmann::json& step, const std::vector<std::string>& args, int* exit_code) {
  if (step.contains("exec")) {
    std::vector<std::string> argv = step["exec"].get<std::vector<std::string>>();
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(&a[0]);
    ptrs.push_back(nullptr);
    ::execv(ptrs[0], ptrs.data());
    WriteAll(2, "faketool: cannot exec " + argv[0] + "\n");
    *exit_code = 127;
    return false;
  }
  if (step.contains("lock")) {
    const std::string path = step["lock"].get<std::string>();
    if (!TakeLock(path)) {
      WriteAll(2, "E: Could not get lock " + path + " - open (11: Resource temporarily unavailable)\n");
      *exit_code = kAptFailure;
      return false;
    }
  }
  if (step.contains("stdout")) WriteAll(1, step["stdout"].get<std::string>());
  if (step.contains("stderr")) WriteAll(2, step["stderr"].get<std::string>());
  if (step.contains("sleep")) Pause(step["sleep"].get<double>());
  if (step.contains("create")) {
    std::ofstream(step["create"].get<std::string>()) << step.value("content", "");
  }
  if (step.contains("remove")) ::unlink(step["remove"].get<std::string>().c_str());
  if (step.contains("fill")) {
    // Whole lines of a plausible size, written a mebibyte at a time.
    std::string block;
    while (block.size() < (1u << 20)) block += "Get:1 http://deb.example/pool/main libfoo 1.0-1 [2,048 B]\n";
    block.resize(1u << 20);
    block.back() = '\n';
    for (auto left = step["fill"].get<unsigned long long>(); left > 0;) {
      const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
      WriteAll(1, block.data(), n);
      left -= n;
    }
  }
  if (step.contains("leave")) Leave(step);
  if (step.contains("close_stdout")) {
    ::close(1);
    ::close(2);
  }
  if (step.contains("parent_status")) {
    std::ifstream in("/proc/" + std::to_string(::getppid()) + "/status");
    std::ofstream(step["parent_status"].get<std::string>()) << in.rdbuf();
  }
  if (step.contains("parent_zombies")) {
    // The id of each child of the parent that has ended and is not reaped, one a line.
    std::ofstream out(step["parent_zombies"].get<std::string>());
    const std::string parent = std::to_string(::getppid());
    DIR* proc = ::opendir("/proc");
    for (const dirent* e = proc ? ::readdir(proc) : nullptr; e != nullptr; e = ::readdir(proc)) {
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string text;
      if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
      const std::string rest = text.substr(text.rfind(')') + 1);  // " STATE PPID ..."
      if (rest.compare(0, 3, " Z ") == 0 && rest.compare(3, parent.size() + 1, parent + " ") == 0)
        out << e->d_name << "\n";
    }
    if (proc) ::closedir(proc);
  }
  if (step.contains("copy")) {
    std::ifstream in(step["copy"].get<std::string>(), std::ios::binary);
    if (in) std::ofstream(step["to"].get<std::string>(), std::ios::binary) << in.rdbuf();
  }
  if (step.contains("signal")) {
    const int sig = step["signal"].get<int>();
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // no core file of ours anywhere
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    Pause(5);  // a signal that does not end us falls through to the exit
  }
  return true;
}

// Follows the first rule for this call, if any; gives the exit status.
int Behave(const std::string& tool, const std::vector<std::string>& args) {
  nlohmann::json config;
  try {
    std::ifstream in(kConfig);
    if (!in) return 0;  // no behaviour given: a quiet success
    in >> config;
    for (const auto& rule : config.value("rules", nlohmann::json::array())) {
      if (!Matches(rule, tool, args)) continue;
      int code = rule.value("exit", 0);
      for (const auto& step : rule.value("steps", nlohmann::json::array())) {
        if (!Step(step, args, &code)) break;
      }
      return code;
    }
  } catch (const std::exception& e) {
    WriteAll(2, std::string("faketool: bad ") + kConfig + ": " + e.what() + "\n");
    return kConfigBroken;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = argc > 0 ? argv[0] : "";
  const size_t slash = tool.rfind('/');
  if (slash != std::string::npos) tool = tool.substr(slash + 1);
  const std::vector<std::string> args(argv + 1, argv + argc);

  Record(tool, args);
  const int code = Behave(tool, args);
  RecordEnd();
  return code;
}
