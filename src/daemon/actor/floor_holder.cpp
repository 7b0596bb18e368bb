/*
 * Decides by text alone whether a port's delegated mode covers a principal; in every other mode
 * nobody holds the floor.
 */
#include "daemon/actor/floor_holder.h"

#include <algorithm>

namespace zarv_daemon::actor {

bool delegation_names(std::string_view agent, std::string_view principal) {
  if (principal == agent) return true;
  if (agent.empty() || !principal.starts_with(agent)) return false;
  std::string_view rest = principal.substr(agent.size());
  // At least one digit must follow the '#': for the agent "claude", both "claude#" and
  // "claude-2#7" fail.
  if (rest.size() < 2 || rest.front() != '#') return false;
  rest.remove_prefix(1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool holds_floor(const zarv_proto::control::Mode& mode, std::string_view principal) {
  const auto* d = std::get_if<zarv_proto::control::Mode::Delegated>(&mode.value);
  return d && delegation_names(d->agent, principal);
}

}  // namespace zarv_daemon::actor
