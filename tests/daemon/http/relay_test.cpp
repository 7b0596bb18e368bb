/*
 * Checks what a web sign-in may send on to the daemon and when an open session loses its sign-in.
 * A confinement made from the caller sees traffic both ways: replies pass through trim, which
 * tells it the tickets the caller was shown, and requests pass through admit, which forwards,
 * rewrites or refuses them. Tickets must therefore be trimmed before a decision on them is
 * admitted. The revocation tests run the session's watch on a frozen clock and withdraw the token
 * by rewriting the token file.
 */
#include "daemon/http/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/test_clock.h"
#include "web_fixture.h"

namespace http = zarv_daemon::http;
using http::Role;
using http::Who;
using zarv_proto::Request;
using zarv_proto::control::Ticket;

namespace {

// Text that does not parse is recorded as a failure, and the test goes on with a default request
// instead of dereferencing an empty result.
Request parse(const char* text) {
  auto r = Request::from_json(text);
  EXPECT_TRUE(r) << text;
  return r.value_or(Request{});
}

// What the relay forwards for a caller that was shown `tickets` (trimmed to its ports).
std::string outcome(const Who& who, const char* text, const std::vector<Ticket>& tickets = {}) {
  // Each call starts with a new confinement, so no ticket is carried over from one case to the
  // next. The trim has to come before admit, because a scoped caller may decide only tickets it
  // has seen in a reply.
  auto confinement = http::web_confinement(who);
  (void)confinement.trim(zarv_proto::Reply(zarv_proto::Reply::Tickets{tickets}));
  auto r = confinement.admit(parse(text));
  if (!r) return "refused: " + r.error();
  return r->to_json();
}

TEST(Relay, HelloNamesTheWebCaller) {
  // Only the viewer's role is spelled out; an owner is named without one.
  EXPECT_EQ(http::hello_client(Who{"bob", Role::Viewer, {}, {}}), "bob@web (viewer)");
  EXPECT_EQ(http::hello_client(Who{"alice", Role::Owner, {}, {}}), "alice@web");
}

TEST(Relay, WebRequestRules) {
  Who owner{"o", Role::Owner, std::nullopt, std::nullopt};
  Who viewer{"v", Role::Viewer, std::nullopt, std::nullopt};
  Who scoped{"s", Role::Owner, std::vector<std::string>{"a", "c"}, std::nullopt};
  // An empty list means limited to no port at all, whereas nullopt means not limited. This caller
  // may still list ports, see approvals and detach, but may not attach or decide.
  Who none{"n", Role::Owner, std::vector<std::string>{}, std::nullopt};
  Who scoped_viewer{"sv", Role::Viewer, std::vector<std::string>{"a"}, std::nullopt};
  // Ticket 7 is on port "a" and ticket 8 on port "b". For the caller limited to "a" and "c" the
  // trim keeps only 7, so 8 is refused in the same words as 9, which does not exist.
  std::vector<Ticket> tickets(2);
  tickets[0].id = 7;
  tickets[0].port = "a";
  tickets[1].id = 8;
  tickets[1].port = "b";

  // Asks for write access outright, so that a viewer's request has something to be turned down to
  // read-only.
  const char* attach_rw = R"({"type":"attach","port":"a","from":{"kind":"tail_lines","value":200},"read_only":false})";
  const char* attach_b = R"({"type":"attach","port":"b","from":{"kind":"tail_lines","value":200},"read_only":false})";
  const char* decide7 = R"({"type":"decide","ticket":7,"decision":"once"})";
  const char* decide8 = R"({"type":"decide","ticket":8,"decision":"once"})";
  const char* decide9 = R"({"type":"decide","ticket":9,"decision":"once"})";
  const char* secret8 = R"({"type":"secret_input","ticket":8,"data":"pw"})";

  struct Case {
    const char* what;
    const Who& who;
    const char* request;
    std::string expect;  // a prefix of the outcome
  } cases[] = {
      {"owner attaches as asked", owner, attach_rw, R"({"type":"attach","port":"a",)"},
      {"viewer attach becomes read-only", viewer, attach_rw, "{\"type\":\"attach\""},
      {"viewer may not decide", viewer, decide7, "refused: view only"},
      {"viewer may not break", viewer, R"({"type":"break"})", "refused: view only"},
      {"viewer may not freeze", viewer, R"({"type":"freeze"})", "refused: view only"},
      {"viewer may list", viewer, R"({"type":"ports"})", R"({"type":"ports"})"},
      {"owner freezes", owner, R"({"type":"freeze"})", R"({"type":"freeze"})"},
      {"scoped decides its own port's ticket", scoped, decide7, R"({"type":"decide","ticket":7)"},
      {"scoped: ticket of another port", scoped, decide8, "refused: this sign-in is limited to other ports"},
      {"scoped: ticket not open", scoped, decide9, "refused: this sign-in is limited to other ports"},
      {"scoped break acts on its own attachment", scoped, R"({"type":"break"})", R"({"type":"break"})"},
      {"viewer with ports may not break", scoped_viewer, R"({"type":"break"})", "refused: view only"},
      {"scoped: secret of another port", scoped, secret8, "refused: this sign-in is limited to other ports"},
      {"scoped attach in scope is rewritten", scoped, attach_rw, R"({"type":"attach","port":"@zarv:a")"},
      {"scoped attach out of scope", scoped, attach_b, "refused: This connection is limited to its assigned ports."},
      {"scoped may not freeze", scoped, R"({"type":"freeze"})", "refused: "},
      {"empty scope lists ports", none, R"({"type":"ports"})", R"({"type":"ports"})"},
      {"empty scope detaches", none, R"({"type":"detach"})", R"({"type":"detach"})"},
      {"empty scope approvals", none, R"({"type":"approvals"})", R"({"type":"approvals"})"},
      {"empty scope attaches nothing", none, attach_rw, "refused: "},
      {"empty scope decides nothing", none, decide7, "refused: this sign-in is limited to other ports"},
      {"scoped viewer attach read-only", scoped_viewer, attach_rw, R"({"type":"attach","port":"@zarv:a")"},
  };
  // Only the start of the outcome is compared. A bare "refused: " in the table accepts any reason,
  // and an attach is matched up to its port without looking at the fields behind it.
  for (auto& c : cases) {
    std::string got = outcome(c.who, c.request, tickets);
    EXPECT_TRUE(got.starts_with(c.expect)) << c.what << ": " << got;
  }
  // The table's prefixes end before the read_only field, so the flag is checked here. The viewer
  // without a port list and the one with it must both be forced to read-only.
  for (const Who* w : {&viewer, &scoped_viewer}) {
    auto r = http::web_confinement(*w).admit(parse(attach_rw));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::get<Request::Attach>(r->value).read_only);
  }
  // The counterpart: an owner's attach keeps the write access it asked for.
  auto r = http::web_confinement(owner).admit(parse(attach_rw));
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::get<Request::Attach>(r->value).read_only);
}

// A ticket that was closed is no longer one the caller may decide.
TEST(Relay, ClosedTicketsCannotBeDecided) {
  Who scoped{"s", Role::Owner, std::vector<std::string>{"a"}, std::nullopt};
  // One confinement serves the whole test, since the open tickets are state that it keeps between
  // calls.
  auto confinement = http::web_confinement(scoped);
  Ticket t;
  t.id = 7;
  t.port = "a";
  ASSERT_TRUE(confinement.trim(zarv_proto::Reply(zarv_proto::Reply::Ticket{t})));
  EXPECT_TRUE(confinement.admit(parse(R"({"type":"decide","ticket":7,"decision":"once"})")));
  // The closing reply itself still reaches the caller. It also takes ticket 7 off the list, so the
  // same decision that was admitted above is now refused.
  ASSERT_TRUE(confinement.trim(zarv_proto::Reply(zarv_proto::Reply::TicketClosed{7, "approved", std::nullopt})));
  EXPECT_EQ(confinement.admit(parse(R"({"type":"decide","ticket":7,"decision":"once"})")).error(),
            "this sign-in is limited to other ports");
}

}  // namespace

// ---- revocation: an open session or call looks again at its sign-in on the clock's pace

namespace {

// One session's watch over a state directory with a single viewer. Nothing here signals `stop`, so
// `ended` does not come from a shutdown, and time moves only when a test advances the clock.
struct RevokedRig {
  zarv_test_web::StateDir s;
  std::shared_ptr<zarv_test::TestClock> clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  std::pair<http::StopSender, http::StopReceiver> stop = zarv_rt::Watch<std::monostate>::make(std::monostate{});
  bool ended = false;
  boost::asio::io_context io;  // last: a session still waiting goes before what it waits on

  RevokedRig() { s.add("viewer-token", "bob", "viewer"); }
  void watch(const Who& who) {
    // The coroutine keeps its own clone of the caller, as it goes on after watch() has returned.
    // Nothing runs before run() is called.
    boost::asio::co_spawn(io, [this, w = who.clone()]() -> boost::asio::awaitable<void> {
      co_await http::revoked(s.gate, w, stop.second, *clock);
      ended = true;
    }, boost::asio::detached);
  }
  // All that happens before the frozen clock moves.
  void run() { zarv_test::settle(io); }
};

TEST(Revoked, NoticedAtTheNextCheckOnTheClock) {
  RevokedRig r;
  http::Headers h;
  h.add("Authorization", "Bearer viewer-token");
  auto who = http::identify(r.s.gate, h);
  ASSERT_TRUE(who);
  r.watch(*who);
  r.run();
  EXPECT_FALSE(r.ended);
  // Withdraws the sign-in: the token file is replaced by one without entries, while the session
  // still holds the caller it was opened with.
  r.s.entries.clear();
  r.s.write();
  // Stops one millisecond short of the check, and the next advance adds that millisecond. Together
  // they pin the check to its exact time, neither early nor late.
  r.clock->advance(http::REVOCATION_CHECK - std::chrono::milliseconds(1));
  r.run();
  EXPECT_FALSE(r.ended) << "looked again before its time";
  r.clock->advance(std::chrono::milliseconds(1));
  r.run();
  EXPECT_TRUE(r.ended);

  RevokedRig gone;  // a sign-in already withdrawn ends at once, with no time passing
  gone.s.entries.clear();
  gone.s.write();
  // The caller was identified in the first rig, but this gate no longer knows its token. The clock
  // is never advanced, so the watch has to look once before it first waits.
  gone.watch(*who);
  gone.run();
  EXPECT_TRUE(gone.ended);
}

}  // namespace
