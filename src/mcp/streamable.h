#pragma once
// MCP over streamable HTTP, on plain request and response records (the HTTP server is the
// caller's). One service holds the MCP sessions of one credential: each session is one MCP
// core (`Server`) with its own handler. A POST carries one JSON-RPC message; a request is
// answered as JSON, or, when the call may send progress and the client accepts it, as an
// event stream that ends with the answer. This server sends nothing unprompted, so a GET for
// a standing event stream is refused with 405, as the transport allows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mcp/jsonrpc.h"
#include "mcp/tools.h"
#include "rt/mailbox.h"

namespace zarv_mcp {

inline constexpr size_t MAX_SESSIONS = 64;  // per service; the least recently used goes first
inline constexpr std::string_view SESSION_HEADER = "Mcp-Session-Id";

struct HttpRequest {
  std::string method;
  std::optional<std::string> session_id;
  bool accepts_event_stream = false;
  std::string body;
};

// The messages of one event-stream answer, each one JSON-RPC message; the stream ends when
// the receiver reports the end.
using EventStream = zarv_rt::Mailbox<std::string>::Receiver;

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<EventStream> events;  // set: an event stream instead of `body`
};

// A JSON-RPC error with no id as a whole answer: what the transport answers a POST it refuses.
HttpResponse rpc_error(unsigned status, int code, std::string_view message);

class StreamableService : public std::enable_shared_from_this<StreamableService> {
 public:
  using Factory = std::function<std::shared_ptr<const Zarv>()>;

  StreamableService(boost::asio::any_io_executor ex, Factory factory, size_t max_sessions = MAX_SESSIONS);
  ~StreamableService();

  boost::asio::awaitable<HttpResponse> handle(HttpRequest request);
  // Ends every session: no request is taken any more; calls in flight still answer.
  void cancel();
  size_t session_count() const { return sessions_.size(); }

 private:
  struct Session;
  std::shared_ptr<Session> find(const std::string& id);
  // Ends a session its client gave up: calls in flight are dropped unanswered.
  static void end(std::shared_ptr<Session> s);
  std::string new_id();

  boost::asio::any_io_executor ex_;
  Factory factory_;
  size_t max_sessions_;
  uint64_t clock_ = 0;  // use order, for evicting the least recently used session
  bool cancelled_ = false;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace zarv_mcp
