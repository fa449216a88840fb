// The host's TLS client identity: the certificate chain and private key
// loaded from the Puppet agent's PEM files, checked to belong together, and
// the rule for presenting it to a server that asks for a certificate.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "util/openssl.h"
#include "util/result.h"

namespace api {

struct HostIdentity {
  std::vector<util::X509Ptr> chain;  // file order; chain[0] is the host's own certificate
  util::EvpPkeyPtr key;

  // True when a server's list of acceptable issuer names admits the chain:
  // an empty or absent list admits anything, otherwise some certificate of
  // the chain must have one of the listed names as its issuer.
  bool AdmittedBy(const STACK_OF(X509_NAME) * acceptable) const;

  // Makes `ssl` present this identity (certificate, chain, key).
  bool Install(SSL* ssl) const;
};

// Every CERTIFICATE block of the file at `certPath` as the chain, and the
// first "PRIVATE KEY" or "... PRIVATE KEY" block of the file at `key_path`
// as the key (RSA in PKCS #1 or #8, EC in SEC 1 or PKCS #8, Ed25519 in
// PKCS #8), which must belong to the first certificate.
util::Result<std::shared_ptr<const HostIdentity>> LoadHostIdentity(const std::string& certPath,
                                                                   const std::string& key_path);

}  // namespace api
