// LiveProcess: another live process for the tests of lock holders: a forked
// child that takes a name of its own (its /proc/PID/comm), optionally an
// fcntl write lock on the whole of a file (made if missing), as apt and dpkg
// take theirs, and then waits. It is killed and reaped when the object goes
// away; DeadPid gives the id of a process that has already ended.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "util/fd.h"

namespace testsupport {

class LiveProcess {
 public:
  explicit LiveProcess(const std::string& name, const std::string& lock_path = "") {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      char ok = '1';
      util::Fd fd;  // open for as long as the child lives: closing it drops the lock
      if (!lock_path.empty()) {
        fd = util::Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (!fd.valid() || ::fcntl(fd.get(), F_SETLK, &lock) != 0) ok = '0';
      }
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    const ssize_t n = ::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (n != 1 || ok != '1') {
      Stop();
      throw std::runtime_error("the holder process could not take its lock on " + lock_path);
    }
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  ~LiveProcess() { Stop(); }

  pid_t Pid() const { return pid_; }

  // Ends the process now (its locks go with it).
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The id of a child that has ended and been reaped: no process has it now
// (until the kernel hands it out again, which takes a full turn of pids).
inline pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  while (pid > 0 && ::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

}  // namespace testsupport
