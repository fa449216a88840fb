#include "util/cert.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "util/file.h"
#include "util/log/log.h"
#include "util/openssl.h"
#include "util/pem.h"

namespace util {

Result<std::string> CommonNameFromPem(std::string_view contents) {
  size_t pos = 0;
  std::optional<PemBlock> block = NextPemBlock(contents, &pos);
  if (!block) return Error{"Failed to decode hostcert: no PEM data found"};
  std::string error;
  X509Ptr cert = ParseCertificate(block->bytes, &error);
  if (!cert) return Error{"Failed to parse hostcert: " + error};
  // As with several CN attributes in one subject, the last one counts.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  int index = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    index = i;
  }
  if (index < 0) return std::string();
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return std::string();
  std::string cn(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

std::string GetCommonNameFromCertFile(const std::string& certPath) {
  Result<std::string> contents = ReadRegularFile(certPath, kCertFileLimit);
  if (!contents) {
    log::Print("Failed to fetch hostcert: " + contents.error());
    return "";
  }
  Result<std::string> cn = CommonNameFromPem(contents.value());
  if (!cn) {
    log::Print(cn.error());
    return "";
  }
  return cn.value();
}

std::string GetCustomerID(const std::string& certname) {
  const size_t first = certname.find('.');
  if (first == std::string::npos) {
    log::Print("In correct format for certname");
    return "";
  }
  const size_t second = certname.find('.', first + 1);
  return certname.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace util
