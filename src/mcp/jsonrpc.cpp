/*
 * Takes JSON-RPC messages one at a time, answers the simple methods on the spot and runs each
 * tools/call as a task on the executor. A call goes from receive() through handle_request() to
 * start_call(), or into its lane's queue when the lane is full; when a task ends, it frees its
 * slot and posts start_waiting(). The task list, running counts and queues are shared by all these
 * steps without a lock, so they must not run concurrently. The server must be owned by a
 * shared_ptr, because tasks and callbacks take shared and weak references to it.
 */
#include "mcp/jsonrpc.h"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/fmt.h"
#include "base/log.h"
#include "mcp/catalogue.h"
#include "mcp/params.h"

namespace zarv_mcp {

namespace asio = boost::asio;
namespace json = zarv_proto::json;

// The result points into REVISIONS, not into the argument, so it stays valid after the request is
// gone.
std::string_view negotiate(std::string_view requested) {
  for (std::string_view r : REVISIONS)
    if (r == requested) return r;
  return REVISIONS[std::size(REVISIONS) - 1];
}

namespace {

json::Value envelope() { return json::Value(json::Object{{"jsonrpc", json::Value("2.0")}}); }

// A tool's own failure travels as a normal result with isError set; start_call() keeps JSON-RPC
// errors for calls that yield no ToolResult.
json::Value tool_result(const ToolResult& r) {
  json::Array content;
  content.emplace_back(json::Object{{"type", json::Value("text")}, {"text", json::Value(r.text)}});
  return json::Value(json::Object{{"content", json::Value(std::move(content))}, {"isError", json::Value(r.is_error)}});
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.get(key); }

}  // namespace

Server::Server(asio::any_io_executor ex, std::shared_ptr<const Zarv> handler, Sink sink, size_t max_running)
    : ex_(std::move(ex)), handler_(std::move(handler)), sink_(std::move(sink)), max_running_(max_running) {}

Server::~Server() = default;

// Passes on the sink's false; only the progress callback hands it to its caller, while answers
// ignore it.
bool Server::send(const json::Value& message) { return sink_(json::to_compact(message)); }

void Server::send_result(const json::Value& id, const json::Value& result) {
  json::Value m = envelope();
  m.as_object()->emplace_back("id", id);
  m.as_object()->emplace_back("result", result);
  send(m);
}

void Server::send_error(const json::Value& id, int code, std::string_view message) {
  json::Value m = envelope();
  m.as_object()->emplace_back("id", id);
  m.as_object()->emplace_back(
      "error", json::Value(json::Object{{"code", json::Value(code)}, {"message", json::Value(message)}}));
  send(m);
}

// The id is null because the message was never parsed, so its id is unknown.
void Server::refuse_too_long(size_t limit) {
  send_error(json::Value(), -32700, fmt::format("Parse error: the message is longer than {} bytes", limit));
}

void Server::receive(std::string_view text, Over over) {
  // Whatever this message turns out to be, `over` is called once: by the call it starts, or
  // here when it starts none.
  struct Settle {
    // A reference, so the destructor sees whether handle_request() has emptied `over` by giving it
    // to a call.
    Over& over;
    ~Settle() {
      if (over) over();
    }
  } settle{over};
  auto parsed = json::parse_value(text);
  if (!parsed) {
    send_error(json::Value(), -32700, "Parse error: " + parsed.error().text());
    return;
  }
  json::Value msg = std::move(*parsed);
  // A key written twice counts once, at its first place, with its last value.
  collapse_repeated_keys(msg);
  // An array, the JSON-RPC form of a batch, is refused here too.
  if (!msg.is_object()) {
    send_error(json::Value(), -32600, "Invalid Request");
    return;
  }
  const json::Value* method = member(msg, "method");
  const json::Value* id = member(msg, "id");
  if (!method) return;  // a response from the client: we ask nothing of it
  if (!method->is_string()) {
    send_error(id ? *id : json::Value(), -32600, "Invalid Request");
    return;
  }
  const json::Value* params = member(msg, "params");
  json::Value p = params ? *params : json::Value();
  // Only a missing id makes a notification; an id written as null is still a request and is
  // answered.
  if (!id) {
    handle_notification(*method->as_string(), p);
    return;
  }
  handle_request(*id, *method->as_string(), std::move(p), over);
}

void Server::handle_notification(std::string_view method, const json::Value& params) {
  if (method == "notifications/initialized") {
    // A client may send this as often as it likes, over as many sessions: the line is logged
    // once, then at most once a window for the whole process.
    static std::mutex mutex;
    static zarv_base::Repeats repeats(INITIALIZED_LOG_WINDOW);
    std::lock_guard lock(mutex);
    if (auto line = repeats.failed(zarv_base::Repeats::Clock::now(), "the MCP client is initialized"))
      spdlog::info("{}", *line);
    return;
  }
  if (method == "notifications/cancelled") {
    const json::Value* id = params.get("requestId");
    if (!id) return;
    // The scan does not stop at the first hit: running calls that share the id are all dropped.
    for (const auto& f : tasks_)
      if (!f->dropped && f->id == *id) {
        // Set before the abort, so a call whose tool still returns finds it and sends no answer.
        // Removing the entry and calling its `over` are left to the task's ending.
        f->dropped = true;
        *f->open = false;
        f->task.abort();
      }
    // Callbacks are gathered first and run after the erasing, since one that re-enters the server
    // could otherwise change a queue in mid-walk.
    std::vector<Over> gone;
    for (auto& lane : waiting_)
      std::erase_if(lane, [&](Waiting& w) {
        if (w.id != *id) return false;
        gone.push_back(std::move(w.over));
        return true;
      });
    for (auto& over : gone)
      if (over) over();
  }
}

void Server::drop_all() {
  for (const auto& f : tasks_) {
    f->dropped = true;
    *f->open = false;
    f->task.abort();
  }
  for (auto& lane : waiting_) {
    // The queue is emptied before the callbacks run, so they, and a start_waiting() already
    // posted, find nothing left to start.
    auto gone = std::move(lane);
    lane.clear();
    for (auto& w : gone)
      if (w.over) w.over();
  }
}

// A missing or unknown name counts as quick; the call still goes to the handler, which decides
// what to answer.
size_t Server::lane_of(const json::Value& params) {
  const json::Value* n = params.get("name");
  const ToolDef* tool = n && n->is_string() ? find_tool(*n->as_string()) : nullptr;
  return tool && tool->progress ? 1 : 0;
}

void Server::start_waiting() {
  for (size_t lane = 0; lane < 2; ++lane) {
    // start_call() raises the count, so it is read anew each time: with a limit of 2, one running
    // and three waiting, one starts and two stay.
    while (running_[lane] < max_running_ && !waiting_[lane].empty()) {
      Waiting next = std::move(waiting_[lane].front());
      waiting_[lane].pop_front();
      start_call(std::move(next.id), next.params, std::move(next.over));
    }
  }
}

void Server::handle_request(json::Value id, std::string method, json::Value params, Over& over) {
  if (method == "initialize") {
    std::string_view requested;
    if (const json::Value* v = params.get("protocolVersion"); v && v->is_string()) requested = *v->as_string();
    // Remembered because ping depends on it; before initialize it is empty and ping is answered.
    revision_ = std::string(negotiate(requested));
    json::Value result(json::Object{{"protocolVersion", json::Value(revision_)}});
    json::Value info = server_info();
    for (auto& m : *info.as_object()) result.as_object()->push_back(std::move(m));
    send_result(id, result);
    return;
  }
  if (method == "ping") {
    // The newest revision dropped ping.
    if (revision_ == "2026-07-28")
      send_error(id, -32601, method);
    else
      send_result(id, json::Value(json::Object{}));
    return;
  }
  if (method == "tools/list") {
    send_result(id, tool_list());
    return;
  }
  if (method == "prompts/list") {
    send_result(id, json::Value(json::Object{{"prompts", json::Value(json::Array{})}}));
    return;
  }
  if (method == "resources/list") {
    send_result(id, json::Value(json::Object{{"resources", json::Value(json::Array{})}}));
    return;
  }
  if (method == "resources/templates/list") {
    send_result(id, json::Value(json::Object{{"resourceTemplates", json::Value(json::Array{})}}));
    return;
  }
  if (method == "completion/complete") {
    send_result(id, json::Value(json::Object{
                        {"completion", json::Value(json::Object{{"values", json::Value(json::Array{})}})}}));
    return;
  }
  if (method != "tools/call") {
    send_error(id, -32601, method);
    return;
  }
  size_t lane = lane_of(params);
  // A free slot is not enough: an ended call frees its slot before the posted start_waiting()
  // runs. With a limit of 1, A just ended and B waiting, a newly read C must queue behind B.
  if (running_[lane] >= max_running_ || !waiting_[lane].empty()) {
    waiting_[lane].push_back(Waiting{std::move(id), std::move(params), std::move(over)});
    // A moved-from std::function has an unspecified state; clearing it keeps receive() from
    // calling `over` a second time.
    over = nullptr;
    return;
  }
  start_call(std::move(id), params, std::move(over));
  over = nullptr;
}

void Server::start_call(json::Value id, const json::Value& params, Over over) {
  std::string name;
  if (const json::Value* n = params.get("name"); n && n->is_string()) name = *n->as_string();
  std::optional<json::Value> arguments;
  if (const json::Value* a = params.get("arguments"); a && !a->is_null()) arguments = *a;
  // Shared by the entry and the progress callback, so a callback kept beyond the call still sees
  // that it is closed.
  auto open = std::make_shared<bool>(true);
  CallContext ctx;
  ctx.progress_token = progress_token(params.get("_meta"));
  std::weak_ptr<Server> weak = weak_from_this();
  ctx.notify = [weak, open](json::Value progress) {
    auto self = weak.lock();
    if (!self || !*open) return false;
    json::Value m = envelope();
    m.as_object()->emplace_back("method", json::Value("notifications/progress"));
    m.as_object()->emplace_back("params", std::move(progress));
    return self->send(m);
  };

  auto entry = std::make_shared<InFlight>(InFlight{id, {}, false, false, open, {}, std::move(over)});
  entry->long_call = lane_of(params) == 1;
  // Counted and listed before the spawn, because the task may end inside it and its ending undoes
  // both. The bool indexes the lane: false is 0, true is 1.
  ++running_[entry->long_call];
  entry->at = tasks_.insert(tasks_.end(), entry);
  // Captures nothing: parameters are kept in the coroutine's frame, whereas captures would die
  // with this lambda when start_call() returns, while the task may still be suspended.
  auto body = [](std::shared_ptr<Server> self, std::shared_ptr<InFlight> entry, std::string name,
                 std::optional<json::Value> arguments, CallContext ctx) -> asio::awaitable<void> {
    // However the task ends (answered, dropped, failed), its entry goes.
    struct Leave {
      // A plain pointer suffices, as the `self` parameter outlives the body's locals.
      Server* s;
      std::shared_ptr<InFlight> entry;
      ~Leave() {
        // Tells start_call(), if it is still inside spawn, not to store the handle.
        entry->finished = true;
        entry->task.detach();
        s->tasks_.erase(entry->at);
        --s->running_[entry->long_call];
        // Runs after the slot is free and the answer, if any, is sent, so the callback sees
        // up-to-date counts.
        if (auto over = std::move(entry->over)) over();
        // The next call waiting starts from the loop, not from inside this one's ending.
        if (!s->waiting_[entry->long_call].empty())
          asio::post(s->ex_, [weak = s->weak_from_this()] {
            if (auto self = weak.lock()) self->start_waiting();
          });
      }
    } leave{self.get(), entry};
    std::shared_ptr<const Zarv> handler = self->handler_;
    CallOutcome outcome = co_await handler->call_tool(std::move(name), std::move(arguments), std::move(ctx));
    // Otherwise `open` is closed before the answer goes out, so no progress can follow it.
    if (entry->dropped) co_return;
    *entry->open = false;
    if (outcome)
      self->send_result(entry->id, tool_result(*outcome));
    else
      self->send_error(entry->id, outcome.error().code, outcome.error().message);
  };
  // The task may run to its end before spawn returns.
  zarv_rt::TaskHandle task = zarv_rt::spawn(
      ex_, body(shared_from_this(), entry, std::move(name), std::move(arguments), std::move(ctx)), "mcp tools/call");
  // A finished call has already left the list; for one still running, the stored handle is what
  // cancelling and drop_all() abort.
  if (entry->finished)
    task.detach();
  else
    entry->task = std::move(task);
}

}  // namespace zarv_mcp
