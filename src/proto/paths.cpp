#include "proto/paths.h"

namespace zarv_proto {

std::filesystem::path join_path(const std::filesystem::path& a, std::string_view b) {
  const std::string& s = a.native();
  if (s.empty()) return std::filesystem::path(std::string(b));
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
  p.home = std::move(dir);
  return p;
}

Paths Paths::from_env(const zarv_base::EnvGetter& env) {
  if (auto zh = env("ZARV_HOME")) return under(std::filesystem::path(*zh));
  std::filesystem::path h(env("HOME").value_or("/"));
  Paths p = under(join_path(h, "Library/Application Support/Zarv"));
  p.config = join_path(h, ".config/zarv/config.toml");
  p.logs = join_path(h, "Library/Logs/Zarv");
  return p;
}

}  // namespace zarv_proto
