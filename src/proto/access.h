#pragma once
// Confinement of a connection to a list of ports (a remote user whose key or token was granted
// some ports). Requests are admitted (their port names rewritten behind the "@zarv:" prefix),
// or refused; replies are passed, trimmed, reworded or dropped.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/reply.h"
#include "proto/request.h"

namespace zarv_proto::access {

inline constexpr std::string_view PREFIX = "@zarv:";
inline constexpr std::string_view LIMITED = "This connection is limited to its assigned ports.";
inline constexpr std::string_view NO_PORTS = "This connection has no assigned ports.";
inline constexpr std::string_view WITHHELD = "The request could not be completed for this connection.";

// Checks one port name against the allowed list (byte for byte, after dropping a leading
// "@zarv:"). In scope: the name becomes "@zarv:" + bare name (with_prefix) or the bare name.
// Out of scope: LIMITED, and the name is left unchanged.
std::expected<void, std::string> scoped_port(std::string& name, std::span<const std::string> allowed, bool with_prefix);

// The request to forward (port names rewritten), or the refusal text.
std::expected<Request, std::string> check_request(Request request, std::span<const std::string> allowed);

// The reply to deliver (possibly trimmed or reworded), or nothing when it must not be delivered.
std::optional<Reply> filter_reply(Reply reply, std::span<const std::string> allowed);

}  // namespace zarv_proto::access
