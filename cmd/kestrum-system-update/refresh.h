// The refresh of the package lists: how it ended, by its exit status and
// by the tool's own words. apt-get update, and dnf and yum 3 with
// skip_if_unavailable, exit 0 when a repository could not be read and go
// on with the lists they had; only what they print says so.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/exec/runner.h"

namespace cmd {

// Whose words a refresh's lines are.
enum class RefreshTool {
  kApt,     // apt-get update (apt 1.6 on)
  kYum,     // yum: dnf 4 (RHEL 8, 9) or yum 3 (RHEL 7)
  kZypper,  // zypper refresh: its exit status says it all (106)
};

// The repositories that a refresh's lines say could not be read, as the
// tool names them, fed one line at a time (as util::exec::Scan hands them).
class RefreshWords {
 public:
  explicit RefreshWords(RefreshTool tool) : tool_(tool) {}

  void Take(std::string_view line);

  // Whether the lines said that a repository could not be read.
  bool failed() const;
  // The repositories named, in the order they came, each once.
  std::vector<std::string> Names() const;

 private:
  void Add(std::vector<std::string>* names, std::string_view name);

  RefreshTool tool_;
  bool failed_ = false;
  std::vector<std::string> names_;
  std::set<std::string> seen_;
  // apt: each download by its number, with its description and whether its
  // last line was Err: (a download is tried again, for another compression,
  // and Err: is then followed by Get: or Hit:).
  struct Download {
    std::string description;
    bool failed = false;
  };
  std::map<std::string, Download> downloads_;
  std::vector<std::string> download_order_;
  // apt: the sources of the "Failed to fetch" warnings, named only where no
  // Err: line names one (apt-get -qq prints none).
  std::vector<std::string> fetch_urls_;
};

// Why the refresh by `program` failed; empty when it did not: its outcome,
// then its words. "PROGRAM exited with status N", "PROGRAM failed: ERROR"
// (not started, killed), or "PROGRAM could not read N repositories: NAME, …"
// with at most five names.
std::string JudgeRefresh(const std::string& program, const util::exec::Outcome& outcome,
                         const RefreshWords& words);

}  // namespace cmd
