#pragma once
// The command line's agent commands (`zarv tail`, `exec`, ...): one request each over one new
// connection, the reply printed as the text MCP tools give agents (or as JSON), and the exit
// status telling the outcome. Also the name and role under which the command line speaks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/error.h"
#include "mcp/link.h"
#include "proto/reply.h"
#include "proto/request.h"
#include "zarv/client/conn.h"
#include "zarv/client/target.h"

namespace zarv::agent_cmd {

// $ZARV_AGENT when set (even empty), else "cli".
std::string agent_name(const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
// Agent when standard input is not a terminal or $ZARV_AGENT is set; else the person.
client::Role cli_role(bool stdin_is_terminal, const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
client::Role cli_role();

// The whole text of a file, or of standard input for "-" (notes for a port's skill).
zarv_base::Result<std::string> read_notes(const std::string& path);

// "30" and "30s" are seconds, "2m" minutes, "250ms" milliseconds.
std::expected<uint64_t, std::string> timeout_ms(std::string_view text);

// What the exit statuses of `exec`, and of `send` and `reset`, mean (the end of their help).
inline constexpr const char* EXEC_EXIT_STATUSES =
    "Exit status:\n"
    "  0  done (with --exit-code, the command's own status)\n"
    "  1  not run, nothing was written: the port is busy, not open, at a login prompt, or\n"
    "     written to too fast, or the device went before any of it reached the board\n"
    "  2  an error\n"
    "  3  denied, nothing was written: by the policy, by the port's mode, or by a person\n"
    "  4  pending: no person has answered yet; the ticket stays open until the time printed\n"
    "     (`zarv approvals`, or Ctrl-T y / n in the console)\n"
    "  5  written whole; the output did not end before --timeout\n"
    "  6  written whole; a person interrupted it\n"
    "  7  cut: part of the line reached the board and was left unfinished at its prompt\n"
    "  8  written whole, and it may have run, but its end was not seen (the device went\n"
    "     away, the output outgrew its budget)";
inline constexpr const char* WRITE_EXIT_STATUSES =
    "Exit status:\n"
    "  0  done\n"
    "  1  not done, nothing was written: the port is busy, not open, or written to too\n"
    "     fast, or the device went before any of it reached the board\n"
    "  2  an error\n"
    "  3  denied, nothing was written: by the policy, by the port's mode, or by a person\n"
    "  4  pending: no person has answered yet; the ticket stays open until the time printed\n"
    "     (`zarv approvals`, or Ctrl-T y / n in the console)\n"
    "  5  it timed out\n"
    "  6  written whole; a person interrupted it\n"
    "  7  cut: part of it reached the board and the line was left unfinished\n"
    "  8  written whole, but its end was not seen (the device went away)";

// What a reply makes the command exit with.
uint8_t exit_status(const zarv_proto::Reply& reply);
// What a reply prints: the agent text ending in a line feed, or indented JSON and one line feed
// (an `error` reply as one JSON line, `{"error":…}`, as every failure under --json).
// `ticket` is the approval ticket the write was announced to wait on, when it was.
std::string printed(const zarv_proto::Reply& reply, bool json,
                    const std::optional<zarv_proto::control::Ticket>& ticket = std::nullopt);
// What standard error says as soon as a write waits on a ticket for a person's answer.
std::string waiting_notice(const zarv_proto::control::Ticket& ticket);

// Sends the request as an agent (label agent_name()) or as the person (label "cli"), prints
// the reply on standard output and answers the exit status. A write that waits for a person's
// answer says so on standard error at once, with its ticket.
boost::asio::awaitable<zarv_base::Result<uint8_t>> run(zarv_proto::Request request, client::Target target,
                                                       bool as_agent, bool json);

// The text a lost ssh connection leaves every later call with.
inline constexpr std::string_view LOST =
    "the SSH MCP session was lost; a previous request may have executed. Restart the MCP server to establish a new "
    "session. Pending tickets from the previous session cannot be resumed";

// A requester over one kept connection (to another machine's daemon, through ssh): calls are
// served one at a time; after the first failure the connection is gone for good.
zarv_mcp::Requester persistent_ssh_requester(client::Conn conn);

}  // namespace zarv::agent_cmd
