// The service-window status body reader on arbitrary bodies: no crash, and
// the result never starts or ends with white space.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/kestrum-system-update/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string data_field = cmd::GetIsServiceWindow(body);
  if (!data_field.empty()) {
    const char first = data_field.front(), last = data_field.back();
    if (first == ' ' || first == '\t' || first == '\n' || last == ' ' || last == '\t' || last == '\n')
      std::abort();
  }
  return 0;
}
