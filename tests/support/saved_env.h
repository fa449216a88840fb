// SavedEnvironment: takes a copy of the whole process environment and puts
// it back, exactly, when it goes away; for tests that change variables.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (char** e = environ; *e != nullptr; ++e) saved_.emplace_back(*e);
  }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;
  ~SavedEnvironment() {
    ::clearenv();
    for (const std::string& entry : saved_) {
      const size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  std::vector<std::string> saved_;
};

}  // namespace testsupport
