#include "cmd/kestrum-system-update/assess.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <set>

#include "cmd/kestrum-system-update/untranslated.h"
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

// The pending updates and, of them, the held and the phased ones.
struct Pending {
  std::optional<long long> total;
  long long held = 0;
  long long phased = 0;
};

// A Debian package name: the only words handed on to apt-cache's command line.
bool IsPackageName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && std::isalnum(static_cast<unsigned char>(name[0])) &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string_view::npos;
}

// Names on one apt-cache command line at most (the runner splits at most 1024 words).
constexpr size_t kNamesPerQuery = 200;

// Of the upgradable packages `names`: those held (apt-mark showhold) and,
// of the others, those whose candidate apt's phasing defers (apt-cache
// policy marks its version "(phased N%)"; apt 2.1.16 on, older apt has no
// phasing). A query that fails tells nothing: those count as other.
void AptReasons(const std::vector<std::string_view>& names, Pending* pending) {
  if (names.empty()) return;
  const UntranslatedScope untranslated;
  if (!untranslated.ok()) return;
  std::string text;
  std::set<std::string> held;
  if (!util::exec::Collect("apt-mark showhold", &text).failed()) held = AptHeldNames(text);
  std::vector<std::string> others;
  for (const std::string_view name : names) {
    if (held.count(std::string(name)) != 0) {
      ++pending->held;
    } else if (IsPackageName(name)) {
      others.emplace_back(name);
    }
  }
  for (size_t begin = 0; begin < others.size(); begin += kNamesPerQuery) {
    std::string line = "apt-cache policy";
    for (size_t i = begin; i < others.size() && i < begin + kNamesPerQuery; ++i) line += " " + others[i];
    if (util::exec::Collect(line, &text).failed()) continue;
    pending->phased += static_cast<long long>(AptPhasedNames(text).size());
  }
}

bool IsLockedBy(const std::vector<std::string>& locks, const std::string& name) {
  return std::any_of(locks.begin(), locks.end(), [&name](const std::string& glob) {
    return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
  });
}

Pending PendingUpdates(Family family) {
  Pending pending;
  std::string text;
  switch (family) {
    case Family::kDebian: {
      const util::exec::Outcome o = util::exec::Collect("apt list --upgradable", &text);
      if (o.failed()) return pending;
      const std::vector<std::string_view> names = AptUpgradableNames(text);
      pending.total = static_cast<long long>(names.size());
      AptReasons(names, &pending);
      return pending;
    }
    case Family::kSuse: {
      const util::exec::Outcome o =
          util::exec::Collect("zypper --non-interactive --no-refresh --xmlout list-updates --all", &text);
      if (o.failed()) return pending;
      const std::optional<std::vector<std::string>> names = ZypperUpdateNames(text);
      if (!names) return pending;
      pending.total = static_cast<long long>(names->size());
      if (names->empty()) return pending;
      // --all lists what a lock keeps back too: the locks' names (globs) tell them.
      const UntranslatedScope untranslated;
      if (!untranslated.ok() || util::exec::Collect("zypper --non-interactive locks", &text).failed())
        return pending;
      const std::vector<std::string> locks = ZypperLockedNames(text);
      pending.held = std::count_if(names->begin(), names->end(),
                                   [&locks](const std::string& name) { return IsLockedBy(locks, name); });
      return pending;
    }
    case Family::kRedHat: {
      // -C: the cache that the update has just refreshed; --disableexcludes:
      // the updates that an exclude keeps from the upgrade are pending too.
      const util::exec::Outcome o = util::exec::Collect(
          "yum check-update -q -C --disableexcludes=all --setopt=exit_on_lock=True", &text);
      if (o.failure == util::exec::Failure::kNone) {
        pending.total = 0;
        return pending;
      }
      if (o.failure != util::exec::Failure::kExit || o.exit_status != 100) return pending;
      pending.total = CountYumUpdates(text);
      // The same list with the excludes (exclude=, versionlock's) applied:
      // the updates it lacks are held.
      const util::exec::Outcome kept =
          util::exec::Collect("yum check-update -q -C --setopt=exit_on_lock=True", &text);
      long long allowed = -1;
      if (kept.failure == util::exec::Failure::kNone) allowed = 0;
      if (kept.failure == util::exec::Failure::kExit && kept.exit_status == 100)
        allowed = CountYumUpdates(text);
      if (allowed >= 0 && allowed <= *pending.total) pending.held = *pending.total - allowed;
      return pending;
    }
    case Family::kNone:
      break;
  }
  return pending;
}

bool HasAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The answer of a tool that says yes with exit status `yes_status` and one
// of `yes_words`, and no with exit status 0 and one of `no_words`. Any other
// reply (another status, a status without its words: an error of the tool
// that exits with the same status) is no answer.
std::optional<bool> RebootAnswer(const char* line, int yes_status,
                                 std::initializer_list<std::string_view> yes_words,
                                 std::initializer_list<std::string_view> no_words) {
  std::string text;
  util::exec::Outcome o;
  {
    const UntranslatedScope untranslated;
    if (!untranslated.ok()) return std::nullopt;
    o = util::exec::Collect(line, &text);
  }
  if (o.failure == util::exec::Failure::kNone && HasAny(text, no_words)) return false;
  if (o.failure == util::exec::Failure::kExit && o.exit_status == yes_status && HasAny(text, yes_words))
    return true;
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
      // zypper 1.14: "Reboot is required to ensure that your system benefits
      // from these updates." (102), "Reboot is probably not necessary." (0).
      return RebootAnswer("zypper needs-rebooting", 102, {"Reboot is required"},
                          {"Reboot is probably not necessary"});
    case Family::kRedHat:
      // dnf-plugins-core (RHEL 8, 9): "Reboot is required to fully utilize
      // these updates." by raising an error (1, as every other error of dnf),
      // "Reboot should not be necessary."; yum-utils (RHEL 7): "Reboot is
      // required to ensure that your system benefits from these updates."
      // (1), "Reboot is probably not necessary.".
      return RebootAnswer("needs-restarting -r", 1, {"Reboot is required"},
                          {"Reboot should not be necessary", "Reboot is probably not necessary"});
    case Family::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> AptUpgradableNames(std::string_view text) {
  std::vector<std::string_view> names;
  for (const std::string_view line : util::SplitLines(text)) {
    const std::vector<std::string_view> words = Words(line);
    if (words.size() < 3 || line.front() == ' ') continue;
    const size_t slash = words[0].find('/');
    if (slash == 0 || slash == words[0].npos || slash + 1 == words[0].size()) continue;
    // After the architecture, only the bracketed note.
    if (words.size() > 3 && (words[3].front() != '[' || line.back() != ']')) continue;
    names.push_back(words[0].substr(0, slash));
  }
  return names;
}

long long CountAptUpgradable(std::string_view text) {
  return static_cast<long long>(AptUpgradableNames(text).size());
}

std::set<std::string> AptHeldNames(std::string_view text) {
  std::set<std::string> names;
  for (const std::string_view line : util::SplitLines(text)) {
    const std::vector<std::string_view> words = Words(line);
    if (words.size() != 1) continue;
    // A foreign architecture's package is NAME:ARCH; apt list names it without.
    names.emplace(words[0].substr(0, words[0].find(':')));
  }
  return names;
}

std::set<std::string> AptPhasedNames(std::string_view text) {
  std::set<std::string> phased;
  std::string package;
  std::string candidate;
  for (const std::string_view line : util::SplitLines(text)) {
    if (line.empty()) continue;
    if (line.front() != ' ') {
      // "NAME:" (or "NAME:ARCH:") opens a package's block.
      package = line.back() == ':' ? std::string(line.substr(0, line.find(':'))) : std::string();
      candidate.clear();
      continue;
    }
    const std::vector<std::string_view> words = Words(line);
    if (package.empty() || words.empty()) continue;
    if (words.size() == 2 && words[0] == "Candidate:") {
      candidate = std::string(words[1]);
      continue;
    }
    // The version table: "     VERSION PRIORITY (phased N%)", " *** VERSION PRIORITY" for the installed one.
    const size_t at = words[0] == "***" ? 1 : 0;
    if (candidate.empty() || words.size() < at + 3 || words[at] != candidate) continue;
    if (words[at + 2] == "(phased" && words.back() != "100%)") phased.insert(package);
  }
  return phased;
}

std::optional<std::vector<std::string>> ZypperUpdateNames(std::string_view text) {
  if (text.find("<stream>") == text.npos) return std::nullopt;
  std::vector<std::string> names;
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
    const std::string_view tag = text.substr(after, end - after);
    const std::optional<std::string_view> kind = Attribute(tag, "kind");
    if (kind && *kind == "package") names.emplace_back(Attribute(tag, "name").value_or(""));
    at = end;
  }
  return names;
}

std::optional<long long> CountZypperUpdates(std::string_view text) {
  const std::optional<std::vector<std::string>> names = ZypperUpdateNames(text);
  if (!names) return std::nullopt;
  return static_cast<long long>(names->size());
}

std::vector<std::string> ZypperLockedNames(std::string_view text) {
  std::vector<std::string> names;
  for (const std::string_view line : util::SplitLines(text)) {
    // "N | NAME | TYPE | REPOSITORY", NAME a glob, perhaps with a version condition after it.
    std::vector<std::string_view> columns;
    for (size_t begin = 0;;) {
      const size_t bar = line.find('|', begin);
      columns.push_back(line.substr(begin, bar == line.npos ? line.npos : bar - begin));
      if (bar == line.npos) break;
      begin = bar + 1;
    }
    if (columns.size() < 3) continue;
    const std::vector<std::string_view> number = Words(columns[0]);
    const std::vector<std::string_view> name = Words(columns[1]);
    const std::vector<std::string_view> type = Words(columns[2]);
    if (number.size() != 1 || number[0].find_first_not_of("0123456789") != std::string_view::npos ||
        name.empty() || !(type.empty() || (type.size() == 1 && type[0] == "package")))
      continue;
    names.emplace_back(name[0]);
  }
  return names;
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
  const Pending pending = PendingUpdates(family);
  state.pending = pending.total;
  state.pending_held = pending.held;
  state.pending_phased = pending.phased;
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
