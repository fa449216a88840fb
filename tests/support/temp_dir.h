// TempDir: a scratch directory under /tmp that lives as long as the object;
// whatever a test leaves in it (files, directories, links) is removed with it.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testsupport {

// Removes `path` and everything below it, without following links; entries
// that cannot be removed do not stop the rest from going.
inline void RemoveTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) { return ::remove(entry), 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Writes `text` byte for byte to `path`, replacing what was there; throws
// when it cannot.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

class TempDir {
 public:
  // The directory is <parent>/ksu-<tag>-XXXXXX.
  explicit TempDir(const std::string& tag, const std::string& parent = "/tmp") {
    std::string pattern = parent + "/ksu-" + tag + "-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
    path_ = pattern;
    owner_ = ::getpid();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // A forked child that unwinds must not take the parent's directory away.
    if (::getpid() == owner_) RemoveTree(path_);
  }

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` byte for byte to `name` and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string file = *this / name;
    WriteFile(file, text);
    return file;
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

}  // namespace testsupport
