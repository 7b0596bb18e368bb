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
  // ZARV_HOME when set (any value, the empty one included), else the defaults under HOME
  // ("/" when HOME is unset).
  static Paths from_env(const zarv_base::EnvGetter& env = zarv_base::process_env_getter());

  bool operator==(const Paths&) const = default;
};

// A plain join: a "/" between the parts unless the first ends with one; an empty first part
// gives the second alone.
std::filesystem::path join_path(const std::filesystem::path& a, std::string_view b);

}  // namespace zarv_proto
