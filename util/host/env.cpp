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

void CheckPuppetEnv() {
  if (std::getenv("PUPPETCERT") == nullptr) log::Fatal("PUPPETCERT env variable not set");
  if (std::getenv("PUPPETPRIVKEY") == nullptr) log::Fatal("PUPPETPRIVKEY env variable not set");
}

void CheckOSNameEnv() {
  if (std::getenv("NAME") == nullptr) log::Fatal("NAME env variable not set");
}

}  // namespace util::host
