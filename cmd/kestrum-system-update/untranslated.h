// The environment of a command whose words are read.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace cmd {

// LC_ALL=C, so that the tool's texts are not translated, and no LANGUAGE,
// which Python's gettext (dnf's, yum's) would read before LC_ALL. The
// process's own values are put back at the end of the scope.
class UntranslatedScope {
 public:
  UntranslatedScope() : lc_all_(Saved("LC_ALL")), language_(Saved("LANGUAGE")) {
    ok_ = ::setenv("LC_ALL", "C", 1) == 0 && ::unsetenv("LANGUAGE") == 0;
  }
  ~UntranslatedScope() {
    Restore("LC_ALL", lc_all_);
    Restore("LANGUAGE", language_);
  }
  UntranslatedScope(const UntranslatedScope&) = delete;
  UntranslatedScope& operator=(const UntranslatedScope&) = delete;

  bool ok() const { return ok_; }

 private:
  static std::optional<std::string> Saved(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> lc_all_;
  std::optional<std::string> language_;
  bool ok_ = false;
};

}  // namespace cmd
