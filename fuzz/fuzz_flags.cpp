// The option parser on arbitrary argument vectors (NUL-separated): no crash,
// and every outcome carries the output its verdict promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/flags/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"prog"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);
  const auto parsed = util::flags::Parse(args);
  const std::string usage = util::flags::Usage("prog");
  using util::flags::Verdict;
  switch (parsed.verdict) {
    case Verdict::kRun:
      if (!parsed.output.empty()) std::abort();
      break;
    case Verdict::kHelp:
      if (parsed.output != usage) std::abort();
      break;
    case Verdict::kError: {
      // One error line, then the usage text.
      const size_t nl = parsed.output.find('\n');
      if (nl == std::string::npos || parsed.output.substr(nl + 1) != usage) std::abort();
      break;
    }
  }
  return 0;
}
