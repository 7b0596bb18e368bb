#pragma once
// What a caller from another machine may do through `zarv bridge`: its principal, the requests
// its role and its ports admit, and the daemon's answers trimmed to those ports.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Approval tickets shown to this caller, shared by the request check and the frame filter.
struct Tickets {
  static constexpr size_t LIMIT = 4096;
  std::mutex mutex;
  std::set<uint64_t> ids;

  bool contains(uint64_t id);
  void replace(std::set<uint64_t> now);
  void add(uint64_t id);  // only while fewer than LIMIT are held
  bool take(uint64_t id);
};

inline constexpr std::string_view VIEW_ONLY = "This connection is view-only.";
inline constexpr std::string_view KEY_VIEW_ONLY = "this key is view-only";
inline constexpr std::string_view NOT_AVAILABLE = "This operation is not available to this connection.";

// Whether a viewer may send a request of this kind.
bool viewer_may(const zarv_proto::Request& request);

struct Policy {
  std::string host;
  std::optional<std::string> name;
  Role role = Role::Human;
  std::optional<std::vector<std::string>> ports;  // none: every port
  std::shared_ptr<Tickets> tickets = std::make_shared<Tickets>();

  // The principal presented for a client label: "{}@{}", "{}@{} (viewer)" or "{}@{}@ssh".
  std::string principal(std::string_view label) const;
  // The request to forward (possibly rewritten), or the refusal text.
  std::expected<zarv_proto::Request, std::string> check(zarv_proto::Request request) const;
};

// A daemon frame as a port-limited caller may see it, or nothing. Without ports every frame
// passes unchanged, and so do data frames.
std::optional<zarv_proto::Frame> filter_daemon_frame(zarv_proto::Frame frame,
                                                     const std::optional<std::vector<std::string>>& ports,
                                                     Tickets& tickets);

}  // namespace zarv::bridge
