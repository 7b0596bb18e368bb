#pragma once
// Files, temporary folders and Python's tomllib for the editor's tests.
#include <filesystem>
#include <string>
#include <vector>

namespace toml_edit_test {

std::filesystem::path data_dir();  // tests/daemon/toml_edit
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// The files of a folder whose names end in `suffix`, sorted.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, const std::string& suffix);

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Loads every file with Python's tomllib; returns one line per file it refused (empty
// when all load). A missing python3 shows as a failure.
std::string tomllib_refusals(const std::vector<std::filesystem::path>& files);

}  // namespace toml_edit_test
