// The console loop itself, on a pseudo-terminal and a clock the test moves: a board that leaves
// a string open holds the console's notices back for exactly the hold, then they are shown.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/reply.h"
#include "support/test_clock.h"
#include "zarv/attach/session.h"

namespace zarv::attach {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarv_proto::Frame;
using zarv_proto::Reply;

// 1700000000 s after the Unix epoch is 22:13:20 UTC; with TZ set to UTC0, the time shown on a
// notice does not depend on the machine's zone.
const auto WALL = std::chrono::system_clock::time_point(1700000000s);

TEST(ConsoleLoop, HeldNoticesAreShownWhenTheHoldEndsOnTheLoopsClock) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  asio::io_context io;
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  std::string out;
  Attached a(term::Screen(term::ScreenIo{[&](std::string_view b) { out += b; }, [] { return WALL; }}), io.get_executor());
  a.steady = clock;
  a.port = "board";
  a.info.name = "board";
  a.state = zarv_proto::PortState::Open{};
  auto [tx, rx] = NetChannel::make(NET_CAPACITY);
  a.net_tx.emplace(std::move(tx));
  a.net_rx.emplace(std::move(rx));
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK), 0);
  auto tty = TtyInput::adopt(io.get_executor(), slave);
  ASSERT_TRUE(tty);
  bool ended = false;
  // This only queues the loop, which first runs inside settle. The coroutine refers to this
  // function's locals, so they must stay alive as long as io runs it.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await a.run(*tty);
    ended = true;
  }, asio::detached);

  zarv_proto::control::Ticket t;
  t.id = 3;
  t.port = "board";
  t.principal = "k#1";
  t.kind = "exec";
  t.payload = "rm -rf /data";
  t.context = "linux";
  // DCS and APC begun with ESC, then DCS as the single byte 0x90. That literal is split because
  // the hex escape would otherwise take the letters d and c as further digits.
  for (const char* open : {"\x1bPzz", "\x1b_apc", "\x90" "dcs"}) {
    out.clear();
    a.tickets.clear();
    // The board's bytes go first, so the request arrives while the string is already open.
    std::vector<Net> items{Frame{Frame::Data{a.cursor, open}}, Frame{Frame::Json{Reply(Reply::Ticket{t}).to_json()}}};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (auto& item : items) co_await a.net_tx->send(std::move(item));
    }, asio::detached);
    zarv_test::settle(io);
    ASSERT_EQ(a.tickets.size(), 1u) << open;
    EXPECT_EQ(out, open);
    // One millisecond short of the hold nothing more may appear; the next advance lands exactly on
    // it.
    clock.get()->advance(NOTICE_HOLD - 1ms);
    zarv_test::settle(io);
    EXPECT_EQ(out, open);
    EXPECT_FALSE(a.screen.shown(a.tickets[0].notice));
    clock.get()->advance(1ms);
    zarv_test::settle(io);
    // ST (ESC \) has to come before the notice, or the terminal would take the notice's text as
    // part of the open string.
    EXPECT_TRUE(out.starts_with(std::string(open) + "\x1b\\")) << out;
    EXPECT_NE(out.find("k#1 → board (linux): exec `rm -rf /data`"), std::string::npos) << out;
    EXPECT_TRUE(a.screen.shown(a.tickets[0].notice));
  }
  // The terminal hung up: the loop ends.
  ::close(master);
  // The hang-up comes from the kernel, not from the test clock, so this waits in real time: at
  // most 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !ended; ++i) io.run_for(10ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zarv::attach
