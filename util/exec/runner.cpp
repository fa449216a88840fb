#include "util/exec/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "util/exec/split.h"
#include "util/fd.h"
#include "util/io.h"
#include "util/log/log.h"
#include "util/process.h"
#include "util/syserror.h"

extern char** environ;

namespace util::exec {
namespace {

constexpr size_t kChunk = 64 * 1024;
// The command's stream pipe holds this much (the kernel's default is 64 KiB):
// a command that writes fast blocks, and wakes us, a sixteenth as often, and
// Copy moves up to this much with one splice. Kernel memory, and only while
// the command is ahead of us.
constexpr int kStreamPipeSize = 1 << 20;

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string SignalText(int sig) {
  const char* name = ::strsignal(sig);
  return "signal: " + LowerFirst(name ? name : "signal " + std::to_string(sig));
}

// Every waited command's stream is relayed by one loop (Relay, below),
// which looks at the command's own end while the stream is still open: a
// process that the command leaves behind holding the stream must not hold
// the run.
//
// How long the relay waits on the stream before it looks whether the
// command has ended: a command that ends while a process it left holds its
// stream is noticed this late at most.
constexpr std::chrono::milliseconds kLookEvery{100};
// Once the command has ended, what its stream still brings is relayed until
// the stream has been quiet this long, and never for longer than kEndGrace
// after the end; then our end of the stream is closed.
constexpr std::chrono::milliseconds kQuietGrace{1000};
constexpr std::chrono::milliseconds kEndGrace{5000};
// Reads (or splices) per look: a fast command cannot keep the relay from
// looking at the command's end and its bound.
constexpr int kMovesPerLook = 16;

// What one look at the stream did.
struct Step {
  bool end = false;             // the stream has ended (or cannot be read)
  bool moved = false;           // bytes came through
  bool output_blocked = false;  // Copy: our output has no room; wait for it, not for the stream
};

// What becomes of the command's stream.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink() = default;
  // Takes the bytes that the child wrote, or the start error's line.
  virtual void Take(const char* data, size_t size) = 0;
  // Moves what the stream `in` (non-blocking) holds now.
  virtual Step Move(int in) { return ReadAvailable(in); }
  // The descriptor the stream goes to (Copy); -1 otherwise.
  virtual int OutputFd() const { return -1; }
  // The write error of a Copy; empty otherwise.
  virtual std::string OutputError() const { return {}; }

 protected:
  Step ReadAvailable(int in) {
    Step step;
    for (int i = 0; i < kMovesPerLook; ++i) {
      const size_t n = ReadChunk(in, &step);
      if (n == 0) return step;
      Take(buf_.data(), n);
    }
    return step;
  }

  // One read of the stream into buf_: the bytes read; 0 when there are none
  // now, or at the stream's end (or a read error), which `step` then says.
  size_t ReadChunk(int in, Step* step) {
    const ssize_t n = ::read(in, buf_.data(), buf_.size());
    if (n > 0) {
      step->moved = true;
      return static_cast<size_t>(n);
    }
    if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) step->end = true;
    return 0;
  }

  std::vector<char> buf_ = std::vector<char>(kChunk);
};

class DiscardSink : public Sink {
 public:
  void Take(const char*, size_t) override {}
};

class TextSink : public Sink {
 public:
  explicit TextSink(std::string* text) : text_(text) {}
  void Take(const char* data, size_t size) override { text_->append(data, size); }

 private:
  std::string* text_;
};

// Splits the stream into lines for a taker, holding at most one line.
class LineSink : public Sink {
 public:
  explicit LineSink(const LineTaker& take) : take_(take) {}

  void Take(const char* data, size_t size) override {
    while (size > 0) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
      const size_t part = newline ? static_cast<size_t>(newline - data) : size;
      const size_t room = kScanLineLimit - line_.size();
      line_.append(data, std::min(part, room));
      if (part > room) cut_ = true;
      if (!newline) return;
      take_(line_);
      line_.clear();
      cut_ = false;
      data += part + 1;
      size -= part + 1;
    }
  }

  // The last line, when the stream did not end with a newline.
  void Finish() {
    if (!line_.empty() || cut_) take_(line_);
    line_.clear();
    cut_ = false;
  }

 private:
  const LineTaker& take_;
  std::string line_;
  bool cut_ = false;  // the rest of a long line is being dropped
};

class CopySink : public Sink {
 public:
  explicit CopySink(int out) : out_(out) {}

  // The start error's line.
  void Take(const char* data, size_t size) override {
    if (err_ != 0) return;
    err_ = util::WriteAll(out_, std::string_view(data, size));
  }

  // Moves the stream with splice where the kernel allows it (no copy through
  // our memory), and falls back to read and write where it does not; after a
  // failed write, reads and discards, so the command is never cut short.
  Step Move(int in) override {
    Step step;
    if (!plain_ && err_ == 0) {
      for (int i = 0; i < kMovesPerLook; ++i) {
        const ssize_t n =
            ::splice(in, nullptr, out_, nullptr, kStreamPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          step.moved = true;
          continue;
        }
        if (n == 0) {
          step.end = true;
          return step;
        }
        // Either side may have no room: the stream is empty, or our output is
        // full (a splice into an output that blocks returns EINTR at a wake-up).
        if (errno == EAGAIN || errno == EINTR) {
          step.output_blocked = Readable(in);
          return step;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EBADF) {
          plain_ = true;
        } else {
          err_ = errno;
        }
        break;
      }
      if (!plain_ && err_ == 0) return step;
    }
    const Step plain = MovePlain(in);
    step.end = plain.end;
    step.moved = step.moved || plain.moved;
    step.output_blocked = plain.output_blocked;
    return step;
  }

  int OutputFd() const override { return out_; }

  std::string OutputError() const override {
    return err_ == 0 ? std::string() : SysError("write", "standard output", err_);
  }

 private:
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // Read and write, one chunk held at a time: a write that blocks, or that a
  // signal interrupts, is taken up again at the next look.
  Step MovePlain(int in) {
    Step step;
    for (int i = 0; i < kMovesPerLook; ++i) {
      if (!pending_.empty() && err_ == 0) {
        const ssize_t w = ::write(out_, pending_.data(), pending_.size());
        if (w > 0) {
          pending_.erase(0, static_cast<size_t>(w));
          continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          step.output_blocked = true;
          return step;
        }
        err_ = w < 0 ? errno : EIO;
      }
      pending_.clear();
      const size_t n = ReadChunk(in, &step);
      if (n == 0) return step;
      if (err_ == 0) pending_.assign(buf_.data(), n);
    }
    return step;
  }

  int out_;
  int err_ = 0;
  bool plain_ = false;
  std::string pending_;  // read from the stream, not yet written
};

// Everything the child needs, prepared before it starts so that the child only
// makes async-signal-safe calls.
struct ExecPlan {
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> argv;
  bool stream_to_null = false;
  // The child's environment when it differs from ours (empty: ours).
  std::vector<std::string> env;
  std::vector<char*> envp;
  bool own_group = false;  // the child leads a process group of its own
};

// `environ` with `added` ("NAME=value") in place of the variables of the same names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = name_of(entry);
    if (std::none_of(added.begin(), added.end(), [&](const std::string& a) { return name_of(a) == name; }))
      env.push_back(entry);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

// Every signal's default disposition and an empty mask, as a new program
// expects them; system calls only (a child of a process that may have threads).
void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Reports `err` to the parent through the error pipe and ends the child.
[[noreturn]] void ChildFail(int err_fd, int err) {
  while (::write(err_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void ChildExec(const ExecPlan& plan, int stream_fd, int err_fd, int max_fd) {
  auto fail = [err_fd](int err) { ChildFail(err_fd, err); };
  DefaultSignals();
  if (plan.own_group && ::setpgid(0, 0) != 0) fail(errno);

  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0) fail(errno);
  if (::dup2(null_in, 0) < 0) fail(errno);
  if (::dup2(stream_fd, 1) < 0 || ::dup2(stream_fd, 2) < 0) fail(errno);

    // Nothing of ours beyond 0-2 reaches the program. The error pipe is
    // close-on-exec and stays open until the exec succeeds.
#ifdef SYS_close_range
  const bool ranged = err_fd <= 3 || ::syscall(SYS_close_range, 3, err_fd - 1, 0) == 0;
  if (!(ranged && ::syscall(SYS_close_range, err_fd + 1, ~0U, 0) == 0))
#endif
  {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != err_fd) ::close(fd);
    }
  }
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.empty() ? environ : plan.envp.data());
  ChildFail(err_fd, errno);
}

// AddressSanitizer cannot follow a child that runs on a stack of its own
// inside our memory (it reports the stack it does not know as overflowed), so
// its builds start the child with fork; the child's set-up is the same.
#if defined(__SANITIZE_ADDRESS__)
#define KSU_START_WITH_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSU_START_WITH_FORK 1
#endif
#endif

#ifndef KSU_START_WITH_FORK
// The kernel's signal set, as rt_sigprocmask takes it.
constexpr size_t kKernelSigsetBytes = (NSIG - 1) / 8;

// Every signal blocked, the C library's internal ones too (sigprocmask
// leaves those alone), while the child shares our memory: no handler of ours
// may run in it. The child sets its own mask before the exec.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    ::sigemptyset(&old_);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_, kKernelSigsetBytes);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() {
    const int saved = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, kKernelSigsetBytes);
    errno = saved;
  }

 private:
  sigset_t old_;
};

// The stack the child runs on until its exec.
class ChildStack {
 public:
  static constexpr size_t kSize = 64 * 1024;
  ChildStack()
      : base_(
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (ok()) {
      const int saved = errno;
      ::munmap(base_, kSize);
      errno = saved;
    }
  }
  bool ok() const { return base_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(base_) + kSize; }  // the stack grows down

 private:
  void* base_;
};

struct ChildArgs {
  const ExecPlan* plan;
  int stream_fd;
  int err_fd;
  int max_fd;
};

int ChildMain(void* arg) {
  const ChildArgs* a = static_cast<const ChildArgs*>(arg);
  ChildExec(*a->plan, a->stream_fd, a->err_fd, a->max_fd);
}

#endif  // KSU_START_WITH_FORK

// Starts the child as vfork does: it shares our memory (no copy of our
// page tables, no copy-on-write faults afterwards) and we wait until it has
// made its exec or ended; ChildExec's set-up is the same as after a fork.
// Returns the child's id, or -1 with errno set.
pid_t StartChild(const ExecPlan& plan, int stream_fd, int err_fd, int max_fd) {
#ifdef KSU_START_WITH_FORK
  const pid_t pid = ::fork();
  if (pid == 0) ChildExec(plan, stream_fd, err_fd, max_fd);
  return pid;
#else
  ChildStack stack;
  if (!stack.ok()) return -1;
  ChildArgs args{&plan, stream_fd, err_fd, max_fd};
  AllSignalsBlocked blocked;
  return ::clone(&ChildMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
#endif
}

// Every descriptor from 3 on is closed but the `count` ones in `keep`;
// only system calls (close_range where the kernel has it).
void CloseAllBut(const int* keep, int count, int max_fd) {
  int lo = 3;
  for (int k = 0; k <= count; ++k) {
    // The next kept descriptor above `lo` (max_fd after the last one).
    int next = max_fd;
    for (int i = 0; i < count; ++i) {
      if (keep[i] >= lo && keep[i] < next) next = keep[i];
    }
    if (next > lo) {
#ifdef SYS_close_range
      if (::syscall(SYS_close_range, lo, next - 1, 0) != 0)
#endif
      {
        for (int fd = lo; fd < next; ++fd) ::close(fd);
      }
    }
    if (next >= max_fd) break;
    lo = next + 1;
  }
}

// A bounded command's keeper: a child of ours, started with fork, that is a
// subreaper (Linux 3.4 and later) and starts the command as its own child.
// Every process that descends from the command, also one that left its
// process group or session and one orphaned on the way, stays below the
// keeper while the command runs, and nothing else ever comes there: the
// bound kills exactly the keeper's descendants. Once the command has ended,
// the keeper writes its wait status into `status_fd` and ends, so that what
// the command left running goes to the host's reaper, not to us, and is
// left alone. It runs system calls only (the fork of a process that may
// have threads); its descriptors are /dev/null, the three pipes, nothing else.
[[noreturn]] void KeeperMain(const ExecPlan& plan, int stream_fd, int err_fd, int status_fd, int max_fd) {
  DefaultSignals();
  const int keep[] = {stream_fd, err_fd, status_fd};
  CloseAllBut(keep, 3, max_fd);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ChildFail(err_fd, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd) ::dup2(null, fd);
  }
  if (null > 2) ::close(null);
  // Without it (before Linux 3.4), orphans go to the host's reaper and the
  // bound reaches only the processes still below the command.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t command = StartChild(plan, stream_fd, err_fd, max_fd);
  if (command < 0) ChildFail(err_fd, errno);
  ::close(stream_fd);
  ::close(err_fd);
  // Orphans that end before the command are reaped on the way.
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, 0);
    if (r == command) {
      while (::write(status_fd, &status, sizeof status) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    if (r < 0 && errno != EINTR) ::_exit(127);
  }
}

// Reaps the children of ours that have ended, other than `own` (the
// command's own process, whose status its Child takes): processes that
// came back to us as orphans (where this process is a subreaper or the
// first process of a PID namespace) and started commands that were never
// waited for. A zombie stays otherwise until the run ends.
void ReapReturned(pid_t own) {
  for (int i = 0; i < 64; ++i) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == own)
      return;
    int status = 0;
    ::waitpid(info.si_pid, &status, WNOHANG);
  }
}

// A started child; waited for when it goes away unless released. A
// bounded command's child is its keeper, and the command's own wait status
// comes through the keeper's status pipe (`status`).
class Child {
 public:
  explicit Child(pid_t pid, Fd status = Fd()) : pid_(pid), status_(std::move(status)) {
    if (status_.valid()) ::fcntl(status_.get(), F_SETFL, ::fcntl(status_.get(), F_GETFL) | O_NONBLOCK);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) Wait();
  }

  // Waits for the end and turns the wait status into an outcome.
  Outcome Wait() {
    if (status_.valid()) {
      pollfd p{status_.get(), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      return Reported();
    }
    int status = 0;
    const pid_t r = WaitFor(0, &status);
    pid_ = -1;
    if (r < 0) return Outcome{Failure::kStart, SysError("wait", "child", errno), 0};
    return OutcomeOf(status);
  }

  // The outcome when the child has ended, else none (it is not waited for).
  std::optional<Outcome> TryWait() {
    if (status_.valid()) {
      pollfd p{status_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return std::nullopt;
      return Reported();
    }
    int status = 0;
    const pid_t r = WaitFor(WNOHANG, &status);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    if (r < 0) return Outcome{Failure::kStart, SysError("wait", "child", errno), 0};
    return OutcomeOf(status);
  }

  // The descriptor that becomes readable at the command's end (a keeper's
  // status pipe); -1 when the end is looked for with TryWait alone.
  int EndFd() const { return status_.get(); }

  // At a bounded command's limit: stops the keeper, so that it neither
  // reaps nor ends while the command's processes are killed (what is
  // orphaned stays below it), and returns the command's outcome when it
  // ended before the stop; then what it left is left alone, as after any end.
  std::optional<Outcome> Stop() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    const pid_t r = WaitFor(WUNTRACED, &status);
    if (r == pid_ && !WIFSTOPPED(status)) {  // it had reported and ended
      pid_ = -1;
      std::optional<Outcome> o = ReadStatus();
      return o ? o : OutcomeOf(status);
    }
    std::optional<Outcome> o = ReadStatus();
    if (o) EndKeeper();
    return o;
  }

  // Kills every process below the stopped keeper, then the keeper. Each
  // round kills what a look at /proc finds below it, until none is left
  // alive or the rounds run out (a process asleep in the kernel dies when it
  // wakes; it then goes to the host's reaper with the keeper's other zombies).
  void KillBelowKeeper() {
    constexpr int kRounds = 50;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < give_up; ++round) {
      std::vector<long> alive =
          util::LiveDescendants(util::ListProcesses("/proc"), {static_cast<long>(pid_)});
      alive.erase(std::remove(alive.begin(), alive.end(), static_cast<long>(pid_)), alive.end());
      if (alive.empty()) break;
      for (const long victim : alive) ::kill(static_cast<pid_t>(victim), SIGKILL);
      ::poll(nullptr, 0, 1);
    }
    EndKeeper();
  }

  void Release() { pid_ = -1; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t WaitFor(int options, int* status) {
    pid_t r;
    do {
      r = ::waitpid(pid_, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  // The command's wait status from the keeper's pipe, when it is there.
  std::optional<Outcome> ReadStatus() {
    int status = 0;
    ssize_t n;
    do {
      n = ::read(status_.get(), &status, sizeof status);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof status)) return std::nullopt;
    return OutcomeOf(status);
  }

  // The keeper has written the status, or has ended without one (then its
  // own end is the outcome); it is reaped either way.
  Outcome Reported() {
    std::optional<Outcome> o = ReadStatus();
    int status = 0;
    const pid_t r = WaitFor(0, &status);
    pid_ = -1;
    if (o) return *o;
    if (r < 0) return Outcome{Failure::kStart, SysError("wait", "child", errno), 0};
    return OutcomeOf(status);
  }

  // Ends the keeper (stopped or not); what is still below it goes to the host's reaper.
  void EndKeeper() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    WaitFor(0, &status);
    pid_ = -1;
  }

  static Outcome OutcomeOf(int status) {
    Outcome o;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      o.failure = Failure::kExit;
      o.exit_status = WEXITSTATUS(status);
      o.error = "exit status " + std::to_string(o.exit_status);
    } else if (WIFSIGNALED(status)) {
      o.failure = Failure::kSignal;
      o.error = SignalText(WTERMSIG(status));
    }
    return o;
  }

  pid_t pid_;
  Fd status_;
};

// While it lives, SIGALRM comes every kLookEvery to a handler that does
// nothing, installed without SA_RESTART: a write to our output that blocks
// returns, so that a bounded command's limit is looked at whatever our
// output does. The process's own disposition and timer come back after.
class WakeUps {
 public:
  WakeUps() {
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    ::sigemptyset(&wake.sa_mask);
    if (::sigaction(SIGALRM, &wake, &old_action_) != 0) return;
    const auto every = std::chrono::duration_cast<std::chrono::microseconds>(kLookEvery).count();
    itimerval timer{};
    timer.it_interval.tv_usec = timer.it_value.tv_usec = static_cast<suseconds_t>(every);
    armed_ = ::setitimer(ITIMER_REAL, &timer, &old_timer_) == 0;
    if (!armed_) ::sigaction(SIGALRM, &old_action_, nullptr);
  }
  WakeUps(const WakeUps&) = delete;
  WakeUps& operator=(const WakeUps&) = delete;
  ~WakeUps() {
    if (!armed_) return;
    const int saved = errno;
    // A tick that fired during this call has been handled when it returns.
    ::setitimer(ITIMER_REAL, &old_timer_, nullptr);
    ::sigaction(SIGALRM, &old_action_, nullptr);
    errno = saved;
  }

 private:
  struct sigaction old_action_ {};
  itimerval old_timer_{};
  bool armed_ = false;
};

// Whether a process still holds the write end of the stream `in`: a pipe
// hangs up once none does, whatever it still holds.
bool WriterLeft(int in) {
  pollfd p{in, 0, 0};
  return !(::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0);
}

// Relays the stream `in` to `sink` while the command runs and until it has
// ended; then everything the stream still holds once no process holds its
// write end, and while one does (a process the command left behind), what
// it brings for the grace after the end (kQuietGrace, kEndGrace), counted
// while the stream is empty and not while our output blocks. A process
// still holding the stream at the end of the grace is logged once (under
// `program`'s name) and neither waited for nor signalled: our end of the
// stream closes when the caller's descriptor goes away. With `bounds` and a
// limit, every process below the keeper (`child`) is killed once the limit
// has passed on the bounds' clock (the steady clock when empty).
Outcome Relay(int in, Sink* sink, Child* child, const std::string& program, const Command* bounds) {
  using std::chrono::milliseconds;
  using Steady = std::chrono::steady_clock;
  const bool bounded = bounds != nullptr && bounds->limit_seconds > 0;
  const auto clock_now = [bounds] { return bounds->clock ? bounds->clock() : Steady::now(); };
  const Steady::time_point deadline =
      bounded ? clock_now() + std::chrono::seconds(bounds->limit_seconds) : Steady::time_point::max();
  std::optional<WakeUps> wakeups;
  if (bounded) wakeups.emplace();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);

  bool open = true;
  bool output_blocked = false;
  // Waits up to `wait` for the stream (or our output), or for the command's
  // end where a descriptor tells it (`end_fd`), and moves what is there.
  auto look = [&](milliseconds wait, int end_fd) {
    const int ms = static_cast<int>(std::max<long long>(wait.count(), 0));
    pollfd p[2];
    nfds_t n = 0;
    if (open) {
      p[n++] = pollfd{output_blocked ? sink->OutputFd() : in,
                      static_cast<short>(output_blocked ? POLLOUT : POLLIN), 0};
    }
    if (end_fd >= 0) p[n++] = pollfd{end_fd, POLLIN, 0};
    if (::poll(p, n, ms) <= 0 || !open || p[0].revents == 0) return false;
    const Step step = sink->Move(in);
    output_blocked = step.output_blocked;
    if (step.end) open = false;
    return step.moved;
  };

  // While the command runs.
  std::optional<Outcome> ended;
  for (;;) {
    if (!open && child->EndFd() < 0) return child->Wait();  // the stream has ended; so will the command
    milliseconds wait = kLookEvery;
    if (bounded) {
      const auto now = clock_now();
      if (now >= deadline) break;
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
    }
    look(wait, child->EndFd());
    if ((ended = child->TryWait())) break;
    ReapReturned(child->Pid());
  }

  if (!ended && !(ended = child->Stop())) {
    child->KillBelowKeeper();
    if (open && !output_blocked) sink->Move(in);  // what was written before the kill
    return Outcome{Failure::kTimeOut, "timed out after " + std::to_string(bounds->limit_seconds) + " seconds",
                   0};
  }

  // The command has ended: what it wrote is relayed to the stream's end;
  // what a process it left behind still writes, only for the grace.
  const auto end = Steady::now();
  auto last = end;
  bool writer_left = true;
  while (open) {
    const auto now = Steady::now();
    if (output_blocked) last = now;  // bytes wait for our output: not quiet
    milliseconds wait = kLookEvery;
    if (writer_left) {
      const auto until = std::min(last + kQuietGrace, end + kEndGrace);
      if (now < until) {
        wait = std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1);
      } else if ((writer_left = WriterLeft(in))) {
        util::log::Print("A process left behind by " + program +
                         " still holds its output, not waiting for it");
        break;
      }
    }
    if (look(wait, -1)) last = Steady::now();
    ReapReturned(-1);
  }
  return *ended;
}

Outcome StartFailure(Sink* sink, const std::string& text) {
  const std::string line = text + "\n";
  sink->Take(line.data(), line.size());
  Outcome o;
  o.failure = Failure::kStart;
  o.error = text;
  return o;
}

// Splits, finds and starts the command, feeds its stream to `sink` and waits
// for it, or (when `wait` is false) leaves it running. With `bounds`, its
// environment entries and limit apply (see Command).
Outcome Run(std::string_view line, Sink* sink, bool wait, const Command* bounds = nullptr) {
  auto words = Split(line);
  if (!words) return Outcome{Failure::kSplit, words.error(), 0};
  if (words.value().empty()) return Outcome{Failure::kSplit, "cannot split command line: no command", 0};

  ExecPlan plan;
  plan.args = std::move(words.value());
  plan.stream_to_null = !wait;
  const std::string& name = plan.args[0];
  if (name.find('/') != std::string::npos) {
    plan.path = name;
  } else {
    plan.path = LookPath(name);
    if (plan.path.empty()) {
      return StartFailure(sink, "exec: \"" + name + "\": executable file not found in $PATH");
    }
  }
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  if (bounds != nullptr && !bounds->environment.empty()) {
    plan.env = EnvironmentWith(bounds->environment);
    for (auto& e : plan.env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
  }
  const bool bounded = bounds != nullptr && bounds->limit_seconds > 0;
  plan.own_group = bounded;

  int fds[2];
  if (plan.stream_to_null) {
    fds[0] = -1;
    fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fds[1] < 0) return StartFailure(sink, SysError("open", "/dev/null", errno));
  } else if (::pipe2(fds, O_CLOEXEC) != 0) {
    return StartFailure(sink, SysError("pipe", "for " + name, errno));
  } else {
    (void)::fcntl(fds[0], F_SETPIPE_SZ, kStreamPipeSize);  // the default size when refused (a limit)
  }
  Fd stream_in(fds[0]), stream_out(fds[1]);
  int efds[2];
  if (::pipe2(efds, O_CLOEXEC) != 0) return StartFailure(sink, SysError("pipe", "for " + name, errno));
  Fd err_in(efds[0]), err_out(efds[1]);

  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20);
  pid_t pid = -1;
  Fd status_in;
  if (bounded) {
    int sfds[2];
    if (::pipe2(sfds, O_CLOEXEC) != 0) return StartFailure(sink, SysError("pipe", "for " + name, errno));
    Fd status_out(sfds[1]);
    status_in = Fd(sfds[0]);
    pid = ::fork();
    if (pid == 0) KeeperMain(plan, stream_out.get(), err_out.get(), status_out.get(), max_fd);
  } else {
    pid = StartChild(plan, stream_out.get(), err_out.get(), max_fd);
  }
  if (pid < 0) return StartFailure(sink, SysError("fork/exec", plan.path, errno));

  Child child(pid, std::move(status_in));
  stream_out.Reset();
  err_out.Reset();
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_in.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    child.Wait();
    return StartFailure(sink, SysError("fork/exec", plan.path, exec_errno));
  }
  if (!wait) {
    child.Release();
    return Outcome{};
  }
  Outcome o = Relay(stream_in.get(), sink, &child, name, bounds);
  // The command's own end decides; a failed copy of its stream only when it succeeded.
  if (!o.failed()) {
    if (std::string werr = sink->OutputError(); !werr.empty()) o = Outcome{Failure::kOutput, werr, 0};
  }
  return o;
}

}  // namespace

std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
}

namespace {

class System final : public Runner {
 public:
  Outcome Run(const Command& command) override {
    Outcome o = RunOnce(command);
    ReapReturned(-1);
    return o;
  }

 private:
  static Outcome RunOnce(const Command& command) {
    switch (command.use) {
      case Use::kDrain: {
        DiscardSink sink;
        return exec::Run(command.line, &sink, true);
      }
      case Use::kCopy: {
        CopySink sink(command.out);
        return exec::Run(command.line, &sink, true, &command);
      }
      case Use::kCollect: {
        command.text->clear();
        TextSink sink(command.text);
        return exec::Run(command.line, &sink, true);
      }
      case Use::kScan: {
        LineSink sink(command.lines);
        Outcome outcome = exec::Run(command.line, &sink, true);
        sink.Finish();
        return outcome;
      }
      case Use::kStart: {
        DiscardSink sink;
        return exec::Run(command.line, &sink, false);
      }
    }
    return Outcome{Failure::kStart, "unknown use of a command", 0};
  }
};

Runner* current = nullptr;

Runner& Current() { return current ? *current : SystemRunner(); }

}  // namespace

Runner& SystemRunner() {
  static System system;
  return system;
}

RunnerScope::RunnerScope(Runner& runner) : previous_(current) { current = &runner; }

RunnerScope::~RunnerScope() { current = previous_; }

Outcome Drain(std::string_view line) { return Current().Run({line, Use::kDrain}); }

Outcome Copy(std::string_view line) { return CopyTo(line, STDOUT_FILENO); }

Outcome CopyTo(std::string_view line, int out) { return Current().Run({line, Use::kCopy, out}); }

Outcome CopyBounded(std::string_view line, const std::vector<std::string>& environment, int limit_seconds,
                    const Clock& clock) {
  Command command{line, Use::kCopy, STDOUT_FILENO};
  command.environment = environment;
  command.limit_seconds = limit_seconds;
  command.clock = clock;
  return Current().Run(command);
}

Outcome Collect(std::string_view line, std::string* text) {
  return Current().Run({line, Use::kCollect, STDOUT_FILENO, text});
}

Outcome Scan(std::string_view line, const LineTaker& take) {
  Command command{line, Use::kScan};
  command.lines = take;
  return Current().Run(command);
}

Outcome Start(std::string_view line) { return Current().Run({line, Use::kStart}); }

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int reserved = ::open("/dev/null", O_RDONLY);
      if (reserved >= 0 && reserved != fd) {
        ::dup2(reserved, fd);
        ::close(reserved);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace util::exec
