#pragma once
// Which daemon socket a connection came from.
#include <string_view>

namespace zarv_daemon {

enum class Role { Human, Agent };

inline std::string_view role_name(Role r) { return r == Role::Human ? "Human" : "Agent"; }

}  // namespace zarv_daemon
