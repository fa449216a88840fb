// Distribution support: the accepted distributions and versions, and the
// CA certificate step for the supported ones.
#pragma once

#include <map>
#include <string>

namespace util::host {

// Fixed key to version text ("redhat8" -> "8", "ubuntu22" -> "22.04", ...),
// filled once at program start.
extern const std::map<std::string, std::string> osReleaseMajorVersion;

// The part of $VERSION_ID before its first "." (all of it without a dot).
std::string GetMajorRelease();

// Returns when $ID and $VERSION_ID name a supported distribution and
// version, after installing missing CA certificate packages; otherwise logs
// the family's "Unknown ... distribution" line and exits with status 1.
void SupportedOS();

// Runs `cmd`, drains it, and returns true exactly when the runner's exit
// status is 0 (so a query that cannot start counts as installed).
bool IsCaCertificateInstalled(const std::string& cmd);

}  // namespace util::host
