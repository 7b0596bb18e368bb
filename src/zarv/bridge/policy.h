#pragma once
// What a caller from another machine may do through `zarv bridge`: its principal, the requests
// its role and its ports admit, and the daemon's answers trimmed to those ports.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/confinement.h"
#include "proto/frame.h"
#include "proto/request.h"

namespace zarv::bridge {

enum class Role { Human, Viewer, Agent };

// "human" and "owner" give human; else "role must be human, viewer, or agent".
std::expected<Role, std::string> parse_role(std::string_view text);
// The role's text as grants name it: "human", "viewer", "agent".
std::string_view role_name(Role role);

// The caller's host: the first word of SSH_CLIENT, or "local" when it is unset, not valid
// UTF-8 or holds no word.
std::string host_from(const std::optional<std::string>& ssh_client);

inline constexpr std::string_view VIEW_ONLY = zarv_proto::access::KEY_VIEW_ONLY;
inline constexpr std::string_view NOT_AVAILABLE = zarv_proto::access::NOT_AVAILABLE;

struct Policy {
  Policy(std::string host, std::optional<std::string> name, Role role, std::optional<std::vector<std::string>> ports);

  std::string host;
  std::optional<std::string> name;
  Role role = Role::Human;
  // The role and the ports (none: every port) as the bridge confines them, with the tickets
  // shown so far; shared by the request check and the frame filter.
  zarv_proto::access::Confinement confinement;

  // The principal presented for a client label: "{}@{}", "{}@{} (viewer)" or "{}@{}@ssh".
  std::string principal(std::string_view label) const;
  // The request to forward (possibly rewritten), or the refusal text.
  std::expected<zarv_proto::Request, std::string> check(zarv_proto::Request request) const;
};

// A daemon frame as a port-limited caller may see it, or nothing: console output only while
// attached to one of its ports, replies trimmed. Without ports every frame passes unread.
std::optional<zarv_proto::Frame> filter_daemon_frame(zarv_proto::Frame frame,
                                                     const zarv_proto::access::Confinement& confinement);

}  // namespace zarv::bridge
