// The process environment as text: a variable's value, or the empty text
// when it is not set (an empty value reads the same).
#pragma once

#include <cstdlib>
#include <string>

namespace util {

inline std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace util
