// The trust anchors a server's certificate is verified against, as an
// OpenSSL certificate store: a CA bundle (one PEM file) and a hashed
// certificate directory.
//
// A system bundle holds well over a hundred roots, and decoding a
// certificate (its public key above all) is most of a short run's cost,
// while a server's chain needs one of them. So a bundle in the usual form
// is indexed by subject name and its certificates are decoded when
// verification asks for that subject; any other bundle is loaded whole, as
// libcurl loads CURLOPT_CAINFO.
#pragma once

#include <openssl/x509_vfy.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/openssl.h"

namespace util {

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// The certificates of a CA bundle, found by subject name without decoding
// the others.
class CaBundle {
 public:
  // The bundle at `path` indexed, or nullopt when it cannot be read or is
  // not in the usual form: at least one block, every block a "CERTIFICATE"
  // of standard base64 (64 characters a line, padding only at its end, LF
  // line ends) holding exactly one DER certificate, every "-----BEGIN " at
  // the start of a line. Text between blocks is allowed. Only the index is
  // kept in memory (the subjects and where each block lies); the file stays
  // open, and a certificate is read from it again when it is searched for.
  static std::optional<CaBundle> Index(const std::string& path);

  size_t size() const { return entries_.size(); }

  // Every certificate whose subject equals `name` as OpenSSL compares names
  // (X509_NAME_cmp), in bundle order. A certificate that OpenSSL does not
  // decode, or whose block no longer holds the subject indexed, is left
  // out.
  std::vector<X509Ptr> WithSubject(const X509_NAME* name) const;

  // The letters and digits of a name's string values, case folded, counted:
  // names that OpenSSL takes as equal count the same.
  using Letters = std::array<uint16_t, 36>;

 private:
  struct Entry {
    size_t body = 0, body_end = 0;   // the block's base64 lines in the file
    std::string subject;             // the subject's DER
    std::optional<Letters> letters;  // none: the subject is always compared
  };
  Fd file_;
  std::vector<Entry> entries_;
};

// Every certificate and CRL of `file` loaded into the store, and `dir` (when
// not empty) looked up as a hashed directory, as libcurl loads CURLOPT_CAINFO
// and CURLOPT_CAPATH, with the flags it sets when it verifies the peer
// (X509_V_FLAG_TRUSTED_FIRST, X509_V_FLAG_PARTIAL_CHAIN); nullptr where
// that loading fails, or when both are empty.
X509StorePtr LoadWholeBundle(const std::string& file, const std::string& dir);

// The same anchors and flags. A bundle that CaBundle::Index takes is looked
// up by subject when verification asks, before the directory; any other
// is loaded whole (LoadWholeBundle). nullptr where LoadWholeBundle gives it.
// The store holds the bundle's file open.
X509StorePtr LoadTrustStore(const std::string& file, const std::string& dir);

}  // namespace util
