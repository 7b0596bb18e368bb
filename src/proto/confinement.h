#pragma once
// What a caller that reaches the daemon through one of its front ends (the web console's relay,
// the ssh bridge, an MCP server) may send and see, derived from the request table: a read-only
// caller is held to its front end's column, a caller limited to some ports to the table's port
// and ticket scoping. One value per connection; `admit` each request on the way in, `trim`
// each reply on the way out. Copies share the connection's state (the tickets shown, the
// attachment), which is locked: a front end may check on one thread and filter on another.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/reply.h"
#include "proto/request.h"
#include "proto/request_traits.h"

namespace zarv_proto::access {

enum class FrontEnd { Web, Bridge, Mcp };

// A person who may act, a person who may only look, an agent.
enum class Role { Person, Viewer, Agent };

// The answers each front end gives in its own words.
struct FrontEndRules {
  ReadOnly column;                      // the table's read-only column
  std::string_view read_only_refusal;   // a read-only caller sends another kind
  std::string_view ticket_refusal;      // a confined caller names a ticket it was not shown
  bool foreign_txn_as_error = false;    // a transaction outside the ports arrives as NOT_AVAILABLE
  bool end_when_tickets_overflow = false;  // more tickets than it can remember end the connection
  // A port outside the caller's ports is refused naming them: "{}" followed by the ports joined
  // by ", " ("this server is limited to ports: a, b"); empty: the shared refusal.
  std::string_view outside_refusal = {};
};
const FrontEndRules& rules_of(FrontEnd front);

inline constexpr std::string_view WEB_VIEW_ONLY = "view only";
inline constexpr std::string_view KEY_VIEW_ONLY = "This connection is view-only.";
inline constexpr std::string_view MCP_READ_ONLY = "this MCP server was started read-only (--readonly)";
inline constexpr std::string_view MCP_OUTSIDE = "this server is limited to ports: ";
inline constexpr std::string_view OTHER_PORTS = "this sign-in is limited to other ports";
inline constexpr std::string_view NOT_AVAILABLE = "This operation is not available to this connection.";

// At most this many tickets shown to one connection are remembered.
inline constexpr size_t SHOWN_TICKETS_LIMIT = 4096;

class Confinement {
 public:
  // `read_only` holds a person or an agent to the front end's read-only column; a viewer always is.
  Confinement(FrontEnd front, Role role, bool read_only, std::optional<std::vector<std::string>> ports);

  FrontEnd front() const { return front_; }
  Role role() const { return role_; }
  bool read_only() const { return read_only_; }
  // Absent: every port.
  const std::optional<std::vector<std::string>>& ports() const { return ports_; }
  bool confined() const { return ports_.has_value(); }

  // The request to forward (port names rewritten, a viewer's attach made read-only), or the
  // refusal text.
  std::expected<Request, std::string> admit(Request request) const;

  // The reply as this caller may see it, or nothing. Remembers the tickets it lets through and
  // whether the caller is attached to one of its ports.
  std::optional<Reply> trim(Reply reply) const;

  // Whether the last attach reply named a port of this caller and no detach was admitted
  // since: console output and keystrokes pass only then.
  bool attached() const;
  // True once more tickets were shown than can be remembered, where that ends the connection.
  bool overflowed() const;

 private:
  struct Shared;
  FrontEnd front_;
  Role role_;
  bool read_only_;
  std::optional<std::vector<std::string>> ports_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarv_proto::access
