#pragma once
// The MCP handler: each tool call becomes one daemon request, behind the local rules (the
// send rule, read-only, the port scope, defaults and clamps) and rendered as one text.
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/link.h"
#include "mcp/progress.h"
#include "proto/confinement.h"
#include "proto/json.h"
#include "rt/semaphore.h"

namespace zarv_mcp {

inline constexpr std::string_view READ_ONLY = zarv_proto::access::MCP_READ_ONLY;
inline constexpr std::string_view SEND_RULE = "give exactly one of line, raw, or ctrl (a single character)";
inline constexpr std::string_view OUT_OF_SCOPE = "this result is outside this server's port scope";

// A tool call's result: one text, and whether it is an error.
struct ToolResult {
  std::string text;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

// A JSON-RPC error instead of a result.
struct ProtocolError {
  int code = 0;
  std::string message;
  bool operator==(const ProtocolError&) const = default;
};

using CallOutcome = std::expected<ToolResult, ProtocolError>;

// What a call gets from its request besides the arguments.
struct CallContext {
  std::optional<zarv_proto::json::Value> progress_token;
  Notifier notify;  // sends notifications/progress params to the client
};

struct ZarvOptions {
  std::optional<std::vector<std::string>> port_scope;  // absent: every port
  bool read_only = false;
  // Daemon exchanges in flight at once for this handler, for each kind of request: the long
  // ones (exec, send, reset, wait, the floor, a secret, a ticket's status: they may wait for
  // the device, a person or a pattern) and the quick ones apart, so that a quick one never
  // waits behind long ones. Later ones of a kind queue in order. Each holds an agent-socket
  // session, and the daemon has a limited number for all agents.
  size_t max_in_flight = 32;
  Ticker ticker = every_five_seconds();
};

class Zarv {
 public:
  Zarv(Requester requester, ZarvOptions options);

  // tools/call. An unknown name is the protocol error -32602 "tool not found"; arguments that
  // do not read are an error result "failed to deserialize parameters: ...".
  boost::asio::awaitable<CallOutcome> call_tool(std::string name, std::optional<zarv_proto::json::Value> arguments,
                                                CallContext ctx) const;

  // Whether the port is within the server's scope (every port without one).
  bool in_scope(const std::string& port) const;

  const ZarvOptions& options() const { return options_; }

  // Tool calls whose daemon request got no reply: the daemon was not reached, or the link to
  // it broke. Each was answered with the error, but did not get through.
  size_t unreplied() const { return unreplied_->load(); }

 private:
  boost::asio::awaitable<Answer> exchange(zarv_proto::Request request) const;
  // Through the confinement (read-only and the port scope, in this front end's words), then
  // `forward`.
  boost::asio::awaitable<ToolResult> call(zarv_proto::Request request) const;
  // Sends an admitted request and renders the reply the confinement lets through.
  boost::asio::awaitable<ToolResult> forward(zarv_proto::Request admitted) const;
  boost::asio::awaitable<ToolResult> ports() const;

  Requester requester_;
  ZarvOptions options_;
  std::shared_ptr<zarv_rt::Semaphore> in_flight_[2];  // quick requests', long ones'
  std::shared_ptr<std::atomic<size_t>> unreplied_ = std::make_shared<std::atomic<size_t>>(0);
  zarv_proto::access::Confinement confinement_;
};

}  // namespace zarv_mcp
