// Host environment checks: loading /etc/os-release into the process
// environment and the presence checks for the settings a run needs. Each
// public check returns only when it passes and otherwise ends the process
// with a fatal log line (status 1).
#pragma once

#include <string>

#include "util/result.h"

namespace util::host {

// Loads /etc/os-release; a value already in the environment wins.
void LoadOSReleaseEnv();

// LoadOSReleaseEnv for the file at `path`.
void LoadOSReleaseEnvFrom(const std::string& path);

// PUPPETCERT, then PUPPETPRIVKEY, must be set and not empty.
void CheckPuppetEnv();

// NAME must be present.
void CheckOSNameEnv();

}  // namespace util::host
