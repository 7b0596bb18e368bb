#pragma once
// Who holds a delegated port. A person delegates to the agent text they type: usually the
// name they see ("claude"), sometimes a full principal ("claude#1234"). An agent's principal
// is always "NAME#PID", so comparing the two byte for byte would lock every agent out of a
// port delegated by name, the named one too. Every check of a mode against a principal goes
// through here.
#include <string_view>

#include "proto/control.h"

namespace zarv_daemon::actor {

// True when a delegation to `agent` belongs to `principal`: the same text, or `agent`
// followed by "#" and a decimal process id.
bool delegation_names(std::string_view agent, std::string_view principal);

// True when `mode` is delegated and the delegation belongs to `principal`.
bool holds_floor(const zarv_proto::control::Mode& mode, std::string_view principal);

}  // namespace zarv_daemon::actor
