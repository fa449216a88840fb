// The host certificate's common-name reader on arbitrary file contents: no
// crash, no leak, and every failure carries one of the two reader lines.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cn = util::CommonNameFromPem(text);
  if (!cn && cn.error().rfind("Failed to decode hostcert: ", 0) != 0 &&
      cn.error().rfind("Failed to parse hostcert: ", 0) != 0) {
    std::abort();
  }
  if (cn) util::GetCustomerID(cn.value());
  return 0;
}
