#include "cmd/kestrum-system-update/refresh.h"

#include <gtest/gtest.h>

#include <string>

#include "util/lines.h"

namespace {

using cmd::RefreshTool;

// A down source beside a working one and the benign warning, as real apt
// 2.6 prints them (apt-get update, LC_ALL=C; exit status 0). The working
// flat repository's Packages is tried first as .xz and other compressions,
// each try a failed download of the same number before the one that
// succeeds.
const char* kAptDown =
    "Get:1 file:/srv/repo/updates ./ InRelease\n"
    "Ign:1 file:/srv/repo/updates ./ InRelease\n"
    "Ign:2 http://127.0.0.1:9 stable InRelease\n"
    "Get:3 file:/srv/repo/updates ./ Release [77 B]\n"
    "Get:8 file:/srv/repo/updates ./ Packages\n"
    "Err:8 file:/srv/repo/updates ./ Packages\n"
    "  Method gave a blank filename\n"
    "Get:8 file:/srv/repo/updates ./ Packages [11 B]\n"
    "Ign:2 http://127.0.0.1:9 stable InRelease\n"
    "Err:2 http://127.0.0.1:9 stable InRelease\n"
    "  Could not connect to 127.0.0.1:9 (127.0.0.1). - connect (111: Connection refused)\n"
    "Reading package lists...\n"
    "W: Target Packages (Packages) is configured multiple times in /etc/apt/sources.list:1 and "
    "/etc/apt/sources.list:2\n"
    "W: Failed to fetch http://127.0.0.1:9/dists/stable/InRelease  Could not connect to 127.0.0.1:9 "
    "(127.0.0.1). - connect (111: Connection refused)\n"
    "W: Some index files failed to download. They have been ignored, or old ones used instead.\n";

// The same on Debian 11 (apt 2.2.4; exit status 0).
const char* kApt22Down =
    "Ign:1 file:/srv/repo/updates ./ InRelease\n"
    "Err:2 http://127.0.0.1:9 stable InRelease\n"
    "  Could not connect to 127.0.0.1:9 (127.0.0.1). - connect (111: Connection refused)\n"
    "Ign:5 file:/srv/repo/updates ./ Translation-en\n"
    "Reading package lists...\n"
    "W: Target Translations (en) is configured multiple times in /etc/apt/sources.list:1 and "
    "/etc/apt/sources.list:2\n"
    "W: Failed to fetch http://127.0.0.1:9/dists/stable/InRelease  Could not connect to 127.0.0.1:9 "
    "(127.0.0.1). - connect (111: Connection refused)\n"
    "W: Some index files failed to download. They have been ignored, or old ones used instead.\n";

const char* kAptBenign =
    "Hit:1 http://deb.debian.org/debian bullseye InRelease\n"
    "Get:2 http://security.debian.org/debian-security bullseye-security InRelease [48.4 kB]\n"
    "Fetched 48.4 kB in 1s (62.1 kB/s)\n"
    "Reading package lists...\n"
    "W: Target Packages (main/binary-amd64/Packages) is configured multiple times in "
    "/etc/apt/sources.list:1 and /etc/apt/sources.list.d/debian.list:1\n";

// apt-get -qq: no progress lines, the warnings only.
const char* kAptQuiet =
    "W: Failed to fetch http://mirror.example/debian/dists/bullseye/InRelease  Temporary failure resolving "
    "'mirror.example'\n"
    "W: Failed to fetch http://mirror.example/debian/dists/bullseye-updates/InRelease  Temporary failure "
    "resolving 'mirror.example'\n"
    "W: Some index files failed to download. They have been ignored, or old ones used instead.\n";

// dnf 4.14 with skip_if_unavailable=True and a repository down (exit status 0).
const char* kDnfDown =
    "Errors during downloading metadata for repository 'down':\n"
    "  - Curl error (7): Couldn't connect to server for http://127.0.0.1:9/repodata/repomd.xml "
    "[Failed to connect to 127.0.0.1 port 9: Connection refused]\n"
    "Error: Failed to download metadata for repo 'down': Cannot download repomd.xml: Curl error (7): "
    "Couldn't connect to server\n"
    "Ignoring repositories: down, mirror\n"
    "Metadata cache created.\n";

// dnf 4.0 (RHEL 8.0): one line per repository.
const char* kDnfOld =
    "Failed to synchronize cache for repo 'down', ignoring this repo.\n"
    "Metadata cache created.\n";

// yum 3 (RHEL 7) with skip_if_unavailable=1.
const char* kYum3Down =
    "Loaded plugins: fastestmirror\n"
    "http://127.0.0.1:9/repodata/repomd.xml: [Errno 14] curl#7 - \"Failed connect to 127.0.0.1:9; "
    "Connection refused\"\n"
    "Trying other mirror.\n"
    "failure: repodata/repomd.xml from down: [Errno 256] No more mirrors to try.\n"
    "repo id                    repo name                   status\n"
    "base/7/x86_64              CentOS-7 - Base             10,072\n"
    "repolist: 10,072\n";

// yum 3: a mirror failed, the next one answered.
const char* kYum3OtherMirror =
    "http://mirror-a.example/centos/7/os/x86_64/repodata/repomd.xml: [Errno 14] curl#7 - \"Failed connect\"\n"
    "Trying other mirror.\n"
    "repo id                    repo name                   status\n"
    "base/7/x86_64              CentOS-7 - Base             10,072\n"
    "repolist: 10,072\n";

std::string Judge(const std::string& program, RefreshTool tool, const util::exec::Outcome& outcome,
                  const std::string& text) {
  cmd::RefreshWords words(tool);
  for (const std::string_view line : util::SplitLines(text)) words.Take(line);
  return cmd::JudgeRefresh(program, outcome, words);
}

util::exec::Outcome Exit(int status) {
  return {util::exec::Failure::kExit, "exit status " + std::to_string(status), status};
}

TEST(Refresh, JudgedByTheStatusThenByTheToolsWords) {
  const util::exec::Outcome ok;
  const struct {
    const char* name;
    const char* program;
    RefreshTool tool;
    util::exec::Outcome outcome;
    std::string text;
    std::string reason;
  } cases[] = {
      {"apt: a source down", "apt-get", RefreshTool::kApt, ok, kAptDown,
       "apt-get could not read 1 repositories: http://127.0.0.1:9 stable InRelease"},
      {"apt 2.2: a source down", "apt-get", RefreshTool::kApt, ok, kApt22Down,
       "apt-get could not read 1 repositories: http://127.0.0.1:9 stable InRelease"},
      {"apt: the benign warning", "apt-get", RefreshTool::kApt, ok, kAptBenign, ""},
      {"apt: quiet, the warnings name the sources", "apt-get", RefreshTool::kApt, ok, kAptQuiet,
       "apt-get could not read 2 repositories: http://mirror.example/debian/dists/bullseye/InRelease, "
       "http://mirror.example/debian/dists/bullseye-updates/InRelease"},
      {"apt: a download failed for good, without the warnings", "apt-get", RefreshTool::kApt, ok,
       "Err:1 http://mirror.example/debian bullseye InRelease\n  Connection timed out\nReading package "
       "lists...\n",
       "apt-get could not read 1 repositories: http://mirror.example/debian bullseye InRelease"},
      {"apt: the summary alone", "apt-get", RefreshTool::kApt, ok,
       "W: Some index files failed to download. They have been ignored, or old ones used instead.\n",
       "apt-get could not read some repositories"},
      {"apt: the exit status first", "apt-get", RefreshTool::kApt, Exit(100), kAptDown,
       "apt-get exited with status 100"},
      {"apt: killed",
       "apt-get",
       RefreshTool::kApt,
       {util::exec::Failure::kSignal, "signal: killed", 0},
       "",
       "apt-get failed: signal: killed"},
      {"apt: not found",
       "apt-get",
       RefreshTool::kApt,
       {util::exec::Failure::kStart, "exec: \"apt-get\": executable file not found in $PATH", 0},
       "exec: \"apt-get\": executable file not found in $PATH\n",
       "apt-get failed: exec: \"apt-get\": executable file not found in $PATH"},
      {"dnf: repositories ignored", "yum", RefreshTool::kYum, ok, kDnfDown,
       "yum could not read 2 repositories: down, mirror"},
      {"dnf 4.0: a repository ignored", "yum", RefreshTool::kYum, ok, kDnfOld,
       "yum could not read 1 repositories: down"},
      {"dnf: every repository read", "yum", RefreshTool::kYum, ok,
       "updates  1.2 MB/s | 3.0 kB  00:00\nMetadata cache created.\n", ""},
      {"dnf: skip_if_unavailable off", "yum", RefreshTool::kYum, Exit(1), kDnfDown,
       "yum exited with status 1"},
      {"yum 3: a repository skipped", "yum", RefreshTool::kYum, ok, kYum3Down,
       "yum could not read 1 repositories: down"},
      {"yum 3: another mirror answered", "yum", RefreshTool::kYum, ok, kYum3OtherMirror, ""},
      {"zypper: 106", "zypper", RefreshTool::kZypper, Exit(106),
       "Repository 'mirror' is invalid.\nSome of the repositories have not been refreshed because of an "
       "error.\n",
       "zypper exited with status 106"},
      {"zypper: its words are not read", "zypper", RefreshTool::kZypper, ok, kAptDown, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Judge(c.program, c.tool, c.outcome, c.text), c.reason) << c.name;
}

TEST(Refresh, FiveNamesAtMostAndTheirCount) {
  std::string text;
  for (int i = 1; i <= 7; ++i)
    text += "Err:" + std::to_string(i) + " http://m" + std::to_string(i) + " s InRelease\n";
  // One source's download failed twice: named once.
  text += "Err:9 http://m1 s InRelease\n";
  EXPECT_EQ(Judge("apt-get", RefreshTool::kApt, {}, text),
            "apt-get could not read 7 repositories: http://m1 s InRelease, http://m2 s InRelease, "
            "http://m3 s InRelease, http://m4 s InRelease, http://m5 s InRelease");
}

}  // namespace
