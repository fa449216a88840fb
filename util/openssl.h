// Owning handles for the OpenSSL objects the program uses, and the text of
// OpenSSL's last error.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace util {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free>;

// Initializes OpenSSL before its first use. The portable executable carries
// its own OpenSSL and never reads the host's configuration file (it can name
// provider or engine modules built for the host's own OpenSSL); the dynamic
// one loads it on first use, as every program of the host does, so that the
// distribution's crypto policy applies.
void InitOpenSsl();

// The reason of the oldest error in OpenSSL's error queue ("header too
// long"), or `fallback` when there is none; the queue is emptied.
std::string OpenSslError(const std::string& fallback);

// `der` as one whole DER certificate (no trailing bytes), or nullptr with
// OpenSSL's reason in `*error`.
X509Ptr ParseCertificate(const std::string& der, std::string* error);

}  // namespace util
