#pragma once
// The transport-neutral MCP core: JSON-RPC 2.0 messages in, answers out through one sink.
// Each request runs as its own task; notifications/cancelled drops a task, and no answer is
// ever sent for a dropped request. Transports feed it whole lines and give it a sink.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/tools.h"
#include "proto/json.h"
#include "rt/task.h"

namespace zarv_mcp {

// The protocol revisions this server speaks, oldest first; the last is offered to a client
// that asks for one not in the list.
inline constexpr std::string_view REVISIONS[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                 "2026-07-28"};

// "the MCP client is initialized" is logged at most once a window (see Repeats).
inline constexpr std::chrono::seconds INITIALIZED_LOG_WINDOW{60};

// The revision to answer for the client's request ("" when it named none).
std::string_view negotiate(std::string_view requested);

// Takes one JSON-RPC message (compact JSON, no line feed); false when the client is gone.
using Sink = std::function<bool(std::string message)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // At most `max_running` tool calls of each kind run at once, the long ones (those that may
  // wait for a device, a person or a pattern: the tools with progress) and the quick ones
  // apart, so that a quick call never waits behind long ones; the next ones of a kind wait
  // their turn in the order they came, cancellable while they wait.
  Server(boost::asio::any_io_executor ex, std::shared_ptr<const Zarv> handler, Sink sink,
         size_t max_running = std::numeric_limits<size_t>::max());
  ~Server();

  // Called once when a message needs nothing more: at once for most, when its answer is sent
  // (or it is dropped) for a tool call.
  using Over = std::function<void()>;
  // One message as received (one line of the stdio transport).
  void receive(std::string_view text, Over over = {});
  // A message too long to take: answered as a parse error.
  void refuse_too_long(size_t limit);
  // Drops every request in flight or waiting; none of them answers.
  void drop_all();
  size_t in_flight() const { return tasks_.size(); }
  size_t waiting() const { return waiting_[0].size() + waiting_[1].size(); }

 private:
  struct InFlight;
  // Every call in flight once, so that one ending leaves in constant time however many run.
  using Calls = std::list<std::shared_ptr<InFlight>>;
  struct InFlight {
    zarv_proto::json::Value id;
    zarv_rt::TaskHandle task;
    bool dropped = false;
    bool finished = false;
    std::shared_ptr<bool> open;  // progress may still be sent
    Calls::iterator at;          // its place in tasks_
    Over over;
    bool long_call = false;
  };
  // A tool call read while `max_running` run.
  struct Waiting {
    zarv_proto::json::Value id;
    zarv_proto::json::Value params;
    Over over;
  };

  void handle_request(zarv_proto::json::Value id, std::string method, zarv_proto::json::Value params, Over& over);
  void handle_notification(std::string_view method, const zarv_proto::json::Value& params);
  void start_call(zarv_proto::json::Value id, const zarv_proto::json::Value& params, Over over);
  // Starts waiting calls while there is room.
  void start_waiting();
  // The lane of a tools/call: 1 for the long tools, 0 for the quick ones.
  static size_t lane_of(const zarv_proto::json::Value& params);
  void send_result(const zarv_proto::json::Value& id, const zarv_proto::json::Value& result);
  void send_error(const zarv_proto::json::Value& id, int code, std::string_view message);
  bool send(const zarv_proto::json::Value& message);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Zarv> handler_;
  Sink sink_;
  std::string revision_;  // negotiated at initialize
  size_t max_running_;
  Calls tasks_;
  size_t running_[2] = {0, 0};  // by lane
  std::deque<Waiting> waiting_[2];
};

}  // namespace zarv_mcp
