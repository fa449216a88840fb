#include "util/exec/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/fd.h"
#include "util/process.h"

namespace {

using testsupport::TempDir;
using util::exec::Failure;

const std::string kProbe = KSU_PROBE;

class Runner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { util::exec::PrepareProcess(); }
};

TEST_F(Runner, ExitCodesSignalsAndStartFailures) {
  struct Case {
    std::string line;
    Failure failure;
    std::string error;
    int exit_status;
  } cases[] = {
      {"true", Failure::kNone, "", 0},
      {"sh -c 'exit 3'", Failure::kExit, "exit status 3", 3},
      {"sh -c 'exit 100'", Failure::kExit, "exit status 100", 100},
      {"sh -c 'kill -KILL $$'", Failure::kSignal, "signal: killed", 0},
      {"sh -c 'kill -TERM $$'", Failure::kSignal, "signal: terminated", 0},
      {"sh -c 'kill -SEGV $$'", Failure::kSignal, "signal: segmentation fault", 0},
      {"no-such-tool-ksu --x", Failure::kStart,
       "exec: \"no-such-tool-ksu\": executable file not found in $PATH", 0},
      {"/nonexistent/tool", Failure::kStart, "fork/exec /nonexistent/tool: no such file or directory", 0},
      {"/etc/passwd", Failure::kStart, "fork/exec /etc/passwd: permission denied", 0},
      {"a | b", Failure::kSplit, "cannot split command line: unsupported shell operator \"|\"", 0},
      {"", Failure::kSplit, "cannot split command line: no command", 0},
  };
  for (const auto& c : cases) {
    auto o = util::exec::Drain(c.line);
    EXPECT_EQ(o.failure, c.failure) << c.line;
    EXPECT_EQ(o.error, c.error) << c.line;
    EXPECT_EQ(o.exit_status, c.exit_status) << c.line;
  }
}

TEST_F(Runner, StartFailureTextIsWrittenIntoTheStream) {
  std::string text;
  auto o = util::exec::Collect("no-such-tool-ksu", &text);
  EXPECT_EQ(o.failure, Failure::kStart);
  EXPECT_EQ(text, "exec: \"no-such-tool-ksu\": executable file not found in $PATH\n");
  EXPECT_EQ(util::exec::Collect("a ; b", &text).failure, Failure::kSplit);
  EXPECT_EQ(text, "");  // a split failure writes nothing
}

TEST_F(Runner, CollectMergesBothOutputsInWrittenOrder) {
  std::string text;
  auto o = util::exec::Collect(kProbe + " interleave", &text);
  EXPECT_FALSE(o.failed());
  EXPECT_EQ(text, "out0\nerr0\nout1\nerr1\nout2\nerr2\n");
  util::exec::Collect("sh -c 'printf \"x\\n\"; exit 2'", &text);
  EXPECT_EQ(text, "x\n");
}

TEST_F(Runner, ChildGetsNullStdinDefaultSignalsAndNoExtraDescriptors) {
  util::Fd leaked(::open("/dev/null", O_RDONLY));  // close-on-exec not set on purpose
  ASSERT_GE(leaked.get(), 3);
  ::signal(SIGUSR1, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigprocmask(SIG_BLOCK, &block, nullptr);

  std::string text;
  util::exec::Collect(kProbe + " fds", &text);
  EXPECT_EQ(text, "0\n1\n2\n");
  util::exec::Collect(kProbe + " signals", &text);
  EXPECT_EQ(text, "non-default=0 mask=empty\n");  // SIGPIPE and SIGUSR1 are ignored here
  util::exec::Collect(kProbe + " stdin", &text);
  EXPECT_EQ(text, "read=0 target=/dev/null\n");

  sigprocmask(SIG_UNBLOCK, &block, nullptr);
  ::signal(SIGUSR1, SIG_DFL);
}

TEST_F(Runner, LookupUsesPathAtCallTime) {
  const testsupport::TempDir scratch("path");
  const std::string& dir = scratch.path();
  const std::string old_path = std::getenv("PATH");
  // A directory and a file without execute bits named like the tool come first.
  ::mkdir((dir + "/a").c_str(), 0755);
  ::mkdir((dir + "/a/ksutool").c_str(), 0755);
  ::mkdir((dir + "/b").c_str(), 0755);
  std::ofstream(dir + "/b/ksutool") << "#!/bin/sh\necho wrong\n";
  ::mkdir((dir + "/c").c_str(), 0755);
  std::ofstream(dir + "/c/ksutool") << "#!/bin/sh\necho \"$0 $1\"\n";
  ::chmod((dir + "/c/ksutool").c_str(), 0755);
  setenv("PATH", (dir + "/a:" + dir + "/b:" + dir + "/c:/bin:/usr/bin").c_str(), 1);
  std::string text;
  auto o = util::exec::Collect("ksutool arg", &text);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(o.failed()) << o.error;
  EXPECT_EQ(text, dir + "/c/ksutool arg\n");
  EXPECT_EQ(util::exec::Drain("ksutool").failure, Failure::kStart);  // old PATH again
}

TEST_F(Runner, ChildSeesEnvironmentAtCallTime) {
  setenv("KSU_RUNNER_VAR", "seen", 1);
  std::string text;
  util::exec::Collect("sh -c 'echo $KSU_RUNNER_VAR'", &text);
  unsetenv("KSU_RUNNER_VAR");
  EXPECT_EQ(text, "seen\n");
}

TEST_F(Runner, CopyDeliversPartialLineBeforeTheChildEnds) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  util::Fd in(p[0]), out(p[1]);
  const std::string flag = "/tmp/ksu-partial-" + std::to_string(::getpid());
  ::unlink(flag.c_str());
  util::exec::Outcome outcome;
  std::thread copier([&] { outcome = util::exec::CopyTo(kProbe + " partial " + flag, out.get()); });

  std::string got;
  char buf[16];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "abc");  // the child is still waiting for the flag file
  std::ofstream(flag).put('1');
  copier.join();
  const ssize_t n = ::read(in.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "def\n");
  EXPECT_FALSE(outcome.failed());
  ::unlink(flag.c_str());
}

TEST_F(Runner, CopyReportsFailedWriteAfterTheCommandRanToItsEnd) {
  util::Fd full(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full.valid());
  std::string marker = "/tmp/ksu-ran-" + std::to_string(::getpid());
  auto o = util::exec::CopyTo("sh -c 'echo hi; echo more; touch " + marker + "'", full.get());
  EXPECT_EQ(o.failure, Failure::kOutput);
  EXPECT_EQ(o.error, "write standard output: no space left on device");
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
  ::unlink(marker.c_str());

  // A non-zero exit code wins over the write failure.
  o = util::exec::CopyTo("sh -c 'echo hi; exit 4'", full.get());
  EXPECT_EQ(o.failure, Failure::kExit);
  EXPECT_EQ(o.exit_status, 4);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  util::Fd closed_reader(p[0]), writer(p[1]);
  closed_reader.Reset();
  o = util::exec::CopyTo("echo hi", writer.get());
  EXPECT_EQ(o.error, "write standard output: broken pipe");
}

TEST_F(Runner, CopyToAFileAndToANonBlockingPipe) {
  char name[] = "/tmp/ksu-copy-XXXXXX";
  util::Fd file(::mkstemp(name));
  auto o = util::exec::CopyTo(kProbe + " bytes 300000", file.get());
  EXPECT_FALSE(o.failed()) << o.error;
  struct stat st {};
  ::fstat(file.get(), &st);
  EXPECT_EQ(st.st_size, 300000);
  ::unlink(name);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  util::Fd in(p[0]), out(p[1]);
  std::thread reader([&] {
    char buf[4096];
    size_t total = 0;
    fcntl(in.get(), F_SETFL, 0);
    while (total < 1000000) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, 1000000u);
  });
  o = util::exec::CopyTo(kProbe + " bytes 1000000", out.get());
  EXPECT_FALSE(o.failed()) << o.error;
  out.Reset();
  reader.join();
}

long MaxRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST_F(Runner, DrainAndCopyHoldMemoryConstant) {
  const long before = MaxRssKiB();
  auto o = util::exec::Drain(kProbe + " bytes 536870912");
  EXPECT_FALSE(o.failed());
  util::Fd null(::open("/dev/null", O_WRONLY));
  o = util::exec::CopyTo(kProbe + " bytes 536870912", null.get());
  EXPECT_FALSE(o.failed());
  EXPECT_LT(MaxRssKiB() - before, 8 * 1024);  // far below the 512 MiB that went through
}

TEST_F(Runner, ScanHandsOverLinesAsTheyComeEachCutToItsLimit) {
  std::vector<std::string> lines;
  const auto take = [&lines](std::string_view line) { lines.emplace_back(line); };
  // A long line split across reads, an empty line, and a last line without its newline.
  auto o = util::exec::Scan(
      "sh -c 'printf \"a\\n\\n\"; head -c 100000 /dev/zero | tr \"\\0\" x; "
      "printf \"\\nlast\"; exit 3'",
      take);
  EXPECT_EQ(o.failure, Failure::kExit);
  EXPECT_EQ(o.exit_status, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", std::string(util::exec::kScanLineLimit, 'x'), "last"}));
  // The start error's line.
  lines.clear();
  o = util::exec::Scan("no-such-tool-ksu", take);
  EXPECT_EQ(o.failure, Failure::kStart);
  EXPECT_EQ(lines, std::vector<std::string>{o.error});
  // Memory stays flat whatever goes through.
  const long before = MaxRssKiB();
  long long count = 0;
  o = util::exec::Scan(kProbe + " bytes 536870912", [&count](std::string_view) { ++count; });
  EXPECT_FALSE(o.failed());
  EXPECT_GT(count, 0);
  EXPECT_LT(MaxRssKiB() - before, 8 * 1024);
}

TEST_F(Runner, StartReturnsWithoutWaiting) {
  const auto begin = std::chrono::steady_clock::now();
  auto o = util::exec::Start("sleep 3");
  EXPECT_FALSE(o.failed());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(util::exec::Start("no-such-tool-ksu").failure, Failure::kStart);
}

// Every command goes to the runner in place, with its use; the one before
// comes back when the scope ends.
TEST_F(Runner, EachFunctionGoesThroughTheRunnerInPlace) {
  struct Recording : util::exec::Runner {
    std::vector<std::string> seen;
    util::exec::Outcome Run(const util::exec::Command& c) override {
      seen.push_back(std::string(c.line) + " use=" + std::to_string(static_cast<int>(c.use)) +
                     " out=" + std::to_string(c.out) + (c.text ? " text" : ""));
      if (c.text) *c.text = "collected";
      return util::exec::Outcome{Failure::kExit, "exit status 9", 9};
    }
  } outer, inner;
  {
    const util::exec::RunnerScope outer_scope(outer);
    EXPECT_EQ(util::exec::Drain("a").exit_status, 9);
    {
      const util::exec::RunnerScope inner_scope(inner);
      std::string text;
      util::exec::Copy("b");
      util::exec::CopyTo("c", 7);
      util::exec::Collect("d", &text);
      util::exec::Start("e");
      EXPECT_EQ(text, "collected");
    }
    util::exec::Drain("f");
  }
  EXPECT_EQ(outer.seen, (std::vector<std::string>{"a use=0 out=1", "f use=0 out=1"}));
  EXPECT_EQ(inner.seen, (std::vector<std::string>{"b use=1 out=1", "c use=1 out=7", "d use=2 out=1 text",
                                                  "e use=3 out=1"}));
  // The system runner again: a real program runs.
  std::string out;
  EXPECT_FALSE(util::exec::Collect("echo real", &out).failed());
  EXPECT_EQ(out, "real\n");
}

// Whether process `pid` ends (is gone, or a zombie not yet reaped) while
// it is looked at, every 10 ms for `looks` times (5 s by default).
bool Ends(pid_t pid, int looks = 500) {
  for (int i = 0; i < looks; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::string::size_type paren = text.rfind(')');
    if (paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The process whose id the command wrote to `pid_file` was left alone: it
// still runs (not a zombie, which a killed orphan that came back to us
// would be). It is killed afterwards.
void ExpectLeftAlone(const std::string& pid_file) {
  const std::string text = testsupport::ReadFile(pid_file);
  ASSERT_FALSE(text.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  EXPECT_FALSE(Ends(pid, 20)) << "the process that the command left was killed";
  ::kill(pid, SIGKILL);
}

// A process that a command leaves behind holding the command's stream, as
// a maintainer script's "daemon &" does: every use ends with the command's
// own end and a grace after it, relays what the command wrote and what the
// leftover wrote in the grace, logs the leftover once, and leaves it alive.
TEST_F(Runner, EveryUseEndsWithTheCommandWhateverItLeavesHoldingItsStream) {
  TempDir dir("leftover");
  const std::string pid_file = dir / "left.pid";
  // The leftover writes once soon after the command's end, then holds the stream for 30 s.
  const std::string line =
      "sh -c '(sleep 0.3; echo late; exec sleep 30) & echo $! > " + pid_file + "; echo early; exit 3'";
  const std::string leftover_line =
      "A process left behind by sh still holds its output, not waiting for it\n";
  enum class How { kDrain, kCopy, kCollect };
  for (const How how : {How::kDrain, How::kCopy, How::kCollect}) {
    SCOPED_TRACE(static_cast<int>(how));
    ::unlink(pid_file.c_str());
    char name[] = "/tmp/ksu-leftover-XXXXXX";
    util::Fd file(::mkstemp(name));
    ::unlink(name);
    std::string text;
    util::exec::Outcome o;
    const auto begin = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    switch (how) {
      case How::kDrain:
        o = util::exec::Drain(line);
        break;
      case How::kCopy:
        o = util::exec::CopyTo(line, file.get());
        break;
      case How::kCollect:
        o = util::exec::Collect(line, &text);
        break;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(o.failure, Failure::kExit);
    EXPECT_EQ(o.error, "exit status 3");
    // The quiet grace after the late line, well before the 30 s.
    EXPECT_GE(took, std::chrono::milliseconds(1200));
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_GE(log.size(), leftover_line.size());
    EXPECT_EQ(log.substr(log.size() - leftover_line.size()), leftover_line);
    EXPECT_EQ(log.find("left behind"), log.rfind("left behind")) << "logged once: " << log;
    if (how == How::kCopy) {
      std::string copied(64, '\0');
      const ssize_t n = ::pread(file.get(), copied.data(), copied.size(), 0);
      copied.resize(n > 0 ? static_cast<size_t>(n) : 0);
      EXPECT_EQ(copied, "early\nlate\n");
    }
    if (how == How::kCollect) {
      EXPECT_EQ(text, "early\nlate\n");
    }
    ExpectLeftAlone(pid_file);
  }
}

// A leftover that never stops writing is cut off at the end of the grace,
// and what it writes after that fails: our end of the stream is closed.
TEST_F(Runner, ALeftoverThatKeepsWritingIsCutOffAfterTheGrace) {
  TempDir dir("leftover");
  const std::string status = dir / "status";
  // Writes a line every 0.2 s for up to 10 s, then records how its last write ended.
  const std::string line =
      "sh -c '(trap \"\" PIPE; i=0; while [ $i -lt 50 ] && echo tick; do i=$((i+1)); sleep 0.2; done; "
      "echo $i > " +
      status + ") & exit 0'";
  std::string text;
  const auto begin = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  const util::exec::Outcome o = util::exec::Collect(line, &text);
  const std::string log = testing::internal::GetCapturedStderr();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(o.failed()) << o.error;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_NE(log.find("A process left behind by sh still holds its output"), std::string::npos) << log;
  EXPECT_GE(text.size(), 10u * 5);  // about 25 ticks in the 5 s
  // Its next write failed (EPIPE, SIGPIPE ignored): the loop stopped long before 50.
  std::string ended;
  for (int i = 0; i < 50 && (ended = testsupport::ReadFile(status)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(ended.empty());
  EXPECT_LT(std::stoi(ended), 40);
}

// A bounded command run by the system runner with its stream copied to a
// scratch file: its outcome, the stream and how long it really took.
struct Bounded {
  util::exec::Outcome outcome;
  std::string stream;
  std::chrono::steady_clock::duration took;
};

Bounded RunBounded(const std::string& line, int limit_seconds, const util::exec::Clock& clock,
                   std::vector<std::string> environment = {}) {
  char name[] = "/tmp/ksu-bounded-XXXXXX";
  util::Fd file(::mkstemp(name));
  util::exec::Command command{line, util::exec::Use::kCopy, file.get()};
  command.environment = std::move(environment);
  command.limit_seconds = limit_seconds;
  command.clock = clock;
  const auto begin = std::chrono::steady_clock::now();
  Bounded b;
  b.outcome = util::exec::SystemRunner().Run(command);
  b.took = std::chrono::steady_clock::now() - begin;
  std::ifstream in(name);
  b.stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ::unlink(name);
  return b;
}

// A clock that runs `factor` times faster than the steady one.
util::exec::Clock FastClock(int factor) {
  const auto start = std::chrono::steady_clock::now();
  return [start, factor] { return start + (std::chrono::steady_clock::now() - start) * factor; };
}

// The 600 s bound, reached on a clock that jumps past it: the command and
// the process it started in its group are killed at once, what it wrote
// before is kept. Its processes really run; only the clock is not real.
TEST_F(Runner, ABoundedCommandIsKilledWithItsGroupAtTheLimitOfItsClock) {
  TempDir dir("bounded");
  const std::string pid_file = dir / "child.pid";
  struct Case {
    const char* name;
    std::string line;
    std::string stream;
  } cases[] = {
      {"writing and waiting for a child",
       "sh -c 'sleep 300 & echo $! > " + pid_file + "; echo started; wait'", "started\n"},
      {"its stream closed, still running",
       "sh -c 'sleep 300 & echo $! > " + pid_file + "; exec >/dev/null 2>&1; wait'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    const Bounded b = RunBounded(c.line, 600, FastClock(1200));
    EXPECT_EQ(b.outcome.failure, Failure::kTimeOut);
    EXPECT_EQ(b.outcome.error, "timed out after 600 seconds");
    EXPECT_EQ(b.outcome.exit_status, 0);
    EXPECT_EQ(b.stream, c.stream);
    EXPECT_LT(b.took, std::chrono::seconds(10));
    const std::string child = testsupport::ReadFile(pid_file);
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(Ends(static_cast<pid_t>(std::stol(child))));
  }
}

// At the bound, every process that descends from the command dies, also
// those that left its process group or were orphaned on the way: a child
// after setsid, GNU timeout (a group of its own) and what it runs, a
// grandchild whose parent ended.
TEST_F(Runner, ABoundedCommandIsKilledWithEveryProcessItStartedAtTheLimit) {
  TempDir dir("tree");
  const std::string line =
      "sh -c 'setsid sleep 300 & echo $! > " + (dir / "setsid") + "; timeout 300 sh -c \"echo \\$\\$ > " +
      (dir / "under-timeout") + "; exec sleep 300\" & echo $! > " + (dir / "timeout") +
      "; sh -c \"sleep 300 & echo \\$! > " + (dir / "orphan") + "\"; echo started; wait'";
  const Bounded b = RunBounded(line, 600, FastClock(1200));
  EXPECT_EQ(b.outcome.failure, Failure::kTimeOut);
  EXPECT_EQ(b.stream, "started\n");
  EXPECT_LT(b.took, std::chrono::seconds(10));
  for (const char* name : {"setsid", "timeout", "under-timeout", "orphan"}) {
    SCOPED_TRACE(name);
    const std::string pid = testsupport::ReadFile(dir / name);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(Ends(static_cast<pid_t>(std::stol(pid))));
  }
}

// A command that ends while a process it started still holds its stream:
// its own end counts at once, and that process is left alone.
TEST_F(Runner, ABoundedCommandEndsWithItsOwnEndWhateverItLeavesBehind) {
  TempDir dir("bounded");
  const std::string pid_file = dir / "child.pid";
  const Bounded b =
      RunBounded("sh -c 'sleep 30 & echo $! > " + pid_file + "; setsid sleep 30 & echo done; exit 4'", 600,
                 FastClock(1));
  EXPECT_EQ(b.outcome.error, "exit status 4");
  EXPECT_EQ(b.stream, "done\n");
  EXPECT_LT(b.took, std::chrono::seconds(5));
  ExpectLeftAlone(pid_file);
}

// Our output full and nobody reading it (a stuck log pipe, the journal's
// socket): the bound is kept all the same, and the output is not waited for
// once the command is killed.
TEST_F(Runner, ABoundedCommandIsKilledAtItsLimitWhileOurOutputBlocks) {
  struct Out {
    const char* name;
    int domain;  // 0: a pipe
  } outs[] = {{"a pipe", 0}, {"a stream socket", AF_UNIX}};
  for (const Out& out : outs) {
    SCOPED_TRACE(out.name);
    int p[2];
    ASSERT_EQ(out.domain == 0 ? ::pipe(p) : ::socketpair(out.domain, SOCK_STREAM, 0, p), 0);
    util::Fd unread(p[0]), full(p[1]);
    const std::string line = kProbe + " bytes 1000000000";
    util::exec::Command command{line, util::exec::Use::kCopy, full.get()};
    command.limit_seconds = 600;
    command.clock = FastClock(1200);
    const auto begin = std::chrono::steady_clock::now();
    const util::exec::Outcome o = util::exec::SystemRunner().Run(command);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(o.failure, Failure::kTimeOut);
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

// The one real wait: a bound of 1 s on the steady clock.
TEST_F(Runner, ABoundedCommandIsKilledAfterItsLimitInRealTime) {
  const Bounded b = RunBounded("sleep 30", 1, {});
  EXPECT_EQ(b.outcome.error, "timed out after 1 seconds");
  EXPECT_GE(b.took, std::chrono::seconds(1));
  EXPECT_LT(b.took, std::chrono::seconds(6));
}

// Within its limit a bounded command ends as any other, with its own
// environment entries in place of ours.
TEST_F(Runner, ABoundedCommandThatEndsInTimeReportsItsOwnEnd) {
  ::setenv("KSU_BOUNDED_KEPT", "kept", 1);
  ::setenv("KSU_BOUNDED_REPLACED", "ours", 1);
  Bounded b = RunBounded("sh -c 'echo $KSU_BOUNDED_KEPT $KSU_BOUNDED_REPLACED $KSU_BOUNDED_NEW; exit 3'", 600,
                         FastClock(2), {"KSU_BOUNDED_REPLACED=theirs", "KSU_BOUNDED_NEW=new"});
  EXPECT_EQ(b.outcome.failure, Failure::kExit);
  EXPECT_EQ(b.outcome.exit_status, 3);
  EXPECT_EQ(b.stream, "kept theirs new\n");
  b = RunBounded("sh -c 'kill -TERM $$'", 600, {});
  EXPECT_EQ(b.outcome.error, "signal: terminated");
  b = RunBounded(kProbe + " bytes 300000", 600, {});
  EXPECT_FALSE(b.outcome.failed()) << b.outcome.error;
  EXPECT_EQ(b.stream.size(), 300000u);
  // Our own environment is not changed by the child's.
  EXPECT_STREQ(std::getenv("KSU_BOUNDED_REPLACED"), "ours");
  ::unsetenv("KSU_BOUNDED_KEPT");
  ::unsetenv("KSU_BOUNDED_REPLACED");
}

// Reads `fd` on a thread of its own: nothing for `stall`, then at most
// `rate` bytes a second (0: as fast as it comes), until `expected` bytes
// have come or 20 s have passed.
class SlowReader {
 public:
  SlowReader(int fd, size_t expected, std::chrono::milliseconds stall, size_t rate)
      : thread_([=] {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          std::this_thread::sleep_for(stall);
          std::vector<char> buf(rate > 0 ? rate / 10 : 1 << 16);
          while (got_ < expected && std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), expected - got_));
            if (n <= 0) break;
            got_ += static_cast<size_t>(n);
            if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  ~SlowReader() {
    if (thread_.joinable()) thread_.join();
  }
  // The bytes that came, once the reader has stopped.
  size_t Got() {
    thread_.join();
    return got_;
  }

 private:
  size_t got_ = 0;
  std::thread thread_;
};

// The two ends of our output: a pipe, a Unix stream socket (as the
// journal's), or a terminal in raw mode (the master is read).
struct Output {
  util::Fd read, write;
};

Output MakeOutput(const std::string& kind) {
  int p[2] = {-1, -1};
  if (kind == "pipe") {
    EXPECT_EQ(::pipe(p), 0);
  } else if (kind == "socket") {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    // A send buffer of the journal's size, whatever the machine's default is.
    const int size = 64 * 1024;
    ::setsockopt(p[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  } else {
    p[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(p[0], 0);
    EXPECT_EQ(::grantpt(p[0]), 0);
    EXPECT_EQ(::unlockpt(p[0]), 0);
    p[1] = ::open(::ptsname(p[0]), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(p[1], &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(p[1], TCSANOW, &raw);
  }
  return Output{util::Fd(p[0]), util::Fd(p[1])};
}

// A command that has ended, with no process left holding its stream: what
// it wrote reaches our output in full however slow our output is, and no
// process is said to be left behind. Bounded (a hook) or not.
TEST_F(Runner, EverythingACommandWroteReachesASlowOutputOnceNoProcessHoldsItsStream) {
  struct Case {
    const char* name;
    bool bounded;
    std::string output;
    long long bytes;
    std::chrono::milliseconds stall;
    size_t rate;
  } cases[] = {
      {"a command, a pipe read after 2 s", false, "pipe", 500000, std::chrono::milliseconds(2000), 0},
      {"a command, a pipe read at 160 KB/s", false, "pipe", 1000000, std::chrono::milliseconds(0), 160000},
      {"a hook, a stream socket stalled 2 s", true, "socket", 200036, std::chrono::milliseconds(2000), 0},
      {"a hook, a terminal stalled 2 s", true, "terminal", 200036, std::chrono::milliseconds(2000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = MakeOutput(c.output);
    ASSERT_TRUE(out.read.valid() && out.write.valid());
    SlowReader reader(out.read.get(), static_cast<size_t>(c.bytes), c.stall, c.rate);
    const std::string line = kProbe + " bytes " + std::to_string(c.bytes);
    util::exec::Command command{line, util::exec::Use::kCopy, out.write.get()};
    if (c.bounded) command.limit_seconds = 600;
    testing::internal::CaptureStderr();
    const util::exec::Outcome o = util::exec::SystemRunner().Run(command);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(o.failed()) << o.error;
    EXPECT_EQ(reader.Got(), static_cast<size_t>(c.bytes));
    EXPECT_EQ(log, "");
  }
}

// Every process of ours that has ended is reaped while a command runs and
// after it, whatever comes back to us (this process a subreaper, as the
// first process of a PID namespace is): a command's orphan, what a bound
// killed below its keeper, a started command; the command's own status is
// kept.
TEST_F(Runner, WhatComesBackToUsIsReapedOnceItEnds) {
  auto zombies = [] {
    std::vector<long> found;
    for (const util::ProcessEntry& e : util::ListProcesses("/proc")) {
      if (e.parent == ::getpid() && e.state == 'Z') found.push_back(e.pid);
    }
    return found;
  };
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  EXPECT_FALSE(util::exec::Drain("sh -c '(sleep 0.2 >/dev/null 2>&1 &); exit 0'").failed());
  EXPECT_FALSE(util::exec::Start("true").failed());
  // Both have ended while this one runs; its own status is its own.
  util::exec::Outcome o = util::exec::Drain("sh -c 'sleep 0.5; exit 7'");
  EXPECT_EQ(o.error, "exit status 7");
  EXPECT_EQ(zombies(), std::vector<long>{});
  // A bound's kill: the killed processes below the keeper come back to us.
  const Bounded b =
      RunBounded("sh -c '(sleep 300 &); sh -c \"sleep 300 &\"; exec sleep 300'", 600, FastClock(1200));
  EXPECT_EQ(b.outcome.failure, Failure::kTimeOut);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!zombies().empty() && std::chrono::steady_clock::now() < give_up) util::exec::Drain("true");
  EXPECT_EQ(zombies(), std::vector<long>{});
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
