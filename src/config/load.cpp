// Reading config.toml from disk.
#include "config/config.h"
#include "store/files.h"

namespace zarv_daemon::config {

zarv_base::Result<Config> Config::load(const std::string& path) {
  // read_text opens without following a final symbolic link and accepts regular files only:
  // a linked or odd file is an error, never a silent fallback to the defaults.
  auto text = zarv_store::read_text(path, MAX_CONFIG_BYTES);
  if (!text) {
    if (text.error().kind() == zarv_base::ErrorKind::NotFound) return Config{};
    return std::unexpected(std::move(text.error()).add_context("reading the configuration file " + path));
  }
  auto config = parse(*text);
  if (!config) return zarv_base::fail(zarv_base::ErrorKind::Other, path + ": " + config.error());
  return std::move(*config);
}

}  // namespace zarv_daemon::config
