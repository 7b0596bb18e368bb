// Reading config.toml from disk.
#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "base/fmt.h"
#include "config/config.h"
#include "store/files.h"

namespace zarv_daemon::config {

namespace {

// What a file that is not a regular one is, when it is something else; none otherwise.
std::optional<std::string_view> odd_kind(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return std::nullopt;
}

}  // namespace

zarv_base::Result<Config> Config::load(const std::string& path) {
  // read_text opens without following a final symbolic link and accepts regular files only:
  // a linked or odd file is an error, never a silent fallback to the defaults.
  auto text = zarv_store::read_text(path, MAX_CONFIG_BYTES);
  if (!text) {
    if (text.error().kind() == zarv_base::ErrorKind::NotFound) return Config{};
    if (auto kind = odd_kind(path))
      return zarv_base::fail(zarv_base::ErrorKind::InvalidData,
                             fmt::format("the configuration file {} is {}; it must be a regular file", path, *kind));
    return std::unexpected(std::move(text.error()).add_context("reading the configuration file " + path));
  }
  auto config = parse(*text);
  if (!config) return zarv_base::fail(zarv_base::ErrorKind::Other, path + ": " + config.error());
  return std::move(*config);
}

}  // namespace zarv_daemon::config
