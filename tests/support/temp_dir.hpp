#pragma once
// TempDir: a fresh directory under the system temporary directory, removed with all its
// contents when the object is destroyed.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnvale::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// read_file / write_file: whole-file helpers for fixtures (write_file uses `mode`).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content,
                unsigned mode = 0644);

// write_all: writes `content` to `fd` until done or a write fails (a closed pipe).
void write_all(int fd, std::string_view content);

// file_mode: the permission bits of `path` (not following links).
unsigned file_mode(const std::filesystem::path& path);

// list_dir: the sorted names in `dir`.
std::string list_dir(const std::filesystem::path& dir);

}  // namespace tarnvale::testing
