#pragma once
// Where a command connects, and who it is: plain data that every command receives.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/paths.h"

namespace zarv::client {

// The local daemon of `paths`, or, with a host, the daemon of that machine reached over ssh
// (an ssh destination or a name from remotes.toml, as typed).
struct Target {
  zarv_proto::Paths paths;
  std::optional<std::string> host;
};

// The human role uses the human socket and may start the daemon; the agent role uses the
// agent socket and never starts anything.
enum class Role { Human, Agent };

inline std::string_view role_name(Role r) { return r == Role::Human ? "human" : "agent"; }

// "HOST:PORT" splits at the first ":" unless that is the first character or the text is a
// device path (begins with "/").
struct HostAndPort {
  std::optional<std::string> host;
  std::string port;
};
inline HostAndPort split_host(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.front() == '/') return {std::nullopt, std::string(text)};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace zarv::client
