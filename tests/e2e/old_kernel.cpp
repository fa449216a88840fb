// Runs a program with the system calls of Linux 3.10, the kernel of
// RHEL/CentOS 7, on a newer kernel:
//
//   ksu_old_kernel PROGRAM [ARG...]
//
// A seccomp filter makes every x86-64 system call that came after 3.10 fail
// with ENOSYS, as an old kernel answers a number it does not know: 3.10's
// table ends at 313 (finit_module), 314 (sched_setattr) came with 3.14, and
// everything from there on (getrandom, memfd_create, statx, rseq, clone3,
// close_range, faccessat2, ...) is refused, x32 calls (numbers with bit 30
// set) and other ABIs too. The personality UNAME26 makes uname report a 2.6
// release, so that libraries which judge the kernel by its version (OpenSSL
// before it trusts /dev/urandom) take their old-kernel paths. Filter and
// personality pass through fork and exec: the commands the program starts
// run the same way.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The first x86-64 system call number that Linux 3.10 does not have.
constexpr unsigned kFirstAfter310 = 314;

int Fail(const char* what) {
  std::fprintf(stderr, "ksu_old_kernel: %s: %s\n", what, std::strerror(errno));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ksu_old_kernel PROGRAM [ARG...]\n");
    return 2;
  }
  const int persona = personality(0xffffffff);
  if (persona == -1 || personality(static_cast<unsigned long>(persona) | UNAME26) == -1) {
    return Fail("personality UNAME26");
  }
  // The comparison is unsigned: x32 numbers (0x40000000 and up) are above
  // the limit as well.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstAfter310, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return Fail("seccomp filter");
  execvp(argv[1], argv + 1);
  return Fail(argv[1]);
}
