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
      // The error line (which shows the argument as given, line breaks
      // included), then the usage text.
      const std::string& out = parsed.output;
      const bool known = out.rfind("flag provided but not defined: -", 0) == 0 ||
                         out.rfind("bad flag syntax: ", 0) == 0 ||
                         out.rfind("invalid boolean value \"", 0) == 0;
      if (!known || out.size() < usage.size() + 1 ||
          out.compare(out.size() - usage.size() - 1, std::string::npos, "\n" + usage) != 0) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
