#include "cmd/kestrum-system-update/assess.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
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

// The environment of a query whose words are read: LC_ALL=C, so that the
// tool's texts are not translated, and no LANGUAGE, which Python's gettext
// (dnf's, yum's) would read before LC_ALL. The process's own values are put
// back at the end of the scope.
class UntranslatedScope {
 public:
  UntranslatedScope() : lc_all_(Saved("LC_ALL")), language_(Saved("LANGUAGE")) {
    ok_ = ::setenv("LC_ALL", "C", 1) == 0 && ::unsetenv("LANGUAGE") == 0;
  }
  ~UntranslatedScope() {
    Restore("LC_ALL", lc_all_);
    Restore("LANGUAGE", language_);
  }
  UntranslatedScope(const UntranslatedScope&) = delete;
  UntranslatedScope& operator=(const UntranslatedScope&) = delete;

  bool ok() const { return ok_; }

 private:
  static std::optional<std::string> Saved(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> lc_all_;
  std::optional<std::string> language_;
  bool ok_ = false;
};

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
