#include "util/host/env.h"

#include <cstdlib>

#include "util/dotenv/dotenv.h"
#include "util/log/log.h"

namespace util::host {

void LoadOSReleaseEnvFrom(const std::string& path) {
  const Status loaded = dotenv::Load(path);
  if (!loaded) log::Fatal("Error loading .env file:" + loaded.error());
}

void LoadOSReleaseEnv() { LoadOSReleaseEnvFrom("/etc/os-release"); }

namespace {

// An empty path names no file: a placeholder left as "PUPPETCERT=" in the
// environment file would otherwise pass here and fail every run later, at
// the API, as an unreadable certificate.
bool Missing(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

}  // namespace

void CheckPuppetEnv() {
  if (Missing("PUPPETCERT")) log::Fatal("PUPPETCERT env variable not set");
  if (Missing("PUPPETPRIVKEY")) log::Fatal("PUPPETPRIVKEY env variable not set");
}

void CheckOSNameEnv() {
  if (std::getenv("NAME") == nullptr) log::Fatal("NAME env variable not set");
}

}  // namespace util::host
