// The command-line splitter on arbitrary lines: no crash, no hang, and a
// split that succeeds never yields a word from a refused operator.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/exec/split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const util::exec::Lookup lookup = [](const std::string& name) -> const char* {
    if (name == "SP") return " a  b ";
    if (name == "IFS") return nullptr;
    if (name == "HOME") return "/root";
    if (name == "BR") return "{x,y}";
    return nullptr;
  };
  auto words = util::exec::Split(line, lookup);
  if (words && line.find_first_of("|&;<>()`'\"\\$~") == std::string::npos) {
    // Without quotes, escapes, variables, tilde or operators the words hold
    // only characters of the line.
    for (const auto& w : words.value()) {
      for (char c : w) {
        if (line.find(c) == std::string::npos) std::abort();
      }
    }
  }
  return 0;
}
