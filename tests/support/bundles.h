// CA bundles for the trust tests: this machine's own system bundle, its
// certificate blocks, and bundles of real size with a test CA put in at a
// chosen place.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Debian's and Ubuntu's system bundle (the build machines and the Debian 11
// root); the tests that need it are skipped where it does not exist.
inline const char kMachineBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// The text of `path`, empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every "-----BEGIN CERTIFICATE-----" to "-----END CERTIFICATE-----" block
// of `text` with its line end, as written.
inline std::vector<std::string> CertificateBlocks(const std::string& text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----\n";
  std::vector<std::string> blocks;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    blocks.push_back(text.substr(at, end + kEnd.size() - at));
    at = end + kEnd.size();
  }
  return blocks;
}

// Where a test CA goes in a bundle.
enum class Place { kFirst, kMiddle, kLast };

inline const char* Describe(Place p) {
  return p == Place::kFirst ? "first" : p == Place::kMiddle ? "middle" : "last";
}

// `blocks` joined, with `inserted` at `place`.
inline std::string BundleWith(const std::vector<std::string>& blocks, const std::string& inserted,
                              Place place) {
  const size_t at = place == Place::kFirst ? 0 : place == Place::kMiddle ? blocks.size() / 2 : blocks.size();
  std::string out;
  for (size_t i = 0; i <= blocks.size(); ++i) {
    if (i == at) out += inserted;
    if (i < blocks.size()) out += blocks[i];
  }
  return out;
}

}  // namespace testsupport
