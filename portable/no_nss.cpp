// Linked into the portable executable only.
//
// A static glibc cannot resolve names, users or services through NSS
// without loading the host's NSS modules at run time (modules of another
// glibc version). The program never asks glibc for any of them: users come
// from /etc/passwd (util/user), host names through c-ares (/etc/hosts, then
// the servers of /etc/resolv.conf), and ports are numeric. But some library
// code that is linked in for other functions of the same object file refers
// to glibc's lookups on paths the program never takes:
//   - libcrypto's BIO_lookup_ex, BIO_ADDR_hostname_string and
//     BIO_gethostbyname (getaddrinfo, freeaddrinfo, getnameinfo,
//     gethostbyname): the BIO socket helpers, which nothing calls (libcurl
//     creates and connects its sockets itself);
//   - c-ares' ares_getaddrinfo looks up a service name (getservbyname) only
//     without ARES_AI_NUMERICSERV, which libcurl always sets, and
//     ares_getnameinfo (getservbyport_r) is never called.
// Debian's libcrypto.a and libcares.a are used as shipped and neither has a
// build option against these references, so the link binds them
// (-Wl,--wrap=NAME, see cmd/kestrum-system-update/CMakeLists.txt) to the
// __wrap_NAME definitions below, which fail as "not found". glibc's NSS code
// then never enters the executable, and no symbol of these names is in it,
// which tests/portable/portable_check.py checks.
#include <netdb.h>

#include <cerrno>

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_FAIL;
}

void __wrap_freeaddrinfo(struct addrinfo*) {}

int __wrap_getnameinfo(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
  return EAI_FAIL;
}

struct hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

struct servent* __wrap_getservbyname(const char*, const char*) {
  errno = ENOENT;
  return nullptr;
}

int __wrap_getservbyport_r(int, const char*, struct servent*, char*, size_t, struct servent** result) {
  *result = nullptr;
  return ENOENT;
}

}  // extern "C"
