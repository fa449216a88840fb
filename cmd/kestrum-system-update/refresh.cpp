#include "cmd/kestrum-system-update/refresh.h"

#include <cctype>

namespace cmd {
namespace {

// Names kept at most: a host has far fewer repositories; the count stops here.
constexpr size_t kNamesKept = 1000;
// Names in the log line.
constexpr size_t kNamesLogged = 5;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// apt's progress line of a download (apt-private/acqprogress.cc, apt 1.6
// on): "Get:N DESCRIPTION" (started, or fetched with its size in brackets),
// "Hit:N" (unchanged), "Ign:N" (a failure that apt ignores, a missing
// translation) or "Err:N" (failed), the description being the source's URI,
// suite and file, as "http://mirror.example/debian bookworm InRelease".
struct Progress {
  std::string_view kind;  // "Get", "Hit", "Ign", "Err"; empty: not a progress line
  std::string_view number;
  std::string_view description;
};

Progress AptProgress(std::string_view line) {
  for (const std::string_view kind : {"Get", "Hit", "Ign", "Err"}) {
    if (!StartsWith(line, kind) || line.size() <= 4 || line[3] != ':') continue;
    size_t i = 4;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == 4 || i >= line.size() || line[i] != ' ') return {};
    std::string_view description = Trim(line.substr(i + 1));
    // A fetched file's size: "[77 B]".
    if (!description.empty() && description.back() == ']') {
      const size_t open = description.rfind(" [");
      if (open != std::string_view::npos) description = Trim(description.substr(0, open));
    }
    return Progress{kind, line.substr(4, i - 4), description};
  }
  return {};
}

// apt's warning for each failed download (apt-pkg/update.cc): "W: Failed to
// fetch URI  REASON", two blanks after the URI.
std::string_view AptFetchUrl(std::string_view line) {
  constexpr std::string_view kWarning = "W: Failed to fetch ";
  constexpr std::string_view kError = "E: Failed to fetch ";
  if (!StartsWith(line, kWarning) && !StartsWith(line, kError)) return {};
  const std::string_view rest = line.substr(kWarning.size());
  return Trim(rest.substr(0, rest.find("  ")));
}

// dnf before 4.1 (RHEL 8.0): "ERROR, ignoring this repo.", the error naming
// the repository as "repo 'ID'" ("Failed to synchronize cache for repo 'ID'").
std::string_view DnfOldIgnored(std::string_view line) {
  constexpr std::string_view kTail = ", ignoring this repo.";
  const size_t tail = line.rfind(kTail);
  if (tail == std::string_view::npos) return {};
  const std::string_view error = line.substr(0, tail);
  const size_t open = error.rfind("repo '");
  if (open != std::string_view::npos) {
    const size_t begin = open + 6;
    const size_t close = error.find('\'', begin);
    if (close != std::string_view::npos && close > begin) return error.substr(begin, close - begin);
  }
  return Trim(error);
}

// yum 3 (RHEL 7) when every mirror of a repository failed (urlgrabber's
// "[Errno 256] No more mirrors to try."), in yum's error "failure: FILE
// from ID: [Errno 256] No more mirrors to try.": the ID, or the line.
std::string_view YumNoMoreMirrors(std::string_view line) {
  if (line.find("No more mirrors to try") == std::string_view::npos) return {};
  constexpr std::string_view kFrom = " from ";
  const size_t from = StartsWith(line, "failure: ") ? line.find(kFrom) : std::string_view::npos;
  if (from != std::string_view::npos) {
    const size_t begin = from + kFrom.size();
    const size_t colon = line.find(": ", begin);
    if (colon != std::string_view::npos && colon > begin) return line.substr(begin, colon - begin);
  }
  return Trim(line);
}

}  // namespace

void RefreshWords::Add(std::vector<std::string>* names, std::string_view name) {
  failed_ = true;
  if (name.empty() || names->size() >= kNamesKept) return;
  if (seen_.insert(std::string(name)).second) names->emplace_back(name);
}

void RefreshWords::Take(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  switch (tool_) {
    case RefreshTool::kApt:
      if (const Progress p = AptProgress(line); !p.kind.empty()) {
        auto [it, added] = downloads_.try_emplace(std::string(p.number));
        if (added) {
          if (downloads_.size() > kNamesKept) {
            downloads_.erase(it);
            break;
          }
          download_order_.push_back(it->first);
          it->second.description = std::string(p.description);
        }
        it->second.failed = p.kind == "Err";
      } else if (const std::string_view url = AptFetchUrl(line); !url.empty()) {
        Add(&fetch_urls_, url);
      } else if (line.find("Some index files failed to download") != std::string_view::npos) {
        failed_ = true;
      }
      break;
    case RefreshTool::kYum: {
      // dnf 4.1 on: "Ignoring repositories: ID, ID" (dnf/base.py).
      constexpr std::string_view kIgnoring = "Ignoring repositories: ";
      if (StartsWith(line, kIgnoring)) {
        std::string_view rest = line.substr(kIgnoring.size());
        failed_ = true;
        while (!rest.empty()) {
          const size_t comma = rest.find(',');
          Add(&names_, Trim(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      } else if (const std::string_view old = DnfOldIgnored(line); !old.empty()) {
        Add(&names_, old);
      } else if (const std::string_view mirrors = YumNoMoreMirrors(line); !mirrors.empty()) {
        Add(&names_, mirrors);
      }
      break;
    }
    case RefreshTool::kZypper:
      break;
  }
}

bool RefreshWords::failed() const {
  if (failed_) return true;
  for (const auto& entry : downloads_) {
    if (entry.second.failed) return true;
  }
  return false;
}

std::vector<std::string> RefreshWords::Names() const {
  if (tool_ != RefreshTool::kApt) return names_;
  std::vector<std::string> failed;
  std::set<std::string> named;
  for (const std::string& number : download_order_) {
    const Download& d = downloads_.at(number);
    if (d.failed && !d.description.empty() && named.insert(d.description).second)
      failed.push_back(d.description);
  }
  return failed.empty() ? fetch_urls_ : failed;
}

std::string JudgeRefresh(const std::string& program, const util::exec::Outcome& outcome,
                         const RefreshWords& words) {
  if (outcome.failure == util::exec::Failure::kExit)
    return program + " exited with status " + std::to_string(outcome.exit_status);
  if (outcome.failed()) return program + " failed: " + outcome.error;
  if (!words.failed()) return {};
  const std::vector<std::string> names = words.Names();
  if (names.empty()) return program + " could not read some repositories";
  std::string reason = program + " could not read " + std::to_string(names.size()) + " repositories: ";
  for (size_t i = 0; i < names.size() && i < kNamesLogged; ++i) reason += (i == 0 ? "" : ", ") + names[i];
  return reason;
}

}  // namespace cmd
