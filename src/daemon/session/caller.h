#pragma once
// Who sent a request, settled once at the handshake and handed to every handler: the socket's
// role, the principal, whether the caller came over a remote link, the ports a confined
// connection may use, and the daemon version it was welcomed with.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/session/role.h"

namespace zarv_daemon::session {

struct Caller {
  Role role = Role::Human;
  std::string principal;
  // An agent named "…@ssh", or a person whose client label names a user at a host.
  bool remote = false;
  // The ports a confined connection may use; nothing means every port.
  std::optional<std::vector<std::string>> ports;
  std::string version;

  bool agent() const { return role == Role::Agent; }
};

// The caller of a connection whose hello was accepted (`pid` as the peer credentials gave it).
Caller caller_for(Role role, std::string_view client, std::optional<int> pid);

}  // namespace zarv_daemon::session
