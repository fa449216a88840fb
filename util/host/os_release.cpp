/*
 * Decides whether the distribution named by $ID and $VERSION_ID is supported, and for supported
 * ones makes sure the CA certificate packages are present. SupportedOS picks a family by exact ID,
 * then checks the version against rows of osReleaseMajorVersion. A mismatch goes to log::Fatal.
 * Red Hat and SUSE compare only the major release (the text before the first dot); Debian and
 * Ubuntu compare the whole VERSION_ID. EnsureCaCertificates then runs the package query through
 * exec::Drain, and runs the install commands only when the query's exit status is non-zero.
 */
#include "util/host/os_release.h"

#include <cstdlib>
#include <initializer_list>

#include "util/environ.h"
#include "util/exec/runner.h"
#include "util/log/log.h"

namespace util::host {

// Ubuntu rows hold "18.04"-style text, so they can only match a full VERSION_ID and never a major
// release such as "22".
const std::map<std::string, std::string> osReleaseMajorVersion = {
    {"redhat7", "7"},      {"redhat8", "8"},      {"redhat9", "9"},      {"suse12", "12"},   {"suse15", "15"},
    {"ubuntu18", "18.04"}, {"ubuntu20", "20.04"}, {"ubuntu22", "22.04"}, {"debian11", "11"},
};

namespace {

// Plain string equality against each named row. For example, the major "08" is rejected because it
// is not "8".
bool AcceptsVersion(const std::string& version, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (version == osReleaseMajorVersion.at(key)) return true;
  }
  return false;
}

// Installs the CA certificate packages when `query` reports them missing.
// Nothing of it is reported: outcomes and output of every command are dropped.
void EnsureCaCertificates(const char* query, std::initializer_list<const char*> installs) {
  if (IsCaCertificateInstalled(query)) return;
  // Every install line runs in order, whatever the earlier ones returned. For apt, "apt install"
  // runs even when "apt update" fails.
  for (const char* line : installs) exec::Drain(line);
}

}  // namespace

// Only the runner's exit status decides; no other part of the outcome is looked at.
bool IsCaCertificateInstalled(const std::string& cmd) { return exec::Drain(cmd).exit_status == 0; }

std::string GetMajorRelease() {
  const std::string version = EnvOrEmpty("VERSION_ID");
  // With no dot, find gives npos, and substr then keeps the whole text. Examples: "22.04.3" gives
  // "22", ".5" gives "", and an unset variable gives "".
  return version.substr(0, version.find('.'));
}

void SupportedOS() {
  const std::string version = EnvOrEmpty("VERSION_ID");
  const std::string id = EnvOrEmpty("ID");
  const std::string major = GetMajorRelease();

  // Matching is case-sensitive, so "RHEL" falls through to "Unknown distribution".
  if (id == "rhel" || id == "centos") {
    if (!AcceptsVersion(major, {"redhat7", "redhat8", "redhat9"})) {
      log::Fatal("Unknown RedHat distribution");
    }
    EnsureCaCertificates("rpm -q ca-certificates openssl", {"yum install -y ca-certificates openssl"});
  } else if (id == "sles") {
    if (!AcceptsVersion(major, {"suse12", "suse15"})) log::Fatal("Unknown Suse distribution");
    EnsureCaCertificates(
        "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
        {"zypper install -y ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla"});
  } else if (id == "debian" || id == "ubuntu") {
    // Any of the four rows is accepted for either ID. So "debian" with "20.04" passes, and
    // "ubuntu" with "11" passes. "22.04.3" fails because the whole version must equal a row.
    if (!AcceptsVersion(version, {"ubuntu18", "ubuntu20", "ubuntu22", "debian11"})) {
      log::Fatal("Unknown Ubuntu distribution");
    }
    EnsureCaCertificates("dpkg-query -W ca-certificates openssl",
                         {"apt update", "apt install -y ca-certificates"});
  } else {
    log::Fatal("Unknown distribution");
  }
}

}  // namespace util::host
