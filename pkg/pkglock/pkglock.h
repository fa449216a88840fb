// The package managers' own locks: whether another process holds one, and
// the bounded wait while one does. apt and dpkg lock their files with
// fcntl; yum and dnf write the holder's process id into a pid file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pkglock {

// How a package manager marks a lock as taken.
enum class Kind {
  kFcntl,    // a write lock (fcntl) on the file, as apt and dpkg take theirs
  kPidFile,  // the file holds the holder's process id, as yum and dnf write theirs
};

struct Lock {
  Kind kind = Kind::kFcntl;
  std::string path;
  // A pid file that its tool refuses to run with while it holds no number
  // (dnf: "Malformed lock file found"; yum 3 throws such a file away).
  bool malformed_stops_tool = false;
};

// apt's and dpkg's locks: the frontend lock, dpkg's database lock, the
// package lists' lock (apt-get update) and the archives' lock (downloads).
const std::vector<Lock>& DebianLocks();

// yum 3's pid lock and dnf's package-database, metadata and download locks.
const std::vector<Lock>& RedHatLocks();

// The process that holds a write lock on `path`, as fcntl's F_GETLK reports
// it; none when nobody does, when the file does not exist or cannot be
// opened. The file is opened read-only and never created. A lock that this
// process holds is not reported (it does not conflict with our own), and
// closing the descriptor again would drop it: the program holds none.
std::optional<long> FcntlHolder(const std::string& path);

// The live process whose id the pid file at `path` holds: none when the file
// is missing, holds no number, names a process that `proc` (/proc) does not
// have, or names this process.
std::optional<long> PidFileHolder(const std::string& path, const std::string& proc);

// Whether dnf cannot read a pid file's text as a number: the text is not
// empty (dnf takes an empty file as free) and is not one integer with
// blanks around it, as Python's int() reads it.
bool IsMalformedPidText(const std::string& text);

// The pid files of `locks` whose tool refuses to run because their text is
// malformed (malformed_stops_tool and IsMalformedPidText).
std::vector<std::string> MalformedPidFiles(const std::vector<Lock>& locks);

// Another process that holds a lock.
struct Holder {
  long pid = 0;         // -1: an open file description lock, whose holder is unknown
  std::string command;  // its name (/proc/PID/comm), or "unknown"
};

// The first of `locks` that another process holds, and who holds it;
// `proc` is where the processes are (/proc).
std::optional<Holder> FindHolder(const std::vector<Lock>& locks, const std::string& proc);

// Waits while another process holds one of `locks`: looks every 5 seconds,
// pausing with `pause(5)`, for up to 600 seconds (121 looks). First logs
// "Lock file PATH holds no process id, dnf refuses to run until it is
// removed" for each of MalformedPidFiles(locks). When the first look finds
// a holder, logs "Package manager is busy (process N, COMMAND), waiting up
// to 600 seconds" ("(an open file description lock)" for a lock whose
// holder the kernel does not tell). Returns true as soon as none is held;
// when one still is at the last look, logs "Package manager is still busy
// (process N, COMMAND), giving up" (or with the same "(an open file
// description lock)") and returns false.
bool WaitForPackageManager(const std::vector<Lock>& locks, const std::function<void(int)>& pause);

}  // namespace pkglock
