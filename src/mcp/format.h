#pragma once
// The compact, escape-free text an agent reads for each daemon reply: MCP tool results and the
// command line's agent commands print the same text. Pure: no state, never fails.
#include <span>
#include <string>
#include <string_view>

#include "proto/control.h"
#include "proto/port.h"
#include "proto/reply.h"

namespace zarv_mcp::format {

inline constexpr std::string_view NO_PORTS =
    "No ports. The human names devices with `zarv config add NAME --from NODE` (or attaches to one with `zarv "
    "attach NODE`).";

std::string reply(const zarv_proto::Reply& r);
std::string txn(const zarv_proto::control::TxnResult& t);
std::string ports(std::span<const zarv_proto::PortInfo> list);
// The outcome label of a transaction status ("done", "timed out (it may still be running)", ...).
std::string_view status_label(zarv_proto::control::TxnStatus s);
// The one-line diagnostic form of a reply that has no text of its own ("Welcome { ... }").
std::string dump(const zarv_proto::Reply& r);

}  // namespace zarv_mcp::format
