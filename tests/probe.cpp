// A child for the runner's tests: reports what it was given, or writes in
// the patterns that the tests need.
//   probe fds              open descriptors, one per line
//   probe signals          "non-default=N mask=empty|set": dispositions not at default
//   probe stdin            what standard input reads as and its target
//   probe interleave       alternates lines on standard output and error
//   probe partial FILE     writes "abc", waits (at most 10 s) for FILE, writes "def\n"
//   probe bytes N          writes N bytes of 'x'
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A signal mask line of /proc/self/status ("SigIgn:\t0000000000001000").
unsigned long long StatusMask(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long mask = 0;
  const size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, len) == 0) mask = std::strtoull(line + len, nullptr, 16);
  }
  std::fclose(f);
  return mask;
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 65;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      std::printf("%s\n", e->d_name);
    }
    closedir(d);
    return 0;
  }
  if (mode == "signals") {
    // The kernel's view too: the C library's own signals (32, 33) are hidden
    // from sigaction and sigprocmask but can be ignored or blocked all the same.
    const unsigned long long ignored = StatusMask("SigIgn:"), blocked = StatusMask("SigBlk:");
    int changed = 0;
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction sa {};
      if (sigaction(s, nullptr, &sa) == 0) {
        if (sa.sa_handler != SIG_DFL) ++changed;
      } else if (s <= 64 && (ignored >> (s - 1) & 1) != 0) {
        ++changed;
      }
    }
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    bool any = blocked != 0;
    for (int s = 1; s < NSIG; ++s) any = any || sigismember(&mask, s) == 1;
    std::printf("non-default=%d mask=%s\n", changed, any ? "set" : "empty");
    return 0;
  }
  if (mode == "stdin") {
    char target[256] = {};
    const ssize_t len = readlink("/proc/self/fd/0", target, sizeof target - 1);
    char buf[16];
    const ssize_t n = read(0, buf, sizeof buf);
    std::printf("read=%zd target=%s\n", n, len > 0 ? target : "?");
    return 0;
  }
  if (mode == "interleave") {
    for (int i = 0; i < 3; ++i) {
      dprintf(1, "out%d\n", i);
      dprintf(2, "err%d\n", i);
    }
    return 0;
  }
  if (mode == "partial" && argc == 3) {
    if (write(1, "abc", 3) != 3) return 66;
    struct stat st {};
    for (int i = 0; i < 1000 && stat(argv[2], &st) != 0; ++i) usleep(10000);
    return write(1, "def\n", 4) == 4 ? 0 : 67;
  }
  if (mode == "bytes" && argc == 3) {
    long long left = std::atoll(argv[2]);
    std::vector<char> buf(1 << 16, 'x');
    while (left > 0) {
      const ssize_t n = write(1, buf.data(), left < static_cast<long long>(buf.size()) ? left : buf.size());
      if (n <= 0) return 68;
      left -= n;
    }
    return 0;
  }
  return 64;
}
