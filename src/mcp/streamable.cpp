/*
 * Turns each HTTP request into work for one MCP session and waits for what that session's core
 * sends back. `handle` finds or opens the session, enters the request in the session's `pending`
 * map and gives the message to the core; the core's output comes back through `route`, which picks
 * the waiting POST by request id or progress token. Closing a pending entry's sender is what ends
 * a wait. Sessions share one use counter, by which the least recently used is evicted. `cancel`
 * and `end` differ in one point: the first lets calls in flight answer, the second drops them.
 */
#include "mcp/streamable.h"

#include <sys/random.h>

#include "proto/json.h"

namespace zarv_mcp {

namespace asio = boost::asio;
namespace json = zarv_proto::json;

// One MCP session: its core and the answers that POSTs are waiting for, by request id.
struct StreamableService::Session {
  std::shared_ptr<Server> server;
  struct Pending {
    zarv_rt::Mailbox<std::string>::Sender tx;
    std::optional<std::string> progress_token;  // compact JSON of the token
  };
  // The compact JSON keeps its quotes, so the number 1 and the string "1" are two different ids.
  std::map<std::string, Pending> pending;  // by the compact JSON of the request id
  // The value of the service's `clock_` when the session was last looked up; the smallest one is
  // evicted first.
  uint64_t used = 0;

  // Destroying the senders ends every stream without an answer, so a POST waiting in
  // `final_answer` gets nullopt.
  void close_all() { pending.clear(); }

  // A message of the core: the answer to a request, or progress of one.
  void route(std::string message) {
    auto v = json::parse_value(message);
    if (!v) return;
    if (const json::Value* method = v->get("method")) {
      if (!method->is_string() || *method->as_string() != "notifications/progress") return;
      const json::Value* params = v->get("params");
      const json::Value* token = params ? params->get("progressToken") : nullptr;
      if (!token) return;
      std::string key = json::to_compact(*token);
      // Progress carries a token, not a request id, so the entries are searched. Were two pending
      // calls to share a token, the first in key order would get the message.
      for (auto& [id, p] : pending)
        if (p.progress_token == key) {
          p.tx.send(std::move(message));
          return;
        }
      return;
    }
    const json::Value* id = v->get("id");
    if (!id) return;
    auto it = pending.find(json::to_compact(*id));
    // No entry means the request was cancelled or its session ended, so a late answer is dropped
    // here.
    if (it == pending.end()) return;
    it->second.tx.send(std::move(message));
    pending.erase(it);  // the answer ends the stream
  }
};

namespace {

HttpResponse plain(unsigned status, std::string body = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Waits for the answer among the messages of one request; none when the stream ended first.
asio::awaitable<std::optional<std::string>> final_answer(EventStream& rx) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return std::nullopt;
    auto v = json::parse_value(*m);
    // A message with a method is progress. It is skipped, since a plain JSON response has room for
    // the answer only.
    if (v && !v->get("method")) co_return std::move(*m);
  }
}

}  // namespace

HttpResponse rpc_error(unsigned status, int code, std::string_view message) {
  json::Value v(json::Object{{"jsonrpc", json::Value("2.0")},
                             {"error", json::Value(json::Object{{"code", json::Value(int64_t(code))},
                                                                {"message", json::Value(std::string(message))}})},
                             {"id", json::Value()}});
  HttpResponse r = plain(status, json::to_compact(v));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

StreamableService::StreamableService(asio::any_io_executor ex, Factory factory, size_t max_sessions)
    : ex_(std::move(ex)), factory_(std::move(factory)), max_sessions_(max_sessions) {}

StreamableService::~StreamableService() { cancel(); }

void StreamableService::cancel() {
  // Set first and never cleared: from here on `handle` refuses each POST, `initialize` included,
  // so no session can be added after the map is emptied.
  cancelled_ = true;
  // Calls in flight still answer: their daemon requests end by themselves once the credential
  // is withdrawn, and the agent learns why.
  for (auto& [id, s] : sessions_) s->server.reset();
  sessions_.clear();
}

// The caller has already taken the session out of `sessions_`. Resetting `server` breaks the
// ownership cycle with the core's callback, and closing the entries last lets the waiting POSTs
// finish with 202.
void StreamableService::end(std::shared_ptr<Session> s) {
  if (s->server) s->server->drop_all();
  s->server.reset();
  s->close_all();
}

std::string StreamableService::new_id() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // A call may give fewer bytes than asked, or fail when interrupted; the loop goes on from
    // `got` until all 16 are filled.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first: the byte 0xa7 gives "a7", so 16 bytes make an id of 32 digits.
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

// Looking a session up counts as using it, which protects it from eviction. DELETE searches the
// map directly, as its session is about to go.
std::shared_ptr<StreamableService::Session> StreamableService::find(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->used = ++clock_;
  return it->second;
}

asio::awaitable<HttpResponse> StreamableService::handle(HttpRequest req) {
  // Keeps the service alive across the wait for the answer, even if the caller lets go of it
  // meanwhile.
  auto keep = shared_from_this();
  if (req.method == "GET") {
    HttpResponse r = plain(405);
    r.headers.emplace_back("Allow", "POST, DELETE");
    co_return r;
  }
  if (req.method == "DELETE") {
    if (!req.session_id) co_return rpc_error(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    auto it = sessions_.find(*req.session_id);
    if (it == sessions_.end()) co_return rpc_error(404, -32001, "Session not found");
    auto s = it->second;
    sessions_.erase(it);
    end(std::move(s));
    co_return plain(200);
  }
  if (req.method != "POST") {
    HttpResponse r = plain(405);
    r.headers.emplace_back("Allow", "POST, DELETE");
    co_return r;
  }
  if (cancelled_) co_return rpc_error(404, -32001, "Session not found");

  auto parsed = json::parse_value(req.body);
  if (!parsed) co_return rpc_error(400, -32700, "Parse error: " + parsed.error().text());
  if (!parsed->is_object()) co_return rpc_error(400, -32600, "Invalid Request: one JSON-RPC message per request");
  const json::Value* method = parsed->get("method");
  const json::Value* id = parsed->get("id");
  // A message without an id is a notification, and one without a method is a response; both get
  // only a 202.
  bool is_request = method && method->is_string() && id;

  std::shared_ptr<Session> s;
  std::string session_id;
  // An `initialize` opens a new session whatever session header came with it.
  if (is_request && *method->as_string() == "initialize") {
    // Makes room before adding, so the map never grows past the limit. With `used` at 5, 9 and 7,
    // the session at 5 is ended and its calls go unanswered.
    if (sessions_.size() >= max_sessions_) {
      auto lru = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->second->used < lru->second->used) lru = it;
      auto gone = lru->second;
      sessions_.erase(lru);
      end(std::move(gone));
    }
    s = std::make_shared<Session>();
    // The core holds its session until its last call has answered; the session holds the
    // core until it is ended (server reset), which breaks the cycle.
    s->server = std::make_shared<Server>(ex_, factory_(), [s_raw = s](std::string message) {
      // `s_raw` is an owning pointer in spite of its name, so a session already removed by
      // `cancel` can still route its last answers.
      s_raw->route(std::move(message));
      return true;
    });
    session_id = new_id();
    s->used = ++clock_;
    sessions_.emplace(session_id, s);
  } else {
    if (!req.session_id) co_return rpc_error(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    s = find(*req.session_id);
    if (!s) co_return rpc_error(404, -32001, "Session not found");
    session_id = *req.session_id;
  }

  if (!is_request) {
    // A notification or a response: nothing to answer but the receipt.
    if (method && method->is_string() && *method->as_string() == "notifications/cancelled") {
      // Dropping the entry releases the waiting POST at once. The core is still told below, so
      // that it can stop the call itself.
      if (const json::Value* params = parsed->get("params"))
        if (const json::Value* rid = params->get("requestId")) s->pending.erase(json::to_compact(*rid));
    }
    if (s->server) s->server->receive(req.body);
    co_return plain(202);
  }

  std::string key = json::to_compact(*id);
  // The map holds one waiter per id, so a second request under a pending id would have no place
  // for its answer. Once the first is answered the id is free again.
  if (s->pending.contains(key)) co_return rpc_error(400, -32600, "Invalid Request: this id is already in use");
  auto [tx, rx] = zarv_rt::Mailbox<std::string>::make();
  Session::Pending p{std::move(tx), std::nullopt};
  bool progress = false;
  if (*method->as_string() == "tools/call") {
    const json::Value* params = parsed->get("params");
    const json::Value* meta = params ? params->get("_meta") : nullptr;
    if (auto token = progress_token(meta)) {
      p.progress_token = json::to_compact(*token);
      progress = true;
    }
  }
  // Must come before `receive`: `route` drops an answer whose id is not pending yet. No suspension
  // lies between finding the session and this point, so `server` is still set.
  s->pending.emplace(key, std::move(p));
  s->server->receive(req.body);

  HttpResponse r;
  r.headers.emplace_back(std::string(SESSION_HEADER), session_id);
  // The response leaves before the answer exists; the caller reads progress and then the answer
  // from `events`. A client that does not accept a stream waits below instead, and its progress
  // messages are discarded.
  if (progress && req.accepts_event_stream) {
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.events = std::make_shared<EventStream>(std::move(rx));
    co_return r;
  }
  auto answer = co_await final_answer(rx);
  if (!answer) {
    // Cancelled by the client, or the session ended: nobody waits for an answer.
    r.status = 202;
    co_return r;
  }
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(*answer);
  co_return r;
}

}  // namespace zarv_mcp
