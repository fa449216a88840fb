// Host-certificate helpers: the server's identity taken from the Puppet
// host certificate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// The most that is read of the host certificate's file and of its key's.
constexpr size_t kCertFileLimit = size_t{1} << 20;

// The subject common name of the first PEM block of the file at `certPath`,
// or the empty text after a logged failure. The file is read as
// ReadRegularFile reads it, up to kCertFileLimit.
std::string GetCommonNameFromCertFile(const std::string& certPath);

// The subject common name of the first PEM block of `contents`, empty when
// the subject has none; the error is the whole line to log
// ("Failed to decode hostcert: ...", "Failed to parse hostcert: ...").
Result<std::string> CommonNameFromPem(std::string_view contents);

// The second dot-separated label of `certname`, or the empty text after a
// logged failure when it has no dot.
std::string GetCustomerID(const std::string& certname);

}  // namespace util
