// A session's time comes from its clock: the test moves it, so limits and the overview tick
// are reached without waiting them out.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "daemon/session/session.h"
#include "daemon/session/unix_link.h"
#include "session_rig.h"
#include "support/test_clock.h"

namespace session_time_test {

using namespace std::chrono_literals;
using session_rig::Client;
using session_rig::SessionRig;
using zarv_daemon::Role;
using zarv_proto::Reply;

const char* HELLO_ME = R"({"type":"hello","proto":1,"client":"me"})";

class SessionAtPort : public SessionRig {
 protected:
  std::string config() const override { return "[ports.lab]\nmatch = { path = \"ttyUSB9\" }\n"; }
};

// A person's input waits for the port as long as the port takes: the session reads none of the
// person's next frames meanwhile (their terminal waits, nothing is dropped), goes on sending
// output, and tells the person what the port could not send.
TEST_F(SessionAtPort, InputThePortHasNoRoomForHoldsThePersonsNextFrames) {
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  zarv_daemon::session::SessionDeps deps{clock, {.hello = 10s}};
  Client c = start(Role::Human, 90, std::nullopt, deps);
  c.send(HELLO_ME);
  c.send(R"({"type":"attach","port":"lab","from":{"kind":"head"},"read_only":false})");
  ASSERT_TRUE(run_until([&] { return c.count<Reply::Attached>() == 1; })) << c.written->back().to_json();
  auto& port = *fakes_.at("lab");

  struct Case {
    const char* name;
    std::string refused;  // what the port tells of bytes it did not send
  };
  const Case cases[] = {
      {"taken once there is room", ""},
      {"refused after all", "3 bytes you typed were not sent to lab: the device took nothing for 10 s"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t typed = port.typed.size();
    size_t errors = c.count<Reply::Error>();
    port.holding = true;
    c.type("one");
    ASSERT_TRUE(run_until([&] { return port.typed.size() == typed + 1; }));
    c.type("two");
    // However long the port takes: the session stays, and the next frame is not read.
    clock->advance(1h);
    io_.run_for(50ms);
    ASSERT_FALSE(*c.ended);
    EXPECT_EQ(port.typed.size(), typed + 1);
    size_t sent = c.data->size();
    port.record("out");
    ASSERT_TRUE(run_until([&] { return c.data->size() > sent; })) << "output goes on meanwhile";

    port.release(k.refused);
    ASSERT_TRUE(run_until([&] { return port.typed.size() == typed + 2; }));
    EXPECT_EQ(port.typed.back(), "two");
    if (k.refused.empty()) {
      io_.run_for(20ms);
      EXPECT_EQ(c.count<Reply::Error>(), errors);
    } else {
      ASSERT_TRUE(run_until([&] { return c.count<Reply::Error>() == errors + 1; }));
      EXPECT_EQ(c.written->back(), Reply(Reply::Error{k.refused}));
    }
    EXPECT_FALSE(*c.ended);
  }
}

// A person's input frame of up to 64 KiB goes to the port whole; a larger one is refused and
// the session goes on.
TEST_F(SessionAtPort, AnInputFrameOver64KiBIsRefusedAndTheSessionGoesOn) {
  Client c = start(Role::Human, 91);
  c.send(HELLO_ME);
  c.send(R"({"type":"attach","port":"lab","from":{"kind":"head"},"read_only":false})");
  ASSERT_TRUE(run_until([&] { return c.count<Reply::Attached>() == 1; }));
  auto& port = *fakes_.at("lab");
  c.type(std::string(65537, 'y'));
  c.type(std::string(65536, 'x'));
  ASSERT_TRUE(run_until([&] { return port.typed.size() == 1; }));
  EXPECT_EQ(port.typed[0], std::string(65536, 'x'));
  std::vector<std::string> errors;
  for (const Reply& r : *c.written)
    if (auto* e = std::get_if<Reply::Error>(&r.value)) errors.push_back(e->message);
  EXPECT_EQ(errors, std::vector<std::string>{"input frame exceeds 64 KiB"});
  EXPECT_FALSE(*c.ended);
}

// A console catching up on a port's backlog from the files, with others watching the port,
// gets one chunk per gap of its clock; the rest waits for the clock, not for real time.
TEST_F(SessionAtPort, AConsoleBehindIsFedAChunkPerGapOfItsClock) {
  auto& port = *fakes_.at("lab");
  port.record(std::string(200 * 1024, 'x'));
  auto found = daemon_->resolve("lab", false);
  ASSERT_TRUE(found) << found.error();
  // As many others watching as give the longest gap, a second.
  *found->handle.attach_count += 1000;

  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  zarv_daemon::session::SessionDeps deps{clock, {}};
  Client c = start(Role::Human, 92, std::nullopt, deps);
  c.send(HELLO_ME);
  c.send(R"({"type":"attach","port":"lab","from":{"kind":"start"},"read_only":true})");
  ASSERT_TRUE(run_until([&] { return !c.data->empty(); }));
  EXPECT_EQ((*c.data)[0].position, 0u);
  EXPECT_EQ((*c.data)[0].size, 64u * 1024);
  ASSERT_TRUE(run_until([&] { return clock->sleeping_beyond(900ms); }));
  io_.run_for(50ms);
  EXPECT_EQ(c.data->size(), 1u) << "the next chunk waits for its turn";

  clock->advance(1s);
  ASSERT_TRUE(run_until([&] { return c.data->size() == 2; })) << "fed on the clock's time";
  EXPECT_EQ((*c.data)[1].position, 64u * 1024);
  clock->advance(1s);
  ASSERT_TRUE(run_until([&] { return c.data->size() == 3; }));
  clock->advance(1s);
  ASSERT_TRUE(run_until([&] { return c.data->size() == 4; }));
  EXPECT_EQ((*c.data)[3].position + (*c.data)[3].size, 200u * 1024) << "the whole backlog, in order";
  *found->handle.attach_count -= 1000;
}

// A watching client is shown the overview at once and then on each tick of its clock, when it
// changed; ticks missed while the session was busy are not made up in a burst.
TEST_F(SessionRig, TheOverviewGoesOutOnTheSessionsTick) {
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  // A tick far longer than the test runs: only moving the clock brings one.
  zarv_daemon::session::SessionDeps deps{clock, {.hello = 10s, .tick = 1h}};
  Client c = start(Role::Human, 91, std::nullopt, deps);
  c.send(HELLO_ME);
  c.send(R"({"type":"watch","notifications":false})");
  ASSERT_TRUE(run_until([&] { return c.count<Reply::Overview>() == 1; }));
  auto frozen = [&] { return std::get<Reply::Overview>(c.written->back().value).frozen; };
  EXPECT_FALSE(frozen());

  daemon_->set_frozen(true);
  ASSERT_TRUE(run_until([&] { return clock->sleeping_beyond(59min); }));
  io_.run_for(50ms);
  EXPECT_EQ(c.count<Reply::Overview>(), 1u) << "nothing before the tick";
  clock->advance(1h);
  ASSERT_TRUE(run_until([&] { return c.count<Reply::Overview>() == 2; }));
  EXPECT_TRUE(frozen());

  // An unchanged overview is not sent again.
  clock->advance(1h);
  ASSERT_TRUE(run_until([&] { return clock->sleeping_beyond(59min); }));
  io_.run_for(20ms);
  EXPECT_EQ(c.count<Reply::Overview>(), 2u);

  // Three ticks missed: one overview, and the next tick a whole period later.
  daemon_->set_frozen(false);
  clock->advance(3h + 30min);
  ASSERT_TRUE(run_until([&] { return c.count<Reply::Overview>() == 3; }));
  EXPECT_FALSE(frozen());
  daemon_->set_frozen(true);
  ASSERT_TRUE(run_until([&] { return clock->sleeping_beyond(59min); })) << "the next tick is a period away";
  io_.run_for(20ms);
  EXPECT_EQ(c.count<Reply::Overview>(), 3u) << "no burst of the missed ticks";
  clock->advance(1h);
  ASSERT_TRUE(run_until([&] { return c.count<Reply::Overview>() == 4; }));
  EXPECT_TRUE(frozen());
}

}  // namespace session_time_test

namespace session_time_test {

// A frame once begun must be whole within the frame limit on the session's clock, else the
// link ends; a client quiet between frames is never cut off.
TEST(UnixLink, AFrameLeftUnfinishedEndsTheLinkWithinTheFrameLimitAndAQuarter) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  struct End {
    const char* name;
    std::string sent;  // what the peer writes, then it stalls
    std::optional<asio::local::stream_protocol::socket> peer;
    std::optional<zarv_daemon::session::Link> link;
  };
  End ends[] = {{"half a length", std::string(1, '\0'), {}, {}},
                {"length, half the body", std::string("\0\0\0\x10{\"ty", 8), {}, {}},
                {"quiet between frames", "", {}, {}}};
  for (End& e : ends) {
    asio::local::stream_protocol::socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    e.peer.emplace(std::move(theirs));
    asio::co_spawn(
        io,
        [](asio::local::stream_protocol::socket s, std::shared_ptr<zarv_test::TestClock> clock,
           End* e) -> asio::awaitable<void> {
          auto link = co_await zarv_daemon::session::unix_link(std::move(s), Role::Human, 30s, clock);
          if (link && *link) e->link.emplace(std::move(**link));
        }(std::move(ours), clock, &e),
        asio::detached);
  }
  auto run_until = [&](auto pred, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
    return pred();
  };
  ASSERT_TRUE(run_until([&] { return std::ranges::all_of(ends, [](End& e) { return e.link.has_value(); }); }, 20s));
  for (End& e : ends)
    if (!e.sent.empty()) asio::write(*e.peer, asio::buffer(e.sent));
  // The reader takes what was sent (the kernel holds none of it for the link any more), and
  // notes when the frame began, before the clock moves.
  auto unread = [](End& e) {
    int n = 0;
    return ::ioctl(e.peer->native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
  };
  ASSERT_TRUE(run_until([&] { return std::ranges::all_of(ends, [&](End& e) { return unread(e) == 0; }); }, 20s));
  zarv_test::settle(io);
  auto gone = [](End& e) { return e.link->gone.borrow(); };

  clock->advance(29s);
  io.run_for(20ms);
  for (End& e : ends) EXPECT_FALSE(gone(e)) << e.name;

  clock->advance(11s);
  EXPECT_TRUE(run_until([&] { return gone(ends[0]) && gone(ends[1]); }, 20s));
  for (End& e : ends) EXPECT_EQ(gone(e), !e.sent.empty()) << e.name;

  clock->advance(1h);
  io.run_for(20ms);
  EXPECT_FALSE(gone(ends[2])) << ends[2].name;
  ends[2].peer->close();
  EXPECT_TRUE(run_until([&] { return gone(ends[2]); }, 20s)) << "a hang-up ends it";
}

}  // namespace session_time_test
