/*
 * Builds the program's file locations by joining strings, starting from a root directory or from
 * the environment reader passed in. xdg_dir picks a base directory, the default functions add the
 * program's own part to it, and from_env hands the result to under, which lays out the sockets,
 * lock, config and data directories. Paths are only computed here, not created or resolved.
 */
#include "proto/paths.h"

#include <string>
#include <vector>

namespace zarv_proto {

// Unlike the path class's own / operator, an absolute second part does not replace the first: "/a"
// joined with "/b" gives "/a//b".
std::filesystem::path join_path(const std::filesystem::path& a, std::string_view b) {
  const std::string& s = a.native();
  if (s.empty()) return std::filesystem::path(std::string(b));
  // back() needs a non-empty string, so the empty case has to be handled before this.
  if (s.back() == '/') return std::filesystem::path(s + std::string(b));
  return std::filesystem::path(s + "/" + std::string(b));
}

Paths Paths::under(std::filesystem::path dir) {
  Paths p;
  p.human_socket = join_path(dir, "run/human/human.sock");
  p.agent_socket = join_path(dir, "run/agent/agent.sock");
  p.lock = join_path(dir, "daemon.lock");
  p.config = join_path(dir, "config.toml");
  p.ports = join_path(dir, "ports");
  p.logs = join_path(dir, "logs");
  // Moved last, because the joins above still read dir.
  p.home = std::move(dir);
  return p;
}

namespace {

// An XDG base directory variable, or the given place under HOME when it is unset, empty or
// relative.
std::filesystem::path xdg_dir(const zarv_base::EnvGetter& env, std::string_view var, std::string_view under_home) {
  if (auto v = env(var); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
  // An unset HOME counts as "/", which already ends in a slash, so the state base becomes
  // "/.local/state".
  return join_path(std::filesystem::path(env("HOME").value_or("/")), under_home);
}

}  // namespace

std::filesystem::path default_state_dir(const zarv_base::EnvGetter& env) {
  return join_path(xdg_dir(env, "XDG_STATE_HOME", ".local/state"), "zarv");
}

std::filesystem::path default_config_file(const zarv_base::EnvGetter& env) {
  return join_path(xdg_dir(env, "XDG_CONFIG_HOME", ".config"), "zarv/config.toml");
}

std::filesystem::path user_unit_dir(const zarv_base::EnvGetter& env) {
  return join_path(xdg_dir(env, "XDG_CONFIG_HOME", ".config"), "systemd/user");
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    // Iterating a path yields an empty last element for a trailing slash; dropping it makes "a/b/"
    // equal to "a/b". Links and ".." are compared as written.
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c.string());
    return out;
  };
  return parts(a) == parts(b);
}

bool default_home(const std::filesystem::path& home, const zarv_base::EnvGetter& env) {
  if (env("ZARV_HOME")) return false;
  return same_path(home, default_state_dir(env));
}

Paths Paths::from_env(const zarv_base::EnvGetter& env) {
  if (auto zh = env("ZARV_HOME")) return under(std::filesystem::path(*zh));
  Paths p = under(default_state_dir(env));
  // under placed the config file inside the state directory; the per-user default belongs in the
  // config tree, so it is replaced afterwards.
  p.config = default_config_file(env);
  return p;
}

std::filesystem::path web_socket(const Paths& paths) {
  return join_path(join_path(paths.home, "run/web"), "web.sock");
}

}  // namespace zarv_proto
