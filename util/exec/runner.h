// The command runner: runs one command line as a child process without a
// shell, and is the only place that touches fork, exec, pipes and waitpid.
//
// The line is split by Split's rules; the program is found through PATH as
// it is at the call. The child inherits the whole environment and working
// directory, reads /dev/null as standard input, writes standard output and
// standard error into one pipe (the command's stream), and starts with
// default signal dispositions, an empty signal mask and no descriptor of
// ours other than 0-2.
//
// Each command is used in exactly one way: Drain (read the stream and
// discard it), Copy (pass it on to a descriptor as it arrives), Collect
// (return it as text), Scan (hand it over line by line as it arrives) or
// Start (start only, never read nor waited for). Drain, Copy and Scan hold
// memory constant whatever the command writes.
//
// A waited command ends with its own process. The stream is read while the
// command runs; after its end, once no process holds the stream's write end
// (the stream has ended or hung up), everything it still holds is relayed to
// its end, however slow our output is. While a process that the command left
// behind still holds it, what comes is taken for a grace: until the stream
// has been empty for 1 s (time in which bytes wait for our output does not
// count), and for 5 s after the end at most. A process that still holds the
// stream then is logged once ("A process left behind by PROGRAM still holds
// its output, not waiting for it", PROGRAM as the line names it) and is
// neither waited for nor signalled; our end of the stream is closed, so its
// later writes fail (EPIPE, or SIGPIPE). The command's end is looked for
// every 100 ms while its stream is open (no pidfd on Linux 3.10); a bounded
// command's end comes at once through its keeper's pipe (see Command).
// Children of ours that have ended, other than the command's own process
// (orphans that came back to us where this process is a subreaper or the
// first of a PID namespace, started commands), are reaped at each look and
// after each command.
//
// Every command of the program goes through one Runner: the system runner,
// which starts real programs, unless a RunnerScope has put another in its
// place (unit tests use an in-process fake; the end-to-end suite runs the
// real one against stand-in programs).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace util::exec {

enum class Failure {
  kNone,
  kSplit,    // the line could not be split; nothing was started or written
  kStart,    // the program could not be started; its text is in the stream
  kExit,     // the program ended with a non-zero exit code
  kSignal,   // a signal ended the program
  kOutput,   // Copy could not write the stream on; the command ran to its end
  kTimeOut,  // a bounded command ran past its limit; it was killed with every process it started
};

struct Outcome {
  Failure failure = Failure::kNone;
  // "exit status N", "signal: killed", the start error, the splitter's or
  // the write error's message; empty without a failure.
  std::string error;
  // "timed out after N seconds" for kTimeOut.
  // N when the command ended with a non-zero exit code N, 0 in every other
  // case (success, split failure, start failure, signal).
  int exit_status = 0;

  bool failed() const { return failure != Failure::kNone; }
};

// How a command's stream is used.
enum class Use { kDrain, kCopy, kCollect, kStart, kScan };

// kScan: takes one line of the stream, without its newline.
using LineTaker = std::function<void(std::string_view line)>;

// kScan: a longer line is handed over cut to this many bytes; the rest of it is dropped.
constexpr size_t kScanLineLimit = 4096;

// A monotonic clock: the time a bounded command's limit is measured on.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Command {
  std::string_view line;
  Use use = Use::kDrain;
  int out = 1;                  // kCopy: the descriptor the stream goes to
  std::string* text = nullptr;  // kCollect: where the stream is stored
  // kCopy only: "NAME=value" entries added to the child's environment, each
  // in place of a variable of the same name.
  std::vector<std::string> environment = {};
  // kCopy only, when above 0: the command runs below a keeper of its own, a
  // forked child of ours that is a subreaper (Linux 3.4 and later), so that
  // every process that the command starts, also one that leaves its process
  // group or session and one orphaned on the way, stays below the keeper and
  // nothing else comes there. The command leads a process group of its own.
  // Once this many seconds have passed on `clock` (the steady clock when
  // empty) before the command has ended, every process below the keeper is
  // killed (SIGKILL), and nothing else: not what an earlier command left
  // running, nor what that starts later; the outcome is then kTimeOut. The
  // limit is looked at also while a write to `out` blocks (SIGALRM wakes the
  // write every 100 ms while the command runs). What the command leaves
  // running when it ends by itself, holding the stream or not, leaves with
  // the keeper for the host's reaper and is neither waited for nor killed.
  int limit_seconds = 0;
  Clock clock = {};
  LineTaker lines = {};  // kScan: where each line goes
};

// The seam for commands: runs one command as `command.use` says and reports
// how it ended.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome Run(const Command& command) = 0;
};

// The runner that starts real programs.
Runner& SystemRunner();

// Puts `runner` in place of the current one while the object lives.
class RunnerScope {
 public:
  explicit RunnerScope(Runner& runner);
  ~RunnerScope();
  RunnerScope(const RunnerScope&) = delete;
  RunnerScope& operator=(const RunnerScope&) = delete;

 private:
  Runner* previous_;
};

// The functions below run their command through the current runner.

// Runs `line`, reads its stream to the end, throws it away and waits.
Outcome Drain(std::string_view line);

// Runs `line` and writes its stream to standard output as it arrives.
Outcome Copy(std::string_view line);

// As Copy, to descriptor `out`. A failed write is reported as kOutput once
// the command has ended; the rest of the stream is then read and discarded,
// so the command is never cut short. An exit or signal failure of the
// command takes precedence in the outcome.
Outcome CopyTo(std::string_view line, int out);

// As Copy, with `environment` added to the child's and bounded by
// `limit_seconds` on `clock` (see Command).
Outcome CopyBounded(std::string_view line, const std::vector<std::string>& environment, int limit_seconds,
                    const Clock& clock);

// Runs `line` and stores its whole stream in `*text`, trailing newline included.
Outcome Collect(std::string_view line, std::string* text);

// Runs `line` and hands each line of its stream to `take` as it arrives
// (without the newline; a last line without one at the end), each cut to
// kScanLineLimit bytes.
Outcome Scan(std::string_view line, const LineTaker& take);

// Starts `line` and returns as soon as the child runs. Its stream goes to
// /dev/null; it is never waited for.
Outcome Start(std::string_view line);

// The path that PATH lookup finds for `name`: the first directory entry that
// is not a directory and has an execute bit. Empty when there is none.
std::string LookPath(const std::string& name);

// Makes descriptors 0, 1 and 2 safe to rely on: any that is closed is
// reserved with /dev/null opened read-only, so reads see end of file and
// writes fail as on a closed descriptor, and no pipe of ours lands there.
// Also ignores SIGPIPE in this process, so a failed write is an error that
// callers can report; children get the default back.
void PrepareProcess();

}  // namespace util::exec
