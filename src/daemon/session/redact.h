#pragma once
// Masking of configured secrets in replies to agents: every match of a port's `redact`
// expressions becomes "[redacted]". Replies to people are never masked.
#include <functional>
#include <vector>

#include "base/regex.h"
#include "daemon/core/port_lookup.h"
#include "daemon/session/caller.h"
#include "proto/reply.h"

namespace zarv_daemon::session {

// The expressions of one port (empty for an unknown or ad-hoc port), and of every port in
// name order (for a timeline).
struct RedactLists {
  std::function<std::vector<zarv_base::Regex>(std::string_view port)> port;
  std::function<std::vector<zarv_base::Regex>()> all;
};

zarv_proto::Reply redact_with(zarv_proto::Reply reply, const RedactLists& lists);
// The lists of the daemon's ports as they are configured now.
RedactLists redact_lists(const daemon::PortLookup& ports);
// The reply as the caller may see it: an agent's is masked, a person's is left as it is.
zarv_proto::Reply for_caller(const Caller& caller, zarv_proto::Reply reply, const RedactLists& lists);


}  // namespace zarv_daemon::session
