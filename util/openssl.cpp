#include "util/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "build_config.h"

namespace util {

void InitOpenSsl() {
#if KESTRUM_PORTABLE
  // Marks the configuration as done: later initializations that ask to load
  // it (libssl's, libcurl's) find it done and read nothing.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
}

std::string OpenSslError(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

X509Ptr ParseCertificate(const std::string& der, std::string* error) {
  ERR_clear_error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    *error = "x509: " + OpenSslError("malformed certificate");
    return nullptr;
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    *error = "x509: trailing data";
    return nullptr;
  }
  return cert;
}

}  // namespace util
