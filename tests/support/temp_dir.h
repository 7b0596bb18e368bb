#pragma once
// Shared helpers of the C++ tests: a fresh temporary folder removed with its contents, and
// whole-file reads and writes that throw on failure.
#include <filesystem>
#include <string>
#include <string_view>

namespace zarv_test {

// A fresh folder in `parent` (the system's temporary folder by default) named `prefix`, "-"
// and six random characters, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zarv",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's bytes; throws when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zarv_test
