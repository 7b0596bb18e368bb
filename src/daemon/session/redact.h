#pragma once
// Masking of configured secrets in replies to agents: every match of a port's `redact`
// expressions becomes "[redacted]". Replies to people are never masked.
#include <functional>
#include <vector>

#include "base/regex.h"
#include "daemon/daemon/daemon.h"
#include "proto/reply.h"

namespace zarv_daemon::session {

// The expressions of one port (empty for an unknown or ad-hoc port), and of every port in
// name order (for a timeline).
struct RedactLists {
  std::function<std::vector<zarv_base::Regex>(std::string_view port)> port;
  std::function<std::vector<zarv_base::Regex>()> all;
};

zarv_proto::Reply redact_with(zarv_proto::Reply reply, const RedactLists& lists);
zarv_proto::Reply redact(zarv_proto::Reply reply, const daemon::Daemon& daemon);

// Applies the expressions one after another to a text.
void mask(std::string& text, const std::vector<zarv_base::Regex>& exprs);

}  // namespace zarv_daemon::session
