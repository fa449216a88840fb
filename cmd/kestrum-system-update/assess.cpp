#include "cmd/kestrum-system-update/assess.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "util/exec/runner.h"
#include "util/lines.h"
#include "util/log/log.h"
#include "util/stale.h"

namespace cmd {
namespace {

enum class Family { kDebian, kSuse, kRedHat, kNone };

Family FamilyOf(const std::string& distribution) {
  if (distribution == "debian" || distribution == "ubuntu") return Family::kDebian;
  if (distribution == "sles") return Family::kSuse;
  if (distribution == "rhel" || distribution == "centos") return Family::kRedHat;
  return Family::kNone;
}

// The words of `line`, split at blanks and tabs.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > begin) words.push_back(line.substr(begin, i - begin));
  }
  return words;
}

// The value of attribute `name` in the start tag `tag` (without its angle
// brackets), or none.
std::optional<std::string_view> Attribute(std::string_view tag, std::string_view name) {
  size_t i = 0;
  while (i < tag.size()) {
    const size_t eq = tag.find('=', i);
    if (eq == tag.npos || eq + 1 >= tag.size()) return std::nullopt;
    const char quote = tag[eq + 1];
    if (quote != '"' && quote != '\'') return std::nullopt;
    const size_t close = tag.find(quote, eq + 2);
    if (close == tag.npos) return std::nullopt;
    size_t key_end = eq;
    while (key_end > i && (tag[key_end - 1] == ' ' || tag[key_end - 1] == '\t' || tag[key_end - 1] == '\n'))
      --key_end;
    size_t key_begin = key_end;
    while (key_begin > i && tag[key_begin - 1] != ' ' && tag[key_begin - 1] != '\t' &&
           tag[key_begin - 1] != '\n')
      --key_begin;
    if (tag.substr(key_begin, key_end - key_begin) == name) return tag.substr(eq + 2, close - eq - 2);
    i = close + 1;
  }
  return std::nullopt;
}

std::optional<long long> PendingUpdates(Family family) {
  std::string text;
  switch (family) {
    case Family::kDebian: {
      const util::exec::Outcome o = util::exec::Collect("apt list --upgradable", &text);
      if (o.failed()) return std::nullopt;
      return CountAptUpgradable(text);
    }
    case Family::kSuse: {
      const util::exec::Outcome o =
          util::exec::Collect("zypper --non-interactive --no-refresh --xmlout list-updates --all", &text);
      if (o.failed()) return std::nullopt;
      return CountZypperUpdates(text);
    }
    case Family::kRedHat: {
      // -C: the cache that the update has just refreshed; --disableexcludes:
      // the updates that an exclude keeps from the upgrade are pending too.
      const util::exec::Outcome o = util::exec::Collect(
          "yum check-update -q -C --disableexcludes=all --setopt=exit_on_lock=True", &text);
      if (o.failure == util::exec::Failure::kNone) return 0;
      if (o.failure == util::exec::Failure::kExit && o.exit_status == 100) return CountYumUpdates(text);
      return std::nullopt;
    }
    case Family::kNone:
      break;
  }
  return std::nullopt;
}

// The answer of a command whose exit status `yes` means a reboot is
// required and 0 that it is not.
std::optional<bool> RebootAnswer(const char* line, int yes) {
  const util::exec::Outcome o = util::exec::Drain(line);
  if (o.failure == util::exec::Failure::kNone) return false;
  if (o.failure == util::exec::Failure::kExit && o.exit_status == yes) return true;
  return std::nullopt;
}

std::optional<bool> RebootRequired(Family family, const std::string& reboot_flag) {
  switch (family) {
    case Family::kDebian: {
      struct stat st {};
      if (::stat(reboot_flag.c_str(), &st) == 0) return true;
      if (errno == ENOENT) return false;
      return std::nullopt;
    }
    case Family::kSuse:
      return RebootAnswer("zypper needs-rebooting", 102);
    case Family::kRedHat:
      return RebootAnswer("needs-restarting -r", 1);
    case Family::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace

long long CountAptUpgradable(std::string_view text) {
  long long count = 0;
  for (const std::string_view line : util::SplitLines(text)) {
    const std::vector<std::string_view> words = Words(line);
    if (words.size() < 3 || line.front() == ' ') continue;
    const size_t slash = words[0].find('/');
    if (slash == 0 || slash == words[0].npos || slash + 1 == words[0].size()) continue;
    // After the architecture, only the bracketed note.
    if (words.size() > 3 && (words[3].front() != '[' || line.back() != ']')) continue;
    ++count;
  }
  return count;
}

std::optional<long long> CountZypperUpdates(std::string_view text) {
  if (text.find("<stream>") == text.npos) return std::nullopt;
  long long count = 0;
  constexpr std::string_view kOpen = "<update";
  for (size_t at = text.find(kOpen); at != text.npos; at = text.find(kOpen, at + 1)) {
    const size_t after = at + kOpen.size();
    if (after >= text.size() || (text[after] != ' ' && text[after] != '\t' && text[after] != '\n')) continue;
    // The start tag ends at the first '>' outside a quoted value.
    size_t end = after;
    char quote = 0;
    for (; end < text.size(); ++end) {
      if (quote != 0) {
        if (text[end] == quote) quote = 0;
      } else if (text[end] == '"' || text[end] == '\'') {
        quote = text[end];
      } else if (text[end] == '>') {
        break;
      }
    }
    if (end == text.size()) return std::nullopt;
    const std::optional<std::string_view> kind = Attribute(text.substr(after, end - after), "kind");
    if (kind && *kind == "package") ++count;
    at = end;
  }
  return count;
}

long long CountYumUpdates(std::string_view text) {
  long long count = 0;
  for (const std::string_view line : util::SplitLines(text)) {
    // Its lines name what each new package replaces, not an update.
    if (line.rfind("Obsoleting Packages", 0) == 0) break;
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const std::vector<std::string_view> words = Words(line);
    const size_t dot = words.empty() ? std::string_view::npos : words[0].rfind('.');
    // NAME.ARCH VERSION REPOSITORY, or NAME.ARCH alone when it is too long
    // for its column and the rest follows on the next line.
    if ((words.size() != 3 && words.size() != 1) || dot == 0 || dot == std::string_view::npos ||
        dot + 1 == words[0].size())
      continue;
    ++count;
  }
  return count;
}

PatchState AssessPatchStateFrom(const std::string& distribution, const std::string& proc_root,
                                const std::string& reboot_flag) {
  const Family family = FamilyOf(distribution);
  PatchState state;
  state.pending = PendingUpdates(family);
  state.reboot_required = RebootRequired(family, reboot_flag);
  const util::stale::Scan scan =
      util::stale::FindStaleProcesses(proc_root, util::stale::SelfAndDescendants(proc_root));
  state.stale_processes = scan.processes;
  state.stale_units = scan.units;

  if (state.pending) {
    util::log::Print("Updates still pending: " + std::to_string(*state.pending));
  } else {
    util::log::Print("Updates still pending: unknown");
  }
  if (!state.reboot_required) {
    util::log::Print("Reboot required by the distribution: unknown");
  } else if (*state.reboot_required) {
    util::log::Print("Reboot required by the distribution: yes");
  } else {
    util::log::Print("Reboot required by the distribution: no");
  }
  util::log::Print("Processes using replaced files: " + std::to_string(state.stale_processes));
  if (state.stale_processes > 0 && !state.stale_units.empty()) {
    std::string units;
    for (const std::string& unit : state.stale_units) units += (units.empty() ? "" : " ") + unit;
    util::log::Print("Services using replaced files: " + units);
  }
  return state;
}

PatchState AssessPatchState(const std::string& distribution) {
  return AssessPatchStateFrom(distribution, "/proc", "/run/reboot-required");
}

}  // namespace cmd
