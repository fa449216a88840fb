// The env-file reader on arbitrary text: no crash, no hang, and every key it
// accepts is made only of the allowed characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/dotenv/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = util::dotenv::Parse(text);
  if (!entries) {
    if (entries.error().empty()) std::abort();
    return 0;
  }
  for (const auto& [key, value] : entries.value()) {
    if (key.empty()) std::abort();
    for (char c : key) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
      if (!ok) std::abort();
    }
  }
  return 0;
}
