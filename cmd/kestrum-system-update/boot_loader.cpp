#include "cmd/kestrum-system-update/boot_loader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>

#include "util/exec/runner.h"
#include "util/file.h"
#include "util/log/log.h"
#include "util/result.h"

namespace cmd {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The names in `dir` that end with `suffix`, in name order; none when it cannot be read.
std::vector<std::string> NamesEndingWith(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> names;
  Dir d(::opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether `image` (a path as a boot entry gives it) is kernel `version`'s.
bool IsImageOf(const std::string& image, const std::string& version) {
  return EndsWith(image, "/vmlinuz-" + version);
}

// The words of one line as the shell (and GRUB's script reader) splits
// them: blanks between words, single quotes literal, double quotes with
// backslash escapes, a backslash outside quotes escaping the next character.
std::vector<std::string> ScriptWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(word), word.clear(), in_word = false;
      continue;
    }
    if (c == '#' && !in_word) break;
    in_word = true;
    if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return words;  // unbalanced: not a line of ours
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// `text` as one word for the command splitter: in single quotes, a single
// quote inside as '\''.
std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

// The first word of `line`: the program's name.
std::string ProgramOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// Runs `line`; its failure as "PROGRAM: FAILURE".
util::Status RunTool(const std::string& line, std::string* output = nullptr) {
  std::string text;
  const util::exec::Outcome o = util::exec::Collect(line, &text);
  if (output != nullptr) *output = text;
  if (o.failed()) return util::Error{ProgramOf(line) + ": " + o.error};
  return util::Ok();
}

util::Error NoEntry(const std::string& version) { return util::Error{"no boot entry for kernel " + version}; }

// The name of kernel `version`'s entry as the loader's tools take it.
util::Result<std::string> GrubCfgEntry(const BootLoader& loader, const std::string& version) {
  const util::Result<std::string> text = util::ReadFile(loader.grub_cfg);
  if (!text) return util::Error{text.error()};
  const std::optional<GrubEntry> entry = FindGrubEntry(ParseGrubCfg(text.value()), version);
  if (!entry) return NoEntry(version);
  // SUSE's grub2-once finds an entry by its titles; GRUB's own tools take either, ids stay put.
  if (loader.family == BootLoader::Family::kSuse || entry->id_path.empty()) return entry->title_path;
  return entry->id_path;
}

util::Result<std::string> RedHatEntry(const BootLoader& loader, const std::string& version) {
  if (std::optional<std::string> id = FindBlsEntry(loader.entries, version)) return *id;
  std::string info;
  const util::Status ran = RunTool("grubby --info " + ShellWord("/boot/vmlinuz-" + version), &info);
  if (!ran) return util::Error{ran.error()};
  std::string title = GrubbyTitle(info);
  if (title.empty()) return NoEntry(version);
  return title;
}

util::Result<std::string> EntryOf(const BootLoader& loader, const std::string& version) {
  util::Result<std::string> e = loader.family == BootLoader::Family::kRedHat ? RedHatEntry(loader, version)
                                                                             : GrubCfgEntry(loader, version);
  if (e && (e.value().empty() || e.value().find('\n') != std::string::npos)) return NoEntry(version);
  return e;
}

// The running or new kernel's entry for the default: grubby finds it itself.
util::Result<std::string> DefaultEntryOf(const BootLoader& loader, const std::string& version) {
  if (loader.family == BootLoader::Family::kRedHat) return std::string();
  return EntryOf(loader, version);
}

// The command that makes kernel `version`, with entry `entry`, the saved default.
std::string SetDefaultLine(const BootLoader& loader, const std::string& version, const std::string& entry) {
  switch (loader.family) {
    case BootLoader::Family::kRedHat:
      // grubby takes the kernel's image and finds its entry itself, BLS or grub.cfg.
      return "grubby --set-default " + ShellWord("/boot/vmlinuz-" + version);
    case BootLoader::Family::kSuse:
      return "grub2-set-default " + ShellWord(entry);
    case BootLoader::Family::kDebian:
      break;
  }
  return "grub-set-default " + ShellWord(entry);
}

// The command that makes `entry` the one-shot next entry.
std::string OnceLine(const BootLoader& loader, const std::string& entry) {
  switch (loader.family) {
    case BootLoader::Family::kRedHat:
      return "grub2-reboot " + ShellWord(entry);
    case BootLoader::Family::kSuse:
      return "grub2-once " + ShellWord(entry);
    case BootLoader::Family::kDebian:
      break;
  }
  return "grub-reboot " + ShellWord(entry);
}

// Whether the fallback can be set up on `loader`: an environment block, a saved default.
util::Status Fit(const std::optional<BootLoader>& loader) {
  struct stat st {};
  if (!loader || ::stat(loader->grubenv.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return util::Error{"no GRUB environment block"};
  const std::string value = GrubDefault(loader->default_grub);
  if (value.empty() || value == "0")
    return util::Error{"the boot loader boots the newest kernel (GRUB_DEFAULT=0)"};
  if (value != "saved")
    return util::Error{"the boot loader's default is not saved (GRUB_DEFAULT=" + value + ")"};
  return util::Ok();
}

}  // namespace

std::optional<BootLoader> BootLoaderOf(const std::string& distribution, const std::string& root) {
  BootLoader b;
  std::string grub_dir = root + "/boot/grub2";
  if (distribution == "debian" || distribution == "ubuntu") {
    b.family = BootLoader::Family::kDebian;
    grub_dir = root + "/boot/grub";
  } else if (distribution == "rhel" || distribution == "centos") {
    b.family = BootLoader::Family::kRedHat;
  } else if (distribution == "sles") {
    b.family = BootLoader::Family::kSuse;
  } else {
    return std::nullopt;
  }
  b.grubenv = grub_dir + "/grubenv";
  b.grub_cfg = grub_dir + "/grub.cfg";
  b.entries = root + "/boot/loader/entries";
  b.default_grub = root + "/etc/default/grub";
  return b;
}

std::string GrubDefault(const std::string& default_grub) {
  std::vector<std::string> files = {default_grub};
  for (const std::string& name : NamesEndingWith(default_grub + ".d", ".cfg"))
    files.push_back(default_grub + ".d/" + name);
  std::string value;
  for (const std::string& file : files) {
    const std::optional<std::string> text = util::ReadSmallFile(file, 1 << 20);
    if (!text) continue;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> words = ScriptWords(line);
      if (!words.empty() && words[0] == "export") words.erase(words.begin());
      if (words.size() == 1 && words[0].rfind("GRUB_DEFAULT=", 0) == 0) value = words[0].substr(13);
    }
  }
  return value;
}

std::vector<GrubEntry> ParseGrubCfg(const std::string& text) {
  struct Block {
    bool submenu = false;
    std::string title, id;
    long entry = -1;  // the menu entry it opens, or -1
  };
  std::vector<GrubEntry> entries;
  std::vector<Block> open;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> words = ScriptWords(line);
    if (words.empty()) continue;
    const std::string& keyword = words[0];
    if (keyword == "}") {
      if (!open.empty()) open.pop_back();
      continue;
    }
    if ((keyword == "linux" || keyword == "linux16" || keyword == "linuxefi") && words.size() > 1) {
      for (auto b = open.rbegin(); b != open.rend(); ++b) {
        if (b->entry < 0) continue;
        if (entries[b->entry].image.empty()) entries[b->entry].image = words[1];
        break;
      }
      continue;
    }
    if (words.back() != "{") continue;
    Block block;
    if ((keyword == "menuentry" || keyword == "submenu") && words.size() > 2) {
      block.submenu = keyword == "submenu";
      block.title = words[1];
      for (size_t i = 2; i + 1 < words.size(); ++i) {
        if (words[i] == "$menuentry_id_option" || words[i] == "--id") block.id = words[i + 1];
      }
      if (!block.submenu) {
        GrubEntry e;
        bool ids = !block.id.empty();
        for (const Block& b : open) {
          if (!b.submenu) continue;
          e.title_path += b.title + ">";
          e.id_path += b.id + ">";
          ids = ids && !b.id.empty();
        }
        e.title_path += block.title;
        e.id_path = ids ? e.id_path + block.id : std::string();
        block.entry = static_cast<long>(entries.size());
        entries.push_back(e);
      }
    }
    open.push_back(block);
  }
  return entries;
}

std::optional<GrubEntry> FindGrubEntry(const std::vector<GrubEntry>& entries, const std::string& version) {
  std::optional<GrubEntry> first;
  for (const GrubEntry& e : entries) {
    if (!IsImageOf(e.image, version)) continue;
    if (e.title_path.substr(e.title_path.rfind('>') + 1).find(version) != std::string::npos) return e;
    if (!first) first = e;
  }
  return first;
}

std::optional<std::string> FindBlsEntry(const std::string& entries_dir, const std::string& version) {
  for (const std::string& name : NamesEndingWith(entries_dir, ".conf")) {
    const std::optional<std::string> text = util::ReadSmallFile(entries_dir + "/" + name, 1 << 16);
    if (!text) continue;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> words = ScriptWords(line);
      if (words.size() >= 2 && words[0] == "linux" && IsImageOf(words[1], version))
        return name.substr(0, name.size() - 5);
    }
  }
  return std::nullopt;
}

std::string GrubbyTitle(const std::string& info) {
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("title=", 0) != 0) continue;
    std::string title = line.substr(6);
    if (title.size() >= 2 && title.front() == '"' && title.back() == '"')
      title = title.substr(1, title.size() - 2);
    return title;
  }
  return {};
}

bool SetBootFallback(const std::optional<BootLoader>& loader, const std::string& running,
                     const std::string& kernel) {
  auto none = [](const std::string& reason) {
    util::log::Print("No fallback kernel for this reboot: " + reason);
    return false;
  };
  const util::Status fit = Fit(loader);
  if (!fit) return none(fit.error());
  const util::Result<std::string> next = EntryOf(*loader, kernel);
  if (!next) return none(next.error());
  const util::Result<std::string> current = DefaultEntryOf(*loader, running);
  if (!current) return none(current.error());
  // The default first: GRUB's grub-set-default (and grub2-set-default,
  // which grubby runs on RHEL 7) unsets next_entry.
  util::Status done = RunTool(SetDefaultLine(*loader, running, current.value()));
  if (done) {
    done = RunTool(OnceLine(*loader, next.value()));
    // Without the one-shot, the saved default would boot the old kernel: the
    // new one becomes the default, and the host reboots into it as without a fallback.
    if (!done) {
      const util::Result<std::string> back = DefaultEntryOf(*loader, kernel);
      const util::Status undone = back ? RunTool(SetDefaultLine(*loader, kernel, back.value()))
                                       : util::Status(util::Error{back.error()});
      if (!undone) done = util::Error{done.error() + "; " + undone.error()};
    }
  }
  if (!done) return none(done.error());
  util::log::Print("Booting kernel " + kernel + " once; " + running + " stays the default until " + kernel +
                   " has come back");
  return true;
}

void MakeBootDefault(const std::optional<BootLoader>& loader, const std::string& kernel) {
  util::Status done = util::Error{"no GRUB environment block"};
  if (loader) {
    const util::Result<std::string> entry = DefaultEntryOf(*loader, kernel);
    done = entry ? RunTool(SetDefaultLine(*loader, kernel, entry.value()))
                 : util::Status(util::Error{entry.error()});
  }
  if (done) {
    util::log::Print("Kernel " + kernel + " is now the boot loader's default");
  } else {
    util::log::Print("Kernel " + kernel + " could not be made the boot loader's default: " + done.error());
  }
}

}  // namespace cmd
