// Version order of texts such as file names, as GNU `sort -V` orders lines:
// runs of digits compare by numeric value, '~' sorts before everything,
// trailing file suffixes (".gz", ".efi.signed") only break ties.
#pragma once

#include <string_view>

namespace util {

// Negative, zero or positive as `a` sorts before, with or after `b` in
// version order. Distinct texts can compare equal ("a01" and "a1").
int VersionCompare(std::string_view a, std::string_view b);

// The line order of `sort -V` in the C locale: version order, and bytewise
// order between texts that version order holds equal.
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace util
