#include "pkg/kestrum/identity.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include "util/cert.h"
#include "util/file.h"
#include "util/log/log.h"
#include "util/pem.h"

namespace api {
namespace {

bool IsPrivateKeyLabel(const std::string& type) {
  static const std::string kLabel = "PRIVATE KEY";
  static const std::string kSuffix = " PRIVATE KEY";
  return type == kLabel || (type.size() > kSuffix.size() &&
                            type.compare(type.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

// `der` decoded completely by `decode`, or nullptr.
template <class Decode>
util::EvpPkeyPtr DecodeWhole(const std::string& der, Decode decode) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  util::EvpPkeyPtr key(decode(&p, static_cast<long>(der.size())));
  if (key && p != start + der.size()) key.reset();
  ERR_clear_error();
  return key;
}

util::Result<util::EvpPkeyPtr> ParsePrivateKey(const std::string& der) {
  util::EvpPkeyPtr key = DecodeWhole(der, [](const unsigned char** p, long n) {
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n);  // PKCS #1
  });
  if (!key) {
    key = DecodeWhole(der, [](const unsigned char** p, long n) -> EVP_PKEY* {
      util::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, p, n));
      return info ? EVP_PKCS82PKEY(info.get()) : nullptr;
    });
  }
  if (!key) {
    key = DecodeWhole(der, [](const unsigned char** p, long n) {
      return d2i_PrivateKey(EVP_PKEY_EC, nullptr, p, n);  // SEC 1
    });
  }
  if (!key) return util::Error{"failed to parse private key"};
  const int type = EVP_PKEY_base_id(key.get());
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) {
    return util::Error{"unsupported private key type"};
  }
  return key;
}

// A key that other users can read is one they may have copied: said once
// per run (the run loads the key for each request), and the key is used all
// the same. Puppet keeps its keys 0640 or tighter.
void WarnOfReadableKey(const std::string& key_path, const struct stat& st) {
  static bool said = false;
  if (said || (st.st_mode & S_IROTH) == 0) return;
  said = true;
  util::log::Print("Private key " + key_path + " is readable by other users");
}

}  // namespace

bool HostIdentity::AdmittedBy(const STACK_OF(X509_NAME) * acceptable) const {
  if (acceptable == nullptr || sk_X509_NAME_num(acceptable) == 0) return true;
  for (const util::X509Ptr& cert : chain) {
    const X509_NAME* issuer = X509_get_issuer_name(cert.get());
    for (int i = 0; i < sk_X509_NAME_num(acceptable); ++i) {
      if (X509_NAME_cmp(issuer, sk_X509_NAME_value(acceptable, i)) == 0) return true;
    }
  }
  return false;
}

bool HostIdentity::Install(SSL* ssl) const {
  if (SSL_use_certificate(ssl, chain[0].get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, chain[i].get()) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

util::Result<std::shared_ptr<const HostIdentity>> LoadHostIdentity(const std::string& certPath,
                                                                   const std::string& key_path) {
  util::Result<std::string> certs = util::ReadRegularFile(certPath, util::kCertFileLimit);
  if (!certs) return util::Error{certs.error()};
  auto identity = std::make_shared<HostIdentity>();
  for (const util::PemBlock& block : util::PemBlocks(certs.value())) {
    if (block.type != "CERTIFICATE") continue;
    std::string error;
    util::X509Ptr cert = util::ParseCertificate(block.bytes, &error);
    if (!cert) return util::Error{"failed to parse certificate in " + certPath + ": " + error};
    identity->chain.push_back(std::move(cert));
  }
  if (identity->chain.empty()) return util::Error{"no CERTIFICATE block found in " + certPath};

  struct stat key_status {};
  util::Result<std::string> keys = util::ReadRegularFile(key_path, util::kCertFileLimit, &key_status);
  if (!keys) return util::Error{keys.error()};
  const util::PemBlock* key_block = nullptr;
  const std::vector<util::PemBlock> blocks = util::PemBlocks(keys.value());
  for (const util::PemBlock& block : blocks) {
    if (IsPrivateKeyLabel(block.type)) {
      key_block = &block;
      break;
    }
  }
  if (key_block == nullptr) return util::Error{"no PRIVATE KEY block found in " + key_path};
  WarnOfReadableKey(key_path, key_status);
  util::Result<util::EvpPkeyPtr> key = ParsePrivateKey(key_block->bytes);
  if (!key) return util::Error{key.error() + " in " + key_path};
  if (X509_check_private_key(identity->chain[0].get(), key.value().get()) != 1) {
    ERR_clear_error();
    return util::Error{"private key in " + key_path + " does not match the certificate in " + certPath};
  }
  identity->key = std::move(key.value());
  return std::shared_ptr<const HostIdentity>(std::move(identity));
}

}  // namespace api
