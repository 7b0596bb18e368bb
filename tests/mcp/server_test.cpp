// The JSON-RPC core and the tools, in-process: a stand-in requester records what would reach
// the daemon and answers as told; progress ticks come when the test says so.
#include <algorithm>
#include <deque>
#include <limits>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "mcp/jsonrpc.h"
#include "mcp/stdio.h"
#include "proto/json.h"
#include "rt/notify.h"

namespace {

namespace asio = boost::asio;
namespace json = zarv_proto::json;
using namespace zarv_mcp;
using zarv_proto::Reply;
using zarv_proto::Request;

// One in-process server with its handler and a scripted daemon behind it. The lambdas built in the
// constructor capture `this`, so a Harness must stay where it was built. `io` is declared first
// and therefore destroyed last, after the server and handler that run on it.
struct Harness {
  asio::io_context io;
  std::vector<std::string> out;  // messages the client received
  std::vector<Request> sent;     // requests that reached the daemon
  // What the daemon answers; by default an ok.
  std::function<Answer(const Request&)> answer = [](const Request&) { return Answer(Reply::Ok{}); };
  // While held, every exchange `held` picks (by default all) waits for a release (one per
  // exchange).
  bool hold = false;
  // Consulted only while `hold` is true. A request it declines is answered at once, which lets a
  // test block long calls and still let quick ones through.
  std::function<bool(const Request&)> held = [](const Request&) { return true; };
  zarv_rt::Notify release;
  int open_exchanges = 0;  // exchanges whose connection would still be open
  zarv_rt::Notify tick;    // one progress tick per notify
  std::shared_ptr<const Zarv> handler;
  std::shared_ptr<Server> server;

  // The default max_running sets no practical bound, so calls wait their turn in the server only
  // in tests that pass a small number. With custom_ticker false the ticker already in `options` is
  // kept.
  explicit Harness(ZarvOptions options = {}, bool custom_ticker = true,
                   size_t max_running = std::numeric_limits<size_t>::max()) {
    if (custom_ticker)
      options.ticker = [this]() -> asio::awaitable<void> { co_await tick.notified(); };
    Requester r = [this](Request req) -> asio::awaitable<Answer> {
      // Recorded before any hold, so `sent` also counts exchanges that are still waiting for their
      // answer. Calls queued ahead of the requester do not show up here.
      sent.push_back(req);
      // Counts by construction and destruction, so the number falls whether the exchange returns
      // normally, ends with an error or has its coroutine frame destroyed. A plain decrement
      // before the return would miss the last case.
      struct Open {
        int& n;
        Open(int& c) : n(c) { ++n; }
        ~Open() { --n; }
      } open(open_exchanges);
      // `answer` runs only after the release, so a held exchange takes whatever `answer` is set to
      // at that moment.
      if (hold && held(req)) {
        // Cut short, the exchange ends with an error as the daemon link does.
        try {
          // Cancelling the wait surfaces as a system_error; turning it into an error value keeps
          // the exception from leaving the requester.
          co_await release.notified();
        } catch (const boost::system::system_error&) {
          co_return std::unexpected(std::string("cut short"));
        }
      }
      co_return answer(req);
    };
    handler = std::make_shared<const Zarv>(std::move(r), std::move(options));
    server = std::make_shared<Server>(
        io.get_executor(), handler,
        [this](std::string m) {
          out.push_back(std::move(m));
          return true;
        },
        max_running);
  }
  // Runs whatever is ready without blocking. poll() leaves the context stopped once it runs out of
  // work, and a stopped context runs nothing, so restart() must come before each round. The
  // repeated rounds give chains of coroutines time to finish.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  }
  // Sends one message and returns what came out because of it.
  std::vector<json::Value> exchange(const std::string& text) {
    // `out` keeps growing over the life of the harness, so the old size marks where this message's
    // own output begins.
    size_t before = out.size();
    server->receive(text);
    settle();
    std::vector<json::Value> got;
    for (size_t i = before; i < out.size(); ++i) got.push_back(*json::parse_value(out[i]));
    return got;
  }
  // For requests that must produce exactly one message. The check is an EXPECT because a gtest
  // ASSERT cannot be used in a function that returns a value; with no output a null Value is
  // returned instead of reading an empty vector.
  json::Value one(const std::string& text) {
    auto got = exchange(text);
    EXPECT_EQ(got.size(), 1u) << text;
    return got.empty() ? json::Value() : got.front();
  }
  // `name` and `arguments` are pasted in unescaped, so `arguments` must be complete JSON text,
  // such as {} or null, and `name` must need no escaping.
  json::Value call(const std::string& name, const std::string& arguments, int id = 9) {
    return one(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
               name + R"(","arguments":)" + arguments + "}}");
  }
};

// Takes the first content item of a tool result. A response without a result yields its whole JSON
// instead, so a failed comparison shows the protocol error.
std::string text_of(const json::Value& response) {
  const json::Value* r = response.get("result");
  if (!r) return "<no result: " + json::to_compact(response) + ">";
  return *(*r->get("content")->as_array())[0].get("text")->as_string();
}
// Needs a response that has a result; where a protocol error is possible, check for "error" first,
// as the gate test does.
bool is_error(const json::Value& response) { return *response.get("result")->get("isError")->as_bool(); }
// Joins code and message with a space, giving for example "-32601 ping", so one comparison covers
// both.
std::string error_of(const json::Value& response) {
  const json::Value* e = response.get("error");
  if (!e) return "<no error>";
  return std::to_string(*e->get("code")->as_i64()) + " " + *e->get("message")->as_string();
}

// A known revision is echoed back, while an unknown or empty one gets the newest: asking for
// 1999-01-01 answers 2026-07-28.
TEST(McpServer, InitializeNegotiatesRevision) {
  const std::pair<const char*, const char*> table[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"}, {"1999-01-01", "2026-07-28"},
      {"", "2026-07-28"},
  };
  for (auto [asked, answered] : table) {
    // A fresh server for each row, because the revision agreed by initialize changes how the later
    // ping is answered.
    Harness h;
    json::Value r = h.one(std::string(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":")") +
                          asked + R"(","capabilities":{"sampling":{},"roots":{"listChanged":true}},"clientInfo":{"name":"c","version":"1"}}})");
    EXPECT_EQ(*r.get("id"), json::Value("i"));
    const json::Value& res = *r.get("result");
    EXPECT_EQ(*res.get("protocolVersion"), json::Value(answered)) << asked;
    // The client's sampling and roots capabilities have no effect on the answer, which offers
    // tools alone.
    EXPECT_EQ(json::to_compact(*res.get("capabilities")), R"({"tools":{}})");
    EXPECT_EQ(json::to_compact(*res.get("serverInfo")), R"({"name":"zarv","version":"1.1.2"})");
    // Pins the length of the instructions in bytes, so any edit that changes their size must
    // update this number too.
    EXPECT_EQ(res.get("instructions")->as_string()->size(), 1236u);
    // ping is gone in the newest revision.
    json::Value ping = h.one(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    if (std::string_view(answered) == "2026-07-28")
      EXPECT_EQ(error_of(ping), "-32601 ping");
    else
      EXPECT_EQ(json::to_compact(*ping.get("result")), "{}");
  }
}

TEST(McpServer, OtherMethodsAndBrokenLines) {
  Harness h;
  // Listing a kind of thing the server does not have gives an empty list, not an error, so clients
  // that probe for it carry on.
  const std::pair<const char*, const char*> results[] = {
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
  };
  for (auto [method, result] : results) {
    json::Value r = h.one(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"("})");
    EXPECT_EQ(json::to_compact(*r.get("result")), result) << method;
  }
  // The error message is the bare method name, so each expectation can be built from the method
  // asked for.
  for (const char* method : {"resources/read", "prompts/get", "logging/setLevel", "tasks/get", "nope"}) {
    json::Value r = h.one(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"("})");
    EXPECT_EQ(error_of(r), std::string("-32601 ") + method);
  }
  // The text contains an id, but a line that does not parse is answered with a null id and the
  // parse error code -32700.
  json::Value broken = h.one("{\"jsonrpc\":\"2.0\",\"id\":1,");
  EXPECT_EQ(json::to_compact(*broken.get("id")), "null");
  EXPECT_EQ(*broken.get("error")->get("code")->as_i64(), -32700);
  // The server goes on, and ids come back exactly as sent.
  for (const char* id : {"\"x\"", "0", "-5", "18446744073709551615", "\"\""}) {
    // 18446744073709551615 is 2^64-1, too large for i64 and not exact as a double, so the id must
    // not pass through either type. An empty string and 0 are ids as well and must not be taken
    // for a missing one.
    json::Value r = h.one(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"tools/list"})");
    EXPECT_EQ(json::to_compact(*r.get("id")), id);
  }
  // Notifications and responses get no answer.
  EXPECT_TRUE(h.exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").empty());
  // An id with a result and no method is a response, so it is dropped and not reported as an
  // unknown method.
  EXPECT_TRUE(h.exchange(R"({"jsonrpc":"2.0","id":3,"result":{}})").empty());
  // Everything above, tools/list included, is answered without asking the daemon.
  EXPECT_TRUE(h.sent.empty());
}

// The rows fix the order of the checks: arguments are read first, then the rule for send, then
// read-only, then the port scope. A call that breaks several rules reports the earliest, so
// reordering the checks changes what clients see. An unknown tool or a bad position is a JSON-RPC
// error; the other refusals are tool results with isError set.
TEST(McpServer, ToolNamesArgumentsAndGates) {
  struct Case {
    const char* what;
    ZarvOptions options;
    const char* tool;
    const char* arguments;
    std::string expect;  // "text|E" / "text|-" for results, "!code message" for errors
    // False means the refusal happened before anything was sent, so a refused call cannot have had
    // an effect on a port.
    bool reaches_daemon;
  };
  ZarvOptions ro;
  ro.read_only = true;
  ZarvOptions scoped;
  // Deliberately not in alphabetical order, since the refusal must list the ports as given: "zz,
  // board". The row asking for "Board" also shows that names are compared with case.
  scoped.port_scope = std::vector<std::string>{"zz", "board"};
  const Case cases[] = {
      {"unknown tool", {}, "Exec", "{}", "!-32602 tool not found", false},
      {"empty name", {}, "", "{}", "!-32602 tool not found", false},
      {"no arguments", {}, "exec", "null", "failed to deserialize parameters: missing field `port`|E", false},
      {"a fraction for u32", {}, "exec", R"({"port":"b","command":"ls","timeout_s":30.0})",
       "failed to deserialize parameters: invalid type: floating point `30.0`, expected u32|E", false},
      {"reading comes before read-only", ro, "exec", R"({"command":"ls"})",
       "failed to deserialize parameters: missing field `port`|E", false},
      {"send rule before read-only", ro, "send", R"({"port":"b","line":"x","raw":"y"})",
       "give exactly one of line, raw, or ctrl (a single character)|E", false},
      {"send with nothing", {}, "send", R"({"port":"b"})",
       "give exactly one of line, raw, or ctrl (a single character)|E", false},
      {"ctrl of two characters", {}, "send", R"({"port":"b","ctrl":"cc"})",
       "give exactly one of line, raw, or ctrl (a single character)|E", false},
      {"ctrl of one accented character", {}, "send", R"({"port":"b","ctrl":"é"})", "ok\n|-", true},
      {"read-only before scope", [] {
         ZarvOptions o;
         // Port c lies outside the scope, so both gates would refuse this call; the expected text
         // shows that read-only answers first.
         o.read_only = true;
         o.port_scope = std::vector<std::string>{"a"};
         return o;
       }(),
       "exec", R"({"port":"c","command":"ls"})", "this MCP server was started read-only (--readonly)|E", false},
      {"read-only still reads", ro, "tail", R"({"port":"b"})", "ok\n|-", true},
      {"read-only still waits", ro, "wait", R"({"port":"b","pattern":"x"})", "ok\n|-", true},
      {"read-only refuses release_floor", ro, "release_floor", R"({"port":"b"})",
       "this MCP server was started read-only (--readonly)|E", false},
      {"scope names its ports in order", scoped, "tail", R"({"port":"Board"})",
       "this server is limited to ports: zz, board|E", false},
      {"scope on a timeline port", scoped, "timeline", R"({"ports":["board","c"],"since":"yesterday"})",
       "this server is limited to ports: zz, board|E", false},
      {"bad since", {}, "read", R"({"port":"b","since":"yesterday"})",
       "!-32602 bad position `yesterday` (try 10m, 30s, start, now, c:1234, 50l)", false},
      {"bad since of wait", {}, "wait", R"({"port":"b","pattern":"x","since":"soon"})",
       "!-32602 bad position `soon` (try 10m, 30s, start, now, c:1234, 50l)", false},
  };
  for (const Case& c : cases) {
    // Each row gets its own server and its own copy of the options, so `sent` reflects this call
    // alone.
    Harness h(c.options);
    json::Value r = h.call(c.tool, c.arguments);
    // Folds both kinds of failure into one string. An unknown tool becomes "!-32602 tool not
    // found", a good tail becomes "ok\n|-", and a tool error ends in "|E". The error must be
    // tested first because is_error reads the result.
    std::string got = r.get("error") ? "!" + error_of(r) : text_of(r) + (is_error(r) ? "|E" : "|-");
    EXPECT_EQ(got, c.expect) << c.what;
    EXPECT_EQ(!h.sent.empty(), c.reaches_daemon) << c.what;
  }
}

// Checks the whole request the daemon would get, so a changed default, limit or unit in any tool
// shows up here.
TEST(McpServer, RequestsCarryDefaultsAndClamps) {
  struct Case {
    const char* tool;
    const char* arguments;
    // Compared with ==, so fields the arguments leave out are checked too, through their defaults.
    Request expected;
  };
  using zarv_proto::Since;
  // Exec, wait and txn_status take seconds and send milliseconds. An exec timeout of 0 is raised
  // to 1000 ms and 500 is cut to 90000; a wait_s of 0 stays 0 and 600 is cut to 60000. Floor
  // seconds go through unconverted, even 100000. Default positions are relative: 3600000 ms is an
  // hour back for search, 600000 is ten minutes for timeline. The raw text is a backslash and an
  // r, passed on unexpanded.
  const Case cases[] = {
      {"exec", R"({"port":"b","command":"ls","timeout_s":0})", Request::Exec{"b", "ls", 1000, 16384, false}},
      {"exec", R"({"port":"b","command":"ls","timeout_s":500,"exit_code":true,"max_bytes":9})",
       Request::Exec{"b", "ls", 90000, 9, true}},
      {"exec", R"({"port":"b","command":"ls"})", Request::Exec{"b", "ls", 30000, 16384, false}},
      {"wait", R"({"port":"b","pattern":"x","timeout_s":7})", Request::Wait{"b", "x", Since::Head{}, 7000, 16384}},
      {"wait", R"({"port":"b","pattern":"x","since":"c:5"})", Request::Wait{"b", "x", Since::Cursor{5}, 30000, 16384}},
      {"txn_status", R"({"ticket":4,"wait_s":0})", Request::TxnStatus{4, 0}},
      {"txn_status", R"({"ticket":4,"wait_s":600})", Request::TxnStatus{4, 60000}},
      {"txn_status", R"({"ticket":4})", Request::TxnStatus{4, 30000}},
      {"request_floor", R"({"port":"b","reason":"r","seconds":100000})", Request::RequestFloor{"b", "r", 100000}},
      {"request_floor", R"({"port":"b","reason":"r"})", Request::RequestFloor{"b", "r", 600}},
      {"tail", R"({"port":"b"})", Request::Tail{"b", 50, 16384, false}},
      {"tail", R"({"port":"b","timestamps":true,"lines":3})", Request::Tail{"b", 3, 16384, true}},
      {"read", R"({"port":"b","since":"start"})", Request::Read{"b", Since::Start{}, 16384, false}},
      {"search", R"({"port":"b","pattern":"p"})", Request::Search{"b", "p", Since::AgoMs{3600000}, 20, 0}},
      {"timeline", "{}", Request::Timeline{{}, Since::AgoMs{600000}, std::nullopt, 16384}},
      {"send", R"({"port":"b","ctrl":"c"})", Request::Send{"b", zarv_proto::control::SendInput::Ctrl{U'c'}}},
      {"send", R"({"port":"b","raw":"\\r"})", Request::Send{"b", zarv_proto::control::SendInput::Raw{"\\r"}}},
      {"reset", R"({"port":"b"})", Request::Reset{"b", false}},
      {"skill", R"({"port":"b"})", Request::ReadSkill{"b"}},
      {"propose_skill", R"({"port":"b","notes":"n"})", Request::ProposeSkill{"b", "n", std::nullopt}},
      {"request_secret", R"({"port":"b","reason":"r"})", Request::RequestSecret{"b", "r"}},
      {"ports", R"({"anything":[1,2]})", Request::Ports{}},
  };
  for (const Case& c : cases) {
    Harness h;
    // The ports tool expects a Ports reply and reports any other as unexpected; the remaining
    // tools here can take the plain Ok.
    h.answer = [](const Request& r) -> Answer {
      if (std::holds_alternative<Request::Ports>(r.value)) return Reply::Ports{};
      return Reply::Ok{};
    };
    h.call(c.tool, c.arguments);
    // Stops here if nothing was sent, since the next line reads sent[0]. More than one request for
    // a call is a failure too.
    ASSERT_EQ(h.sent.size(), 1u) << c.tool << " " << c.arguments;
    EXPECT_EQ(h.sent[0], c.expected) << c.tool << " " << c.arguments << "\n" << h.sent[0].debug();
  }
}

// A scope does more than refuse: it filters the port list and fills in the ports of a timeline
// that names none.
TEST(McpServer, ScopeNarrowsPortsAndTimeline) {
  ZarvOptions scoped;
  scoped.port_scope = std::vector<std::string>{"a", "b"};
  Harness h(scoped);
  h.answer = [](const Request& r) -> Answer {
    if (std::holds_alternative<Request::Ports>(r.value)) {
      zarv_proto::PortInfo a, b, c;
      a.name = "a";
      b.name = "b";
      c.name = "c";
      // The reply is in the order c, b, a. The tool must drop c and keep the daemon's order for
      // the rest, so b is expected ahead of a and sorting would fail.
      return Reply::Ports{{c, b, a}};
    }
    return Reply::Timeline{"", 0, 0};
  };
  std::string ports = text_of(h.call("ports", "{}"));
  EXPECT_EQ(ports.find("c —"), std::string::npos) << ports;
  EXPECT_LT(ports.find("b —"), ports.find("a —")) << ports;
  // Without a scope this call sends an empty port list, as the defaults test shows. With one it
  // must name a and b, or the daemon would be asked for a timeline the scope does not narrow.
  h.call("timeline", "{}");
  auto* t = std::get_if<Request::Timeline>(&h.sent.back().value);
  // back() is the timeline request because the ports call before it was sent first.
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->ports.size(), 2u);
  EXPECT_TRUE(t->ports[0].ends_with("a") && t->ports[1].ends_with("b"));
}

// Separates three things: whether the tool result is an error, what text it carries, and whether
// the daemon replied at all.
TEST(McpServer, ReplyErrorsAndTransactionFlags) {
  using zarv_proto::control::TxnResult;
  using zarv_proto::control::TxnStatus;
  struct Case {
    const char* what;
    Answer answer;
    std::string text;
    bool error;
    size_t unreplied = 0;  // calls the daemon did not answer
  };
  // Varies only the status, so the differing text and error flag of the transaction rows come from
  // that alone.
  auto txn = [](TxnStatus s) { return Reply(Reply::Txn{TxnResult::make("b", s, zarv_proto::control::Context::Linux)}); };
  // Pending and done leave isError false, while denied and needs login set it. Pending has to stay
  // a success because the human may still decide, and the client can ask again with txn_status.
  const Case cases[] = {
      {"daemon error: its message alone", Reply::Error{"unknown port `b`"}, "unknown port `b`", true},
      {"requester error", std::unexpected(std::string("the daemon closed the connection")),
       "the daemon closed the connection", true, 1},
      {"pending is not an error", txn(TxnStatus::Pending), "[b · waiting for the human]\n", false},
      {"done", txn(TxnStatus::Done), "[b · done]\n", false},
      {"denied", txn(TxnStatus::Denied), "[b · denied]\n", true},
      {"needs login", txn(TxnStatus::NeedsLogin), "[b · needs login]\n", true},
  };
  for (const Case& c : cases) {
    Harness h;
    // Gives the same reply to whatever is asked. Holding `c` by reference works because the
    // harness dies within the same loop pass.
    h.answer = [&](const Request&) { return c.answer; };
    json::Value r = h.call("exec", R"({"port":"b","command":"ls"})");
    EXPECT_EQ(text_of(r), c.text) << c.what;
    EXPECT_EQ(is_error(r), c.error) << c.what;
    EXPECT_EQ(r.get("result")->as_object()->size(), 2u) << "content and isError only";
    // An error reply still counts as a reply, so the first row expects 0. Only the requester's own
    // failure, a closed connection, raises the count to 1.
    EXPECT_EQ(h.handler->unreplied(), c.unreplied) << c.what;
  }
  Harness h;
  h.answer = [](const Request&) -> Answer { return Reply::Ok{}; };
  // A reply of the wrong kind is shown as text instead of failing the server. The 17 characters
  // compared are the length of "unexpected reply:", leaving out the rendered reply that follows.
  EXPECT_EQ(text_of(h.call("ports", "{}")).substr(0, 17), "unexpected reply:");
}

// Progress: five-second ticks come from the test.
struct ProgressCase {
  const char* what;
  const char* tool;
  const char* arguments;
  const char* meta;  // the "_meta" member's value, or nullptr
  // The exact messages in order, without the final result. Empty means that the call must send its
  // result and nothing before it.
  std::vector<std::string> notifications;
};

// Progress needs both a usable token and a tool that reports it. The seconds come from counting
// ticks, so two ticks give 5 and 10 although no time passes.
TEST(McpServer, ProgressWhileACallRuns) {
  // Integers and strings come back in the same JSON type. 1.5, true and 9223372036854775808, which
  // is 2^63 and one past the i64 maximum, are no usable tokens: the call still runs and answers,
  // only without progress. tail and release_floor stay silent even with a good token.
  const ProgressCase cases[] = {
      {"integer token", "wait", R"({"port":"b","pattern":"x"})", R"({"progressToken":7})",
       {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,"progress":5,"message":"waiting 5s"}})",
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,"progress":10,"message":"waiting 10s"}})"}},
      {"string token", "exec", R"({"port":"b","command":"x"})", R"({"progressToken":"abc"})",
       {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"abc","progress":5,"message":"waiting 5s"}})",
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"abc","progress":10,"message":"waiting 10s"}})"}},
      {"negative token", "txn_status", R"({"ticket":1})", R"({"progressToken":-2})",
       {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":-2,"progress":5,"message":"waiting 5s"}})",
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":-2,"progress":10,"message":"waiting 10s"}})"}},
      {"fraction token", "wait", R"({"port":"b","pattern":"x"})", R"({"progressToken":1.5})", {}},
      {"token beyond i64", "wait", R"({"port":"b","pattern":"x"})", R"({"progressToken":9223372036854775808})", {}},
      {"boolean token", "wait", R"({"port":"b","pattern":"x"})", R"({"progressToken":true})", {}},
      {"no _meta", "wait", R"({"port":"b","pattern":"x"})", nullptr, {}},
      {"tail never", "tail", R"({"port":"b"})", R"({"progressToken":7})", {}},
      {"release_floor never", "release_floor", R"({"port":"b"})", R"({"progressToken":7})", {}},
  };
  for (const ProgressCase& c : cases) {
    Harness h;
    h.hold = true;
    // Brings its own leading comma because it follows the arguments; with no meta the member is
    // left out entirely, not sent as null.
    std::string meta = c.meta ? std::string(R"(,"_meta":)") + c.meta : "";
    h.server->receive(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") + c.tool +
                      R"(","arguments":)" + c.arguments + meta + "}}");
    h.settle();
    // Settling after each tick lets its message go out and the ticker start waiting again before
    // the next one.
    for (int i = 0; i < 2; ++i) {
      h.tick.notify_waiters();
      h.settle();
    }
    // Ends the held exchange, so the result must come after both progress messages.
    h.release.notify_one();
    h.settle();
    // Ticks after the result send nothing.
    h.tick.notify_waiters();
    h.settle();
    // One more than the notifications, for the result. It is an ASSERT because the loop below
    // indexes `out` by the expected count.
    ASSERT_EQ(h.out.size(), c.notifications.size() + 1) << c.what;
    for (size_t i = 0; i < c.notifications.size(); ++i) EXPECT_EQ(h.out[i], c.notifications[i]) << c.what;
    EXPECT_NE(h.out.back().find(R"("result")"), std::string::npos) << c.what;
  }
}

// Cancelling must stop both outputs of a call, its progress and its result, and also end the
// exchange with the daemon.
TEST(McpServer, CancelledCallSendsNothingMoreAndClosesItsExchange) {
  Harness h;
  h.hold = true;
  h.server->receive(
      R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait","arguments":{"port":"b","pattern":"x"},"_meta":{"progressToken":7}}})");
  h.settle();
  h.tick.notify_waiters();
  h.settle();
  // The one progress message proves the call is running and ticking before it is cancelled, and it
  // is the count that must not grow afterwards.
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_EQ(h.open_exchanges, 1);
  // Another id is not touched.
  h.server->receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"x"}})");
  h.settle();
  EXPECT_EQ(h.open_exchanges, 1);
  h.server->receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w","reason":"r"}})");
  h.settle();
  // The exchange was never released, so only the cancellation can have ended it.
  EXPECT_EQ(h.open_exchanges, 0);
  EXPECT_EQ(h.server->in_flight(), 0u);
  // Both late events are fired on purpose: a leftover ticker would send "waiting 10s" and a
  // leftover call its result.
  h.tick.notify_waiters();
  h.release.notify_one();
  h.settle();
  EXPECT_EQ(h.out.size(), 1u) << h.out.back();
  // A call cancelled is not one the daemon failed to answer.
  EXPECT_EQ(h.handler->unreplied(), 0u);
}

// This limit sits in the handler, between an accepted call and the daemon. The server's own
// running bound is left open here, so all four calls start and the last two wait for an exchange.
TEST(McpServer, InFlightExchangesAreCappedPerHandlerAndQueueInOrder) {
  ZarvOptions o;
  o.max_in_flight = 2;
  Harness h(o);
  h.hold = true;
  for (int i = 1; i <= 4; ++i)
    h.server->receive(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                      R"(,"method":"tools/call","params":{"name":"tail","arguments":{"port":"p)" + std::to_string(i) +
                      R"("}}})");
  h.settle();
  // Calls 1 and 2 hold the two places; 3 and 4 are queued and have sent nothing yet.
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.open_exchanges, 2);
  // A queued call stays cancellable, and leaves the queue.
  h.server->receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  h.settle();
  // One exchange ends and frees one place. Call 3 has left the queue, so the place must go to call
  // 4, whose port is p4.
  h.release.notify_one();
  h.settle();
  ASSERT_EQ(h.sent.size(), 3u);
  EXPECT_EQ(std::get<Request::Tail>(h.sent[2].value).port, "p4");
  // One release for each exchange still open, those of calls 2 and 4.
  h.release.notify_one();
  h.release.notify_one();
  h.settle();
  // Calls 1, 2 and 4 are answered; the cancelled call 3 gets nothing.
  EXPECT_EQ(h.out.size(), 3u);
  EXPECT_EQ(h.server->in_flight(), 0u);
}

// Here the bound is the server's own: calls past it are not started at all and are counted by
// waiting(), not in_flight().
TEST(McpServer, CallsBeyondTheRunningBoundWaitTheirTurnAndStayCancellable) {
  Harness h({}, true, 2);
  h.hold = true;
  std::vector<int> over;  // the calls that need nothing more, in order
  // The second argument of receive is called when a call is finished with, whether it was
  // answered, cancelled or dropped. `over` is destroyed before the harness, so every callback has
  // to have run by the end of the test, which drop_all sees to.
  auto call = [&](int i) {
    h.server->receive(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                          R"(,"method":"tools/call","params":{"name":"tail","arguments":{"port":"p)" +
                          std::to_string(i) + R"("}}})",
                      [&over, i] { over.push_back(i); });
  };
  for (int i = 1; i <= 5; ++i) call(i);
  h.settle();
  EXPECT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.server->in_flight(), 2u);
  EXPECT_EQ(h.server->waiting(), 3u);
  // Other requests are answered meanwhile.
  EXPECT_EQ(json::to_compact(*h.one(R"({"jsonrpc":"2.0","id":"p","method":"ping"})").get("result")), "{}");
  // A waiting call cancelled leaves the line unanswered.
  h.server->receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  h.settle();
  // The callback runs for a call that never started and gets no answer; otherwise whoever waits on
  // it would wait for good.
  EXPECT_EQ(over, std::vector<int>{3});
  EXPECT_EQ(h.server->waiting(), 2u);
  // A call ending lets the next one in, in order.
  h.release.notify_one();
  h.settle();
  ASSERT_EQ(h.sent.size(), 3u);
  // Call 1 ended and 3 was cancelled, so 4 is next in line while 5 keeps waiting.
  EXPECT_EQ(std::get<Request::Tail>(h.sent[2].value).port, "p4");
  EXPECT_EQ(over, (std::vector<int>{3, 1}));
  // Dropping everything ends the running and the waiting calls alike, unanswered.
  h.server->drop_all();
  h.settle();
  // The order in which dropped calls finish is not fixed, so everything after the known 3 and 1 is
  // sorted before comparing.
  std::sort(over.begin() + 2, over.end());
  EXPECT_EQ(over, (std::vector<int>{3, 1, 2, 4, 5}));
  EXPECT_EQ(h.out.size(), 2u);  // the ping and call 1
  EXPECT_EQ(h.open_exchanges, 0);
}

// `zarv mcp`'s bound: as many long calls as it documents run at once, and a quick call is
// answered while they all wait.
TEST(McpServer, LongCallsRunToTheBoundAndAQuickOneIsAnsweredBesideThem) {
  // The handler's limit is raised to match the server's; a lower one would keep some running calls
  // from reaching the daemon and spoil the count of `sent`.
  ZarvOptions o;
  o.max_in_flight = MAX_RUNNING;
  Harness h(o, true, MAX_RUNNING);
  h.hold = true;
  // Holds only the waits, so the tail below is delayed by nothing except the server's or handler's
  // own limits.
  h.held = [](const Request& r) { return std::holds_alternative<Request::Wait>(r.value); };
  // One call more than the bound, so exactly one has to wait.
  for (size_t i = 1; i <= MAX_RUNNING + 1; ++i)
    h.server->receive(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                      R"(,"method":"tools/call","params":{"name":"wait","arguments":{"port":"b","pattern":"x"}}})");
  h.settle();
  EXPECT_EQ(h.sent.size(), MAX_RUNNING);
  EXPECT_EQ(h.server->waiting(), 1u);
  // Every place for long calls is taken and one more is waiting, yet the tail must not queue
  // behind them. call() also expects exactly one message, so no wait may be answered here.
  json::Value tail = h.call("tail", R"({"port":"b"})", 1000);
  EXPECT_EQ(json::to_compact(*tail.get("id")), "1000");
  EXPECT_NE(tail.get("result"), nullptr);
  // The long call that waited runs once one ends.
  h.release.notify_one();
  h.settle();
  EXPECT_EQ(h.server->waiting(), 0u);
  // Ends the waits still held, so none is left running when the test returns.
  h.server->drop_all();
  h.settle();
}

// Dropping is like cancelling every call at once: no answers, and the exchanges are closed.
TEST(McpServer, DropAllAnswersNothing) {
  Harness h;
  h.hold = true;
  h.server->receive(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tail","arguments":{"port":"b"}}})");
  h.settle();
  h.server->drop_all();
  h.settle();
  // A late release must find no exchange left that could still produce an answer.
  h.release.notify_one();
  h.settle();
  EXPECT_TRUE(h.out.empty());
  EXPECT_EQ(h.open_exchanges, 0);
  // The exchange was ended from this side, so it is not held against the daemon.
  EXPECT_EQ(h.handler->unreplied(), 0u);
}

}  // namespace
