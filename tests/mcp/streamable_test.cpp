// MCP over streamable HTTP on plain records: sessions, their identifiers and limits, JSON
// answers and event streams, cancellation by POST, and the end of every session at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "mcp/streamable.h"
#include "proto/json.h"
#include "rt/notify.h"

namespace streamable_test {

namespace asio = boost::asio;
namespace json = zarv_proto::json;
using namespace zarv_mcp;
using zarv_proto::Reply;
using zarv_proto::Request;

// A complete initialize request. Sent without a session id, it opens a session.
const std::string INIT =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Answered without the daemon, so it needs no release; the tests use it to ask whether a session
// is still alive.
const std::string LIST = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
// The token is the id with a p in front, so call 5 carries "p5" and its progress can be told apart
// from its answer. The _meta part brings its own trailing comma because the arguments follow it.
std::string wait_call(int id, bool progress) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"wait",)" +
         (progress ? R"("_meta":{"progressToken":"p)" + std::to_string(id) + R"("},)" : "") +
         R"("arguments":{"port":"board","pattern":"x","timeout_s":60}}})";
}

// Every exchange with the daemon is held until `release` is notified, so a tool call stays open as
// long as a test needs. The lambdas capture `this`, so the harness must not be moved.
struct Harness {
  asio::io_context io;
  zarv_rt::Notify release;  // lets one held daemon exchange answer
  zarv_rt::Notify tick;
  // Counts exchanges started and never goes down, unlike a count of open ones.
  int exchanges = 0;
  std::shared_ptr<StreamableService> service;

  explicit Harness(size_t max_sessions = MAX_SESSIONS) {
    Requester r = [this](Request) -> asio::awaitable<Answer> {
      ++exchanges;
      co_await release.notified();
      co_return Answer(Reply::Ok{});
    };
    ZarvOptions options;
    options.ticker = [this]() -> asio::awaitable<void> { co_await tick.notified(); };
    // The factory copies the requester and options into each handler it makes, so all of them
    // share this harness's release, tick and counter.
    service = std::make_shared<StreamableService>(
        io.get_executor(), [r, options] { return std::make_shared<const Zarv>(r, options); }, max_sessions);
  }
  // restart() clears the stopped state poll() leaves when it runs out of work; without it later
  // rounds would run nothing.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  }
  // Starts one request; its answer lands in the returned slot once it is ready.
  std::shared_ptr<std::optional<HttpResponse>> start(HttpRequest req) {
    // An empty slot means the request is still unanswered. The coroutine owns a share of it, so a
    // late answer has a valid place to land even if the test has let go.
    auto slot = std::make_shared<std::optional<HttpResponse>>();
    // co_spawn keeps the lambda, and with it the captured request, alive until the coroutine ends.
    asio::co_spawn(
        io, [this, req, slot]() -> asio::awaitable<void> { *slot = co_await service->handle(req); }, asio::detached);
    settle();
    return slot;
  }
  // For requests answered without a release; use start() for a call that will be held. A missing
  // answer fails the test and gives a default response, so there is no read from an empty slot.
  HttpResponse send(std::string method, std::optional<std::string> session, std::string body = {},
                    bool sse = false) {
    auto slot = start(HttpRequest{std::move(method), std::move(session), sse, std::move(body)});
    EXPECT_TRUE(slot->has_value()) << "no answer yet";
    return slot->value_or(HttpResponse{});
  }
  // Opens a new session on each call and returns the id from the response header, which later
  // requests must carry.
  std::string session() {
    HttpResponse r = send("POST", std::nullopt, INIT);
    EXPECT_EQ(r.status, 200u);
    for (auto& [k, v] : r.headers)
      if (k == SESSION_HEADER) return v;
    ADD_FAILURE() << "no session id";
    return "";
  }
};

// Compares names exactly, including case, and gives nullopt when the header is absent, so a
// missing header is not mistaken for an empty one.
std::optional<std::string> header(const HttpResponse& r, std::string_view name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

TEST(Streamable, SessionsAndTheirIdentifiers) {
  Harness h;
  HttpResponse init = h.send("POST", std::nullopt, INIT);
  ASSERT_EQ(init.status, 200u);
  EXPECT_EQ(header(init, "Content-Type"), "application/json");
  auto id = header(init, SESSION_HEADER);
  ASSERT_TRUE(id);
  // The id is 32 lowercase hex digits, and the next check rejects any other character.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto v = json::parse_value(init.body);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->get("result")->get("protocolVersion"));
  EXPECT_NE(h.session(), *id) << "each initialize is a new session";

  // A notification has no answer to carry, so it is accepted with 202 instead of 200.
  EXPECT_EQ(h.send("POST", *id, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202u);
  HttpResponse list = h.send("POST", *id, LIST);
  EXPECT_EQ(list.status, 200u);
  EXPECT_NE(list.body.find("\"tools\""), std::string::npos);

  // No session id at all is 400, while an id the service does not know is 404.
  EXPECT_EQ(h.send("POST", std::nullopt, LIST).status, 400u);
  EXPECT_EQ(h.send("POST", std::string(32, '0'), LIST).status, 404u);
  EXPECT_EQ(h.send("POST", *id, "{not json").status, 400u);
  // A batch is refused even when the single request inside it would be fine alone.
  EXPECT_EQ(h.send("POST", *id, "[" + LIST + "]").status, 400u);
  HttpResponse get = h.send("GET", *id);
  EXPECT_EQ(get.status, 405u);
  EXPECT_EQ(header(get, "Allow"), "POST, DELETE");

  // Deleting works once; afterwards the id is unknown to every method, a second DELETE included.
  EXPECT_EQ(h.send("DELETE", *id).status, 200u);
  EXPECT_EQ(h.send("POST", *id, LIST).status, 404u);
  EXPECT_EQ(h.send("DELETE", *id).status, 404u);
}

// With room for two, a and b are opened and a is used again, so c pushes out b. Going by age alone
// would push out a.
TEST(Streamable, TheLeastRecentlyUsedSessionMakesRoom) {
  Harness h(2);
  std::string a = h.session(), b = h.session();
  EXPECT_EQ(h.send("POST", a, LIST).status, 200u);  // a used after b
  std::string c = h.session();
  // The count stays at the limit: the new session replaces one instead of being refused or added
  // on top.
  EXPECT_EQ(h.service->session_count(), 2u);
  EXPECT_EQ(h.send("POST", b, LIST).status, 404u);
  EXPECT_EQ(h.send("POST", a, LIST).status, 200u);
  EXPECT_EQ(h.send("POST", c, LIST).status, 200u);
}

TEST(Streamable, ProgressGoesAsAnEventStreamEndingWithTheAnswer) {
  Harness h;
  std::string s = h.session();
  // The response arrives while the call is still held, since with a token and a client that takes
  // streams the messages follow through `events`.
  HttpResponse r = h.send("POST", s, wait_call(5, true), true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "Content-Type"), "text/event-stream");
  ASSERT_TRUE(r.events);
  std::vector<std::string> got;
  bool ended = false;
  // Reads until recv() gives nothing, which marks the end of the stream; only then is `ended` set.
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        while (auto m = co_await r.events->recv()) got.push_back(*m);
        ended = true;
      },
      asio::detached);
  h.settle();
  h.tick.notify_one();
  h.settle();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("notifications/progress"), std::string::npos);
  EXPECT_NE(got[0].find("\"p5\""), std::string::npos);
  // Progress alone must not close the stream, as the answer is still to come.
  EXPECT_FALSE(ended);
  // The answer is the last event, and the stream ends right after it.
  h.release.notify_one();
  h.settle();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find("\"id\":5"), std::string::npos);
  EXPECT_TRUE(ended);

  // Without a progress token, or a client that takes no event stream: one JSON answer.
  auto plain = h.start(HttpRequest{"POST", s, true, wait_call(6, false)});
  // This client does take streams, but without a token there is no progress to send, so the
  // response itself waits for the call to finish.
  EXPECT_FALSE(plain->has_value());
  h.release.notify_one();
  h.settle();
  ASSERT_TRUE(plain->has_value());
  EXPECT_FALSE((*plain)->events);
  EXPECT_NE((*plain)->body.find("\"id\":6"), std::string::npos);
}

// The cancellation comes as a separate POST in the same session and has to release the first
// request, which is still open.
TEST(Streamable, CancellingByPostEndsTheWaitingAnswer) {
  Harness h;
  std::string s = h.session();
  auto call = h.start(HttpRequest{"POST", s, false, wait_call(7, false)});
  EXPECT_FALSE(call->has_value());
  // The call has reached the daemon, so what gets cancelled is running and not merely queued.
  EXPECT_EQ(h.exchanges, 1);
  HttpResponse c = h.send("POST", s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  EXPECT_EQ(c.status, 202u);
  h.settle();
  // Nothing was released, so the cancellation alone completes the first request, with 202 and an
  // empty body because no answer exists.
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ((*call)->status, 202u) << "nobody waits for a cancelled call's answer";
  EXPECT_TRUE((*call)->body.empty());
}

// cancel() forgets the sessions at once but leaves calls already running to finish, so a client
// still gets the answer it is waiting for.
TEST(Streamable, CancelEndsEverySessionButCallsInFlightStillAnswer) {
  Harness h;
  std::string s = h.session();
  auto call = h.start(HttpRequest{"POST", s, false, wait_call(8, false)});
  h.service->cancel();
  h.settle();
  EXPECT_FALSE(call->has_value());
  EXPECT_EQ(h.send("POST", s, LIST).status, 404u);
  EXPECT_EQ(h.send("POST", std::nullopt, INIT).status, 404u) << "an ended service takes no new sessions";
  // The session is already gone from the service, yet the call completes with 200 and its own id.
  h.release.notify_one();
  h.settle();
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ((*call)->status, 200u);
  EXPECT_NE((*call)->body.find("\"id\":8"), std::string::npos);
}

// Unlike cancel(), DELETE also ends the session's running calls: the open request completes with
// 202 although the daemon was never released.
TEST(Streamable, DeleteDropsTheSessionsCalls) {
  Harness h;
  std::string s = h.session();
  auto call = h.start(HttpRequest{"POST", s, false, wait_call(9, false)});
  EXPECT_EQ(h.send("DELETE", s).status, 200u);
  h.settle();
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ((*call)->status, 202u);
}

}  // namespace streamable_test
