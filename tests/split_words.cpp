// Reads command lines (one per NUL-terminated record on standard input) and
// writes, for each, the words the runner's splitter makes of them with the
// current environment: "<count>" then "\0<word>" per word, then "\1"; or
// "E" then "\1" when the split fails.
#include <iostream>
#include <iterator>
#include <string>

#include "util/exec/split.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line, '\0')) {
    auto words = util::exec::Split(line);
    if (!words) {
      std::cout << "E\1";
      continue;
    }
    std::cout << words.value().size();
    for (const auto& w : words.value()) std::cout << '\0' << w;
    std::cout << '\1';
  }
  return 0;
}
