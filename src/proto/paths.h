#pragma once
// Where the daemon's state lives, computed once from the environment.
#include <filesystem>

#include "base/env.h"

namespace zarv_proto {

struct Paths {
  std::filesystem::path home;
  std::filesystem::path human_socket;
  std::filesystem::path agent_socket;
  std::filesystem::path lock;
  std::filesystem::path config;
  std::filesystem::path ports;
  std::filesystem::path logs;

  // Everything inside the given directory (which may be empty: paths are then relative).
  static Paths under(std::filesystem::path dir);
  // ZARV_HOME when set (any value, the empty one included), else the per-user defaults of
  // default_state_dir and default_config_file.
  static Paths from_env(const zarv_base::EnvGetter& env = zarv_base::process_env_getter());

  bool operator==(const Paths&) const = default;
};

// The state directory when ZARV_HOME is not set: $XDG_STATE_HOME/zarv, else
// $HOME/.local/state/zarv (HOME "/" when unset). An empty or relative XDG value is ignored, as
// the XDG base directory rules say.
std::filesystem::path default_state_dir(const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
// $XDG_CONFIG_HOME/zarv/config.toml, else $HOME/.config/zarv/config.toml (same rules).
std::filesystem::path default_config_file(const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
// The directory of the user's systemd units: $XDG_CONFIG_HOME/systemd/user, else
// $HOME/.config/systemd/user.
std::filesystem::path user_unit_dir(const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
// Whether `home` is the default state directory: false whenever ZARV_HOME is set (even to the
// default place), else the same path as default_state_dir by components.
bool default_home(const std::filesystem::path& home,
                  const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
// Path equality by components, so that "a//b/" equals "a/b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The web console's socket for Tailscale's proxy: run/web/web.sock in the state directory.
std::filesystem::path web_socket(const Paths& paths);

// A plain join: a "/" between the parts unless the first ends with one; an empty first part
// gives the second alone.
std::filesystem::path join_path(const std::filesystem::path& a, std::string_view b);

}  // namespace zarv_proto
