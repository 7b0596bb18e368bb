#pragma once
// The session's pure rules of the handshake: agent names, principals, refusals of a hello.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/session/role.h"

namespace zarv_daemon::session {

inline constexpr uint32_t PROTOCOL = 1;
inline constexpr std::string_view VERSION = "1.1.2";
inline constexpr size_t MAX_AGENT_NAME = 256;

// 1 to 256 bytes of printable ASCII (U+0020–U+007E, zarv_base::all_plain): no control
// character, and nothing an approval would have to mark.
bool valid_agent_name(std::string_view name);
// An agent whose name ends in "@ssh" came in over a remote link.
bool is_remote_agent(std::string_view name);

// Who a connection is: on the agent socket "NAME#PID"; on the human socket the hello's
// client label when it contains "@", else "human".
std::string principal_for(Role role, std::string_view client, std::optional<int> pid);

// The refusal of a hello, or nothing when the connection may go on. `pid` is the peer's
// process id when the platform reported one.
std::optional<std::string> hello_refusal(Role role, uint32_t proto, std::string_view client, std::optional<int> pid);

}  // namespace zarv_daemon::session
