// The boot loader's fallback around a reboot into a newer kernel: GRUB 2
// boots the new kernel once (its environment block's next_entry) while the
// running kernel stays the saved default, so that a new kernel that does
// not come up costs one reset; once the host has come back on the new
// kernel and its post-reboot stage passed, the new kernel becomes the
// default. The program never changes /etc/default/grub: where the default
// is not saved, no fallback is possible.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cmd {

// Where a host's GRUB keeps its files, and which tools it has.
struct BootLoader {
  enum class Family { kDebian, kRedHat, kSuse };
  Family family = Family::kDebian;
  std::string grubenv;       // /boot/grub/grubenv (Debian, Ubuntu), /boot/grub2/grubenv
  std::string grub_cfg;      // /boot/grub/grub.cfg, /boot/grub2/grub.cfg
  std::string entries;       // /boot/loader/entries: the BLS entries (RHEL 8, 9)
  std::string default_grub;  // /etc/default/grub, with /etc/default/grub.d/*.cfg after it
};

// The boot loader of `distribution` (the ID of /etc/os-release) under
// `root` ("" for the host itself); none for an unknown distribution.
std::optional<BootLoader> BootLoaderOf(const std::string& distribution, const std::string& root);

// The value GRUB_DEFAULT has for grub-mkconfig: the last assignment in
// `default_grub`, then in the .cfg files of `default_grub`.d in name order,
// quotes removed; empty when none sets it (GRUB then boots entry 0).
std::string GrubDefault(const std::string& default_grub);

// One menu entry of grub.cfg: its path of titles and of ids from the top
// (submenus first, ">" between them, as GRUB's default and saved_entry
// name an entry) and the image its linux line loads.
struct GrubEntry {
  std::string title_path;
  std::string id_path;  // empty when an entry on the way has no id
  std::string image;    // the first word after linux, linux16 or linuxefi
};

// The menu entries of a grub.cfg text, in their order.
std::vector<GrubEntry> ParseGrubCfg(const std::string& text);

// The entry of `entries` that boots kernel `version` (its image
// /vmlinuz-VERSION or /boot/vmlinuz-VERSION): the first whose title names
// the version (the version's own entry, not the one that always boots the
// newest kernel), else the first. None when no entry loads it.
std::optional<GrubEntry> FindGrubEntry(const std::vector<GrubEntry>& entries, const std::string& version);

// The id of the BLS entry in `entries_dir` whose linux line loads kernel
// `version`: its file name without ".conf". None when there is none.
std::optional<std::string> FindBlsEntry(const std::string& entries_dir, const std::string& version);

// The title that `grubby --info` output gives (quoted or not); empty when none.
std::string GrubbyTitle(const std::string& info);

// Before a reboot from kernel `running` into the newer `kernel`, right
// before the reboot line: makes `kernel` the one-shot next entry and keeps
// `running` the saved default, and logs "Booting kernel NEW once; KERNEL
// stays the default until NEW has come back"; or logs "No fallback kernel
// for this reboot: REASON" and changes nothing that the reboot depends on.
// True when the fallback is in place. Never vetoes the reboot.
bool SetBootFallback(const std::optional<BootLoader>& loader, const std::string& running,
                     const std::string& kernel);

// The host came back on `kernel` after a reboot with a fallback, and its
// post-reboot stage passed: makes `kernel` the saved default and logs
// "Kernel NEW is now the boot loader's default", or logs why it could not.
void MakeBootDefault(const std::optional<BootLoader>& loader, const std::string& kernel);

}  // namespace cmd
