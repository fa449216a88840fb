// Split: turns one command line into program words by shell rules, without
// running a shell. Blanks, tabs and newlines separate words; '...' is
// literal; "..." keeps blanks and still expands $; backslash escapes;
// $NAME and ${NAME} come from the environment (unquoted values are split
// again at IFS); ~ and ~/ take HOME; {a,b} alternatives expand; a # that
// starts a word comments out the rest of the line. *, ? and [ stay as
// they are. Operators (| || & && ; < > >> ( )) and command substitution
// make the split fail with a readable message.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util::exec {

// Looks a variable up; nullptr when it is unset.
using Lookup = std::function<const char*(const std::string&)>;

// Splits `line`, reading variables through `lookup` at the moment of the split.
Result<std::vector<std::string>> Split(std::string_view line, const Lookup& lookup);

// Splits `line` with the variables of the process environment.
Result<std::vector<std::string>> Split(std::string_view line);

}  // namespace util::exec
