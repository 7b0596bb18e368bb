/*
 * Runs one named tool call: its JSON arguments are read into a parameter record, made into a
 * daemon request and answered as text. Most tools go through `call`, which has the confinement
 * admit the request, then `forward`, which sends it by `exchange`, trims the reply to the scope
 * and renders it. `ports` takes a shorter path and filters the list itself. `exchange` is the one
 * place that talks to the daemon, and it limits quick and long requests by separate semaphores.
 * Bad tool names and unreadable `since` values become protocol errors; other failures are tool
 * results marked as errors.
 */
#include "mcp/tools.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/fmt.h"
#include "base/utf8.h"
#include "mcp/catalogue.h"
#include "mcp/format.h"
#include "mcp/params.h"
#include "proto/since.h"

namespace zarv_mcp {

namespace asio = boost::asio;
namespace json = zarv_proto::json;
using zarv_proto::Reply;
using zarv_proto::Request;
using zarv_proto::Since;
using zarv_proto::DEFAULT_MAX_BYTES;
using zarv_proto::DEFAULT_TAIL_LINES;

namespace {

// timeout_s of exec and wait: 30 when absent, 0 means one second, at most 90.
uint64_t timeout_ms_of(std::optional<uint32_t> seconds) {
  uint32_t s = seconds.value_or(30);
  if (s == 0) return 1000;
  // The limit is applied before scaling: 5 gives 5000 ms, 200 gives 90000 ms.
  return uint64_t(std::min<uint32_t>(s, 90)) * 1000;
}

ToolResult failure(std::string text) { return {std::move(text), true}; }

// The requests that may wait long for the device, a person or a pattern.
bool long_request(const Request& r) {
  // The result is also the index into `in_flight_`: 0 for quick, 1 for long. A request type not
  // named here counts as quick, so a new one that can block must be added, or it would hold the
  // places quick calls need. These are the same seven whose tools start progress below.
  return std::holds_alternative<Request::Exec>(r.value) || std::holds_alternative<Request::Send>(r.value) ||
         std::holds_alternative<Request::Reset>(r.value) || std::holds_alternative<Request::Wait>(r.value) ||
         std::holds_alternative<Request::RequestFloor>(r.value) ||
         std::holds_alternative<Request::RequestSecret>(r.value) || std::holds_alternative<Request::TxnStatus>(r.value);
}

}  // namespace

// The initializers read `options_`, not the parameter, which has been moved from by then; this
// needs `options_` declared before `in_flight_` and `confinement_`. A limit of 0 is raised to 1,
// since with no permits every call would queue for ever.
Zarv::Zarv(Requester requester, ZarvOptions options)
    : requester_(std::move(requester)),
      options_(std::move(options)),
      in_flight_{std::make_shared<zarv_rt::Semaphore>(std::max<size_t>(options_.max_in_flight, 1)),
                 std::make_shared<zarv_rt::Semaphore>(std::max<size_t>(options_.max_in_flight, 1))},
      confinement_(zarv_proto::access::FrontEnd::Mcp, zarv_proto::access::Role::Agent, options_.read_only,
                   options_.port_scope) {}

bool Zarv::in_scope(const std::string& port) const {
  // An absent scope lets every port through, while a scope that is present but empty lets none
  // through.
  const auto& scope = options_.port_scope;
  return !scope || std::find(scope->begin(), scope->end(), port) != scope->end();
}

asio::awaitable<Answer> Zarv::exchange(Request request) const {
  // Holds the semaphore by a shared handle: the handler may go while this call still queues.
  std::shared_ptr<zarv_rt::Semaphore> sem = in_flight_[long_request(request)];
  // Shared for the same reason, as the count may be raised only after a wait.
  std::shared_ptr<std::atomic<size_t>> unreplied = unreplied_;
  auto permit = co_await sem->acquire(1);
  // Without a permit the request is never sent, so it counts as unreplied.
  if (!permit) {
    ++*unreplied;
    co_return std::unexpected(std::string("the MCP server is shutting down"));
  }
  // The permit stays in this frame until the return, so the place is taken for the whole exchange
  // and not just for the sending.
  Answer answer = co_await requester_(std::move(request));
  // A call cut short (cancelled, or its client gone) ends its exchange with an error too, but
  // that one is not the daemon's failing.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (!answer && cs.cancelled() == asio::cancellation_type::none) ++*unreplied;
  co_return answer;
}

asio::awaitable<ToolResult> Zarv::call(Request request) const {
  auto admitted = confinement_.admit(std::move(request));
  // A refused request stops here: it takes no permit and the daemon never sees it.
  if (!admitted) co_return failure(std::move(admitted.error()));
  co_return co_await forward(std::move(*admitted));
}

asio::awaitable<ToolResult> Zarv::forward(Request admitted) const {
  auto answer = co_await exchange(std::move(admitted));
  if (!answer) co_return failure(answer.error());
  auto kept = confinement_.trim(std::move(*answer));
  // The fixed text stands in for the whole reply, so nothing of what was withheld reaches the
  // client.
  if (!kept) co_return failure(std::string(OUT_OF_SCOPE));
  Reply reply = std::move(*kept);
  // An error the daemon sent is still a reply: the tool result is marked as failed, but
  // `unreplied` does not grow.
  if (auto* e = std::get_if<Reply::Error>(&reply.value)) co_return failure(e->message);
  bool is_error = false;
  // A transaction still pending has not failed, so it is no error. With any status but Done and
  // Pending the reply is rendered in full all the same and only marked as an error.
  if (auto* t = std::get_if<Reply::Txn>(&reply.value))
    is_error = t->result.status != zarv_proto::control::TxnStatus::Done &&
               t->result.status != zarv_proto::control::TxnStatus::Pending;
  co_return ToolResult{format::reply(reply), is_error};
}


// Calls `exchange` without `confinement_`, so the scope has to be applied here, port by port. With
// no port in scope the result is an empty list rendered as usual, not an error.
asio::awaitable<ToolResult> Zarv::ports() const {
  Request ask = Request::Ports{};
  auto answer = co_await exchange(std::move(ask));
  if (!answer) co_return failure(answer.error());
  if (auto* e = std::get_if<Reply::Error>(&answer->value)) co_return failure(e->message);
  auto* list = std::get_if<Reply::Ports>(&answer->value);
  if (!list) co_return failure("unexpected reply: " + format::dump(*answer));
  std::vector<zarv_proto::PortInfo> kept;
  for (auto& p : list->ports)
    if (in_scope(p.name)) kept.push_back(std::move(p));
  co_return ToolResult{format::ports(kept), false};
}

asio::awaitable<CallOutcome> Zarv::call_tool(std::string name, std::optional<json::Value> arguments,
                                             CallContext ctx) const {
  const ToolDef* tool = find_tool(name);
  if (!tool) co_return std::unexpected(ProtocolError{-32602, "tool not found"});

  // The progress task runs beside the body of the seven long tools and ends with it.
  AbortProgress progress;
  // Called after the arguments have been read, so a call refused for its arguments starts no task.
  // It does nothing without a token from the client. The captures by reference hold because it is
  // awaited inside this frame.
  auto start_progress = [&]() -> asio::awaitable<void> {
    if (!tool->progress || !ctx.progress_token) co_return;
    progress = AbortProgress(zarv_rt::spawn(co_await asio::this_coro::executor,
                                            run_with_progress(ctx.progress_token, ctx.notify, options_.ticker),
                                            "mcp progress"));
  };
  // An absent text takes the tool's own default; a text that does not parse is the protocol error
  // -32602 and never falls back to the default.
  auto since_of = [](const std::optional<std::string>& text, Since otherwise) -> std::expected<Since, ProtocolError> {
    if (!text) return otherwise;
    auto parsed = Since::parse(*text);
    if (!parsed) return std::unexpected(ProtocolError{-32602, parsed.error()});
    return *parsed;
  };
  // Reading the arguments comes first: a record that does not read runs nothing.
#define ZARV_READ(T, var)                                                                  \
  auto var##_read = read_params<T>(arguments);                                             \
  if (!var##_read) co_return ToolResult{deserialize_failure(var##_read.error()), true};    \
  T var = std::move(*var##_read);

  // Arguments are read by a macro because a failed read must `co_return` from this coroutine,
  // which a helper function could not do. `ports` reads none, so whatever was sent with it is
  // ignored.
  switch (tool->id) {
    case ToolId::Ports: co_return co_await ports();
    case ToolId::Tail: {
      // Defaults fill in absent fields only: an explicit 0 for `lines` or `max_bytes` goes on as
      // 0.
      ZARV_READ(TailParams, p)
      Request r = Request::Tail{p.port, p.lines.value_or(DEFAULT_TAIL_LINES), p.max_bytes.value_or(DEFAULT_MAX_BYTES),
                                p.timestamps.value_or(false)};
      co_return co_await call(std::move(r));
    }
    case ToolId::Read: {
      ZARV_READ(ReadParams, p)
      auto since = Since::parse(p.since);
      // `since` is required for this tool, so it is parsed directly and has no default.
      if (!since) co_return std::unexpected(ProtocolError{-32602, since.error()});
      Request r = Request::Read{p.port, *since, p.max_bytes.value_or(DEFAULT_MAX_BYTES), p.timestamps.value_or(false)};
      co_return co_await call(std::move(r));
    }
    case ToolId::Search: {
      // Without `since` the search reaches back 3'600'000 ms, which is one hour.
      ZARV_READ(SearchParams, p)
      auto since = since_of(p.since, Since::AgoMs{3'600'000});
      if (!since) co_return std::unexpected(since.error());
      Request r = Request::Search{p.port, p.pattern, *since, p.limit.value_or(20), p.context.value_or(0)};
      co_return co_await call(std::move(r));
    }
    case ToolId::Wait: {
      ZARV_READ(WaitParams, p)
      co_await start_progress();
      auto since = since_of(p.since, Since::Head{});
      if (!since) co_return std::unexpected(since.error());
      Request r = Request::Wait{p.port, p.pattern, *since, timeout_ms_of(p.timeout_s),
                                p.max_bytes.value_or(DEFAULT_MAX_BYTES)};
      co_return co_await call(std::move(r));
    }
    case ToolId::Timeline: {
      ZARV_READ(TimelineParams, p)
      std::vector<std::string> ports;
      // An explicit list is used as it stands, even an empty one. When it is absent the scope's
      // ports are named, so that the request does not ask for more than the scope; with no scope
      // the list stays empty.
      if (p.ports) {
        ports = *p.ports;
      } else if (options_.port_scope) {
        ports = *options_.port_scope;
      }
      // The ports are admitted before `since` is read: a port outside the scope is the answer
      // even when `since` would not read either.
      Request r = Request::Timeline{std::move(ports), Since::AgoMs{600'000}, p.grep,
                                    p.max_bytes.value_or(DEFAULT_MAX_BYTES)};
      // The request is admitted with the default of 600'000 ms, ten minutes, in place of the real
      // `since`, which is written in afterwards.
      auto admitted = confinement_.admit(std::move(r));
      if (!admitted) co_return failure(std::move(admitted.error()));
      auto since = since_of(p.since, Since::AgoMs{600'000});
      if (!since) co_return std::unexpected(since.error());
      std::get<Request::Timeline>(admitted->value).since = *since;
      // `forward` and not `call`, because the request has been admitted already.
      co_return co_await forward(std::move(*admitted));
    }
    case ToolId::Exec: {
      ZARV_READ(ExecParams, p)
      co_await start_progress();
      Request r = Request::Exec{p.port, p.command, timeout_ms_of(p.timeout_s), p.max_bytes.value_or(DEFAULT_MAX_BYTES),
                                p.exit_code.value_or(false)};
      co_return co_await call(std::move(r));
    }
    case ToolId::Send: {
      ZARV_READ(SendParams, p)
      co_await start_progress();
      // Presence is counted, not content: an empty `line` counts as given. None given, or `line`
      // together with `ctrl` (a count of 2), leaves `input` unset and ends in the send rule.
      int given = int(p.line.has_value()) + int(p.raw.has_value()) + int(p.ctrl.has_value());
      std::optional<zarv_proto::control::SendInput> input;
      if (given == 1) {
        if (p.line) input = zarv_proto::control::SendInput::Line{*p.line};
        if (p.raw) input = zarv_proto::control::SendInput::Raw{*p.raw};
        if (p.ctrl) {
          // One character: one Unicode scalar, however many bytes it takes.
          auto scalars = zarv_base::to_scalars(*p.ctrl);
          // "é" is two bytes in UTF-8 but one scalar, so it is taken; "ab" gives two and an empty
          // text none, and both are refused below.
          if (scalars.size() == 1) input = zarv_proto::control::SendInput::Ctrl{scalars[0]};
        }
      }
      if (!input) co_return failure(std::string(SEND_RULE));
      Request r = Request::Send{p.port, std::move(*input)};
      co_return co_await call(std::move(r));
    }
    case ToolId::Reset: {
      ZARV_READ(ResetParams, p)
      co_await start_progress();
      Request r = Request::Reset{p.port, p.bootloader.value_or(false)};
      co_return co_await call(std::move(r));
    }
    case ToolId::RequestFloor: {
      ZARV_READ(FloorParams, p)
      co_await start_progress();
      // Ten minutes when absent; a given number is passed on without a clamp.
      Request r = Request::RequestFloor{p.port, p.reason, p.seconds.value_or(600)};
      co_return co_await call(std::move(r));
    }
    case ToolId::ReleaseFloor: {
      ZARV_READ(PortParams, p)
      Request r = Request::ReleaseFloor{p.port};
      co_return co_await call(std::move(r));
    }
    case ToolId::RequestSecret: {
      ZARV_READ(SecretParams, p)
      co_await start_progress();
      Request r = Request::RequestSecret{p.port, p.reason};
      co_return co_await call(std::move(r));
    }
    case ToolId::Skill: {
      ZARV_READ(PortParams, p)
      Request r = Request::ReadSkill{p.port};
      co_return co_await call(std::move(r));
    }
    case ToolId::ProposeSkill: {
      ZARV_READ(ProposeParams, p)
      Request r = Request::ProposeSkill{p.port, p.notes, p.description};
      co_return co_await call(std::move(r));
    }
    case ToolId::TxnStatus: {
      ZARV_READ(StatusParams, p)
      co_await start_progress();
      // Unlike `timeout_ms_of`, a 0 stays 0 here. Absent gives 30 seconds, and 120 is cut to 60,
      // which is 60000 ms.
      uint64_t wait_ms = p.wait_s ? uint64_t(std::min<uint32_t>(*p.wait_s, 60)) * 1000 : 30'000;
      Request r = Request::TxnStatus{p.ticket, wait_ms};
      co_return co_await call(std::move(r));
    }
  }
#undef ZARV_READ
  // Reached only if the catalogue lists an id that has no case above.
  co_return std::unexpected(ProtocolError{-32602, "tool not found"});
}

}  // namespace zarv_mcp
