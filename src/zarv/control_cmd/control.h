#pragma once
// The commands with which a person decides who may write to a port: `zarv mode`, `freeze`,
// `thaw` and `who`, and the connection and exchange they share with `approvals` and `yield`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/reply.h"
#include "proto/request.h"
#include "zarv/client/conn.h"
#include "zarv/client/target.h"

namespace zarv::control_cmd {

template <class T>
using Task = boost::asio::awaitable<zarv_base::Result<T>>;

// The request of `zarv mode PORT MODE [AGENT] --for MINUTES`, or why there is none. The words
// are matched exactly; AGENT and MINUTES count only for "delegate".
zarv_base::Result<zarv_proto::Request> mode_request(const std::string& port, std::string_view mode,
                                                    const std::optional<std::string>& agent, uint32_t minutes);

// A reply whose only good form is `ok`: nothing, the daemon's message, or "unexpected reply: {}".
zarv_base::Status ok_reply(const zarv_proto::Reply& reply);
zarv_base::Error unexpected_reply(const zarv_proto::Reply& reply);

// What `zarv who` prints for a reply (always ending in a newline), and its exit status.
std::string who_text(const zarv_proto::Reply& reply);
uint8_t who_status(const zarv_proto::Reply& reply);

// A person's connection under the label "control". It starts no daemon: a command that changes
// who may write means the daemon that runs now.
Task<client::Conn> human(const client::Target& target);
// Sends one request and takes its reply with ok_reply.
boost::asio::awaitable<zarv_base::Status> ok(client::Conn& conn, const zarv_proto::Request& request);

Task<uint8_t> mode(client::Target target, std::string port, std::string word, std::optional<std::string> agent,
                   uint32_t minutes);
// `zarv freeze` (true) and `zarv thaw` (false).
Task<uint8_t> freeze(client::Target target, bool on);
Task<uint8_t> who(client::Target target, std::string port);

}  // namespace zarv::control_cmd
