#include "daemon/session/rules.h"

#include "base/utf8.h"
#include "daemon/session/caller.h"

namespace zarv_daemon::session {

bool valid_agent_name(std::string_view name) {
  // A name shows in "NAME#PID" on every approval, where only printable ASCII shows as
  // itself: a name that would need marks could pass for another one, or move the "#PID".
  return !name.empty() && name.size() <= MAX_AGENT_NAME && zarv_base::all_plain(name);
}

bool is_remote_agent(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == "@ssh"; }

std::string principal_for(Role role, std::string_view client, std::optional<int> pid) {
  if (role == Role::Agent) return std::string(client) + "#" + std::to_string(pid.value_or(0));
  if (client.find('@') != std::string_view::npos) return std::string(client);
  return "human";
}

Caller caller_for(Role role, std::string_view client, std::optional<int> pid) {
  Caller c;
  c.role = role;
  c.principal = principal_for(role, client, pid);
  c.remote = role == Role::Agent ? is_remote_agent(client) : c.principal.find('@') != std::string::npos;
  c.version = std::string(VERSION);
  return c;
}

std::optional<std::string> hello_refusal(Role role, uint32_t proto, std::string_view client, std::optional<int> pid) {
  if (proto != PROTOCOL)
    return "protocol " + std::to_string(proto) + " not supported (daemon speaks " + std::to_string(PROTOCOL) +
           "); restart the daemon";
  if (role == Role::Agent) {
    if (!valid_agent_name(client)) return std::string("invalid agent name");
    if (!pid || *pid <= 0) return std::string("agent peer identity is unavailable");
  }
  return std::nullopt;
}

}  // namespace zarv_daemon::session
