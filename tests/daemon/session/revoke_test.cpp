// Sessions against a real daemon object with no ports: the hello limit, revocation, what a
// client confined to some ports is shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/daemon.h"
#include "daemon/session/role.h"
#include "daemon/session/session.h"
#include "serial/device_source.h"
#include "session_rig.h"
#include "store/event.h"
#include "store/segment.h"
#include "support/test_clock.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarv_daemon::session::Link;
using zarv_daemon::session::Outbox;
using zarv_daemon::Role;
using zarv_proto::Frame;
using zarv_proto::Reply;

using session_rig::Client;
using session_rig::SessionRig;

// The tests take a principal to be the client name, a `#` and the number given to `start`: this
// hello from a client started with 42 makes `bot#42`.
const char* HELLO_BOT = R"({"type":"hello","proto":1,"client":"bot"})";
// It differs from HELLO_BOT in the client name alone, so the `@ssh` in it is what makes the tests
// expect a revocation when the client hangs up.
const char* HELLO_REMOTE = R"({"type":"hello","proto":1,"client":"x@ssh"})";
const char* PORTS = R"({"type":"ports"})";

// A client has the hello limit to say hello; one that said it stays however long it is quiet.
TEST_F(SessionRig, AClientThatDoesNotSayHelloInTimeIsClosedWithoutAWord) {
  struct Case {
    const char* name;
    Role role;
    bool hello;
  };
  const Case cases[] = {
      {"silent agent", Role::Agent, false},
      {"silent person", Role::Human, false},
      {"agent that said hello", Role::Agent, true},
      {"person that said hello", Role::Human, true},
  };
  // Time moves only through `advance`, so the 9 s and 2 s steps below are exact however slowly the
  // machine runs.
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  zarv_daemon::session::SessionDeps deps{clock, {.hello = 10s}};
  std::vector<Client> clients;
  for (const Case& c : cases) {
    // Each client gets its own number, 70 to 73, and with it a principal of its own. All four
    // share the one clock and the 10 s limit.
    clients.push_back(start(c.role, 70 + static_cast<int>(clients.size()), std::nullopt, deps));
    if (c.hello) clients.back().send(HELLO_BOT);
  }
  // A first reply shows that the hello was handled. Moving the clock earlier could time out a
  // client whose hello was still on its way.
  auto greeted = [&] {
    for (size_t i = 0; i < clients.size(); ++i)
      if (cases[i].hello && clients[i].written->empty()) return false;
    return true;
  };
  ASSERT_TRUE(run_until(greeted));
  // Every session is waiting on the clock before it is moved.
  ASSERT_TRUE(run_until([&] { return clock->sleeping_beyond(9s); }));

  // 9 s is still within the 10 s limit, so nobody may be closed yet. The short real run after it
  // gives a session that wrongly ended the chance to show it.
  clock->advance(9s);
  io_.run_for(20ms);
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_FALSE(*clients[i].ended) << cases[i].name;

  // 9 s + 2 s = 11 s, past the limit for the two silent clients.
  clock->advance(2s);
  auto silent_ended = [&] {
    for (size_t i = 0; i < clients.size(); ++i)
      if (!cases[i].hello && !*clients[i].ended) return false;
    return true;
  };
  EXPECT_TRUE(run_until(silent_ended));
  // The wait above ends once the silent clients are gone; this extra run would expose a greeted
  // client that is closed along with them.
  io_.run_for(20ms);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(*clients[i].ended, !cases[i].hello);
    if (cases[i].hello) {
      // Exactly one reply, the welcome: passing the limit sends nothing to a client that said
      // hello.
      ASSERT_EQ(clients[i].written->size(), 1u);
      EXPECT_TRUE(std::holds_alternative<Reply::Welcome>((*clients[i].written)[0].value));
      // Still answered after the limit.
      clients[i].send(PORTS);
    } else {
      EXPECT_TRUE(clients[i].written->empty());
    }
  }
  // The requests were all sent in the loop above; here each greeted client must reach two replies,
  // its welcome and the answer to PORTS.
  for (size_t i = 0; i < clients.size(); ++i) {
    if (cases[i].hello) {
      EXPECT_TRUE(run_until([&] { return clients[i].written->size() == 2; })) << cases[i].name;
    }
  }
}

TEST_F(SessionRig, ARevokedAgentsNextRequestEndsItsSessionWithoutAReply) {
  Client c = start(Role::Agent, 42);
  c.send(HELLO_BOT);
  c.send(PORTS);
  ASSERT_TRUE(run_until([&] { return c.written->size() == 2; }));
  EXPECT_TRUE(std::holds_alternative<Reply::Ports>((*c.written)[1].value));

  // Revocation goes by the full principal, number included, which is why the client started with
  // 43 below is still served under the same name.
  daemon_->approvals()->revoke_principal("bot#42");
  c.send(PORTS);
  EXPECT_TRUE(run_until([&] { return *c.ended; }));
  // Still the welcome and the first port list: the request sent after the revocation ended the
  // session and got no answer, not even an error.
  EXPECT_EQ(c.written->size(), 2u);
  // The same agent from another process is another principal.
  Client again = start(Role::Agent, 43);
  again.send(HELLO_BOT);
  again.send(PORTS);
  ASSERT_TRUE(run_until([&] { return again.written->size() == 2; }));
  EXPECT_TRUE(std::holds_alternative<Reply::Ports>((*again.written)[1].value));
}

// Two signals are kept apart here: `gone` says that the link dropped, while resetting `frames`
// ends the session's input. A remote agent must lose its rights on the first, without waiting for
// the second.
TEST_F(SessionRig, ARemoteAgentIsRevokedAsSoonAsItsLinkDrops) {
  Client remote = start(Role::Agent, 50);
  Client local = start(Role::Agent, 51);
  remote.send(HELLO_REMOTE);
  local.send(HELLO_BOT);
  ASSERT_TRUE(run_until([&] { return remote.written->size() == 1 && local.written->size() == 1; }));

  // The frames stay open: the session itself has not noticed anything yet.
  remote.gone.send_replace(true);
  // The local agent gets the same signal as a control, so that the later checks tell remote from
  // local.
  local.gone.send_replace(true);
  EXPECT_TRUE(run_until([&] { return revoked("x@ssh#50"); }));
  // The session is still open, so the revocation cannot have come from its end.
  EXPECT_FALSE(*remote.ended);
  EXPECT_FALSE(revoked("bot#51"));  // a local agent is not watched

  remote.frames.reset();
  local.frames.reset();
  EXPECT_TRUE(run_until([&] { return *remote.ended && *local.ended; }));
  // Checked again after the end of the session, since that is a second point at which a remote
  // agent is revoked and a local one must not be.
  EXPECT_FALSE(revoked("bot#51"));
}

// The counterpart of the test above: `gone` is never raised, so the revocation has to come from
// the end of the session itself.
TEST_F(SessionRig, ARemoteAgentsSessionEndRevokesIt) {
  Client remote = start(Role::Agent, 60);
  remote.send(HELLO_REMOTE);
  ASSERT_TRUE(run_until([&] { return remote.written->size() == 1; }));
  EXPECT_FALSE(revoked("x@ssh#60"));
  remote.frames.reset();  // hung up, without the reader raising client_gone
  EXPECT_TRUE(run_until([&] { return *remote.ended; }));
  EXPECT_TRUE(revoked("x@ssh#60"));
}

// The ports of each open ticket the client was shown, in order.
std::vector<std::string> shown_ports(const std::vector<Reply>& written) {
  std::vector<std::string> out;
  for (const Reply& r : written) {
    // A ticket sent on its own gives the bare port, one inside a list reply gets a `list:` prefix,
    // so the expected sequences show by which way each ticket arrived.
    if (auto* t = std::get_if<Reply::Ticket>(&r.value)) out.push_back(t->ticket.port);
    if (auto* list = std::get_if<Reply::Tickets>(&r.value))
      for (const auto& t : list->tickets) out.push_back("list:" + t.port);
  }
  return out;
}

TEST_F(SessionRig, AClientConfinedToSomePortsSeesOnlyTheirTickets) {
  auto approvals = daemon_->approvals();
  auto open = [&](const char* port) {
    auto t = approvals->open(port, "bot#7", "exec", "reboot", "");
    ASSERT_TRUE(t) << t.error();
  };
  open("a");
  open("b");
  // The third argument confines this client to port `a`; the second client leaves it out and
  // serves as the unrestricted comparison.
  Client confined = start(Role::Human, 70, std::vector<std::string>{"a"});
  Client everyone = start(Role::Human, 71);
  // The order matters for the expected sequences: `watch` first brings the tickets already open,
  // then `approvals` brings the same ones as a list.
  for (Client* c : {&confined, &everyone}) {
    c->send(R"({"type":"hello","proto":1,"client":"me"})");
    c->send(R"({"type":"watch","notifications":false})");
    c->send(R"({"type":"approvals"})");
  }
  auto listed = [](Client& c) {
    return std::ranges::any_of(*c.written, [](const Reply& r) { return std::holds_alternative<Reply::Tickets>(r.value); });
  };
  // Waiting for both lists before opening more puts the later tickets after them in each client's
  // sequence.
  ASSERT_TRUE(run_until([&] { return listed(confined) && listed(everyone); }));
  // Tickets opened while watching arrive as events, through the same view.
  open("b");
  open("a");
  // Six for the unrestricted client: two from `watch`, two in the list, two opened later. The
  // confined one should see half of that; `>= 3` lets a surplus reach the comparison below, which
  // then prints it.
  ASSERT_TRUE(run_until([&] { return shown_ports(*everyone.written).size() == 6; }));
  ASSERT_TRUE(run_until([&] { return shown_ports(*confined.written).size() >= 3; }));
  io_.run_for(20ms);  // room for anything it should not have been shown
  EXPECT_EQ(shown_ports(*confined.written), (std::vector<std::string>{"a", "list:a", "a"}));
  // The last two come as `b`, `a`, the order in which they were opened, and count as new tickets
  // although each port already had an open one.
  EXPECT_EQ(shown_ports(*everyone.written), (std::vector<std::string>{"a", "b", "list:a", "list:b", "b", "a"}));
}

TEST_F(SessionRig, RecentAnswersAtMostFiveHundredEntries) {
  fs::create_directories(paths_.ports / "lab");
  std::string journal;
  // Times step by 1,000,000 per entry, which the reply gives as one millisecond: entry `i` has
  // `time_ms` equal to `i`, and the newest is 699.
  for (int64_t i = 0; i < 700; ++i) journal += zarv_store::encode_event_line({i * 1000000, 0, "o", std::nullopt});
  std::ofstream(paths_.ports / "lab" / std::string(zarv_store::EVENTS_FILE)) << journal;
  Client c = start(Role::Human, 80);
  c.send(R"({"type":"hello","proto":1,"client":"me"})");
  ASSERT_TRUE(run_until([&] { return c.written->size() == 1; }));
  // 600 and 10000 both exceed the cap and yield 500 entries, though 700 are stored; 3 is below it
  // and yields 3.
  for (int limit : {600, 10000, 3}) {
    // Replies pile up in `written`, so each round waits for one more than it started with and
    // reads the last.
    size_t before = c.written->size();
    c.send(R"({"type":"recent","limit":)" + std::to_string(limit) + R"(,"agents_only":false})");
    ASSERT_TRUE(run_until([&] { return c.written->size() == before + 1; }));
    auto* recent = std::get_if<Reply::Recent>(&c.written->back().value);
    ASSERT_TRUE(recent) << c.written->back().to_json();
    EXPECT_EQ(recent->entries.size(), std::min<size_t>(limit, 500)) << limit;
    // The newest entry comes first whatever the limit, so a cut answer drops the oldest entries.
    EXPECT_EQ(recent->entries.front().time_ms, 699u);
  }
}

}  // namespace
