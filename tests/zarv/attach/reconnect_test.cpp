// The console's reconnect against a stand-in daemon on a socket pair: what it asks for, what
// it says, and what it resets.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/message_frame.h"
#include "proto/reply.h"
#include "zarv/attach/session.h"

namespace zarv::attach {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarv_proto::Reply;
using zarv_proto::Request;
using PS = zarv_proto::PortState;

// Taking whole days off 1700000000 leaves 80000 s, which is 22 h 13 min 20 s: the time in NOTE,
// given the UTC zone the fixture sets.
const auto WHEN = std::chrono::system_clock::time_point(1700000000s);
const std::string NOTE = "\x1b[0;2m[zarv 22:13:20] ";
const std::string NOTE_END = "\x1b[0m\r\n";

class Reconnect : public ::testing::Test {
 protected:
  Reconnect()
      : a(term::Screen(term::ScreenIo{[this](std::string_view b) { out += b; }, [] { return WHEN; }}), io.get_executor()) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    a.port = "ttyUSB0";
    a.info.name = "board";
    a.info.baud = 115200;
    a.cursor = 100;
    a.live_from = 100;
    auto [tx, rx] = NetChannel::make(NET_CAPACITY);
    a.net_tx.emplace(std::move(tx));
    a.net_rx.emplace(std::move(rx));
  }

  // A connection whose far end answers the first request with `answer` and records it.
  client::Conn daemon_answering(Reply answer) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto ex = io.get_executor();
    asio::co_spawn(ex, serve(asio::posix::stream_descriptor(ex, fds[1]), std::move(answer)), asio::detached);
    // Conn gets two descriptors for the same socket end. The second is a duplicate because each
    // stream_descriptor closes the one it owns; a shared number would be closed twice.
    return client::Conn(asio::posix::stream_descriptor(ex, fds[0]),
                        asio::posix::stream_descriptor(ex, ::fcntl(fds[0], F_DUPFD_CLOEXEC, 3)));
  }

  // Both arguments are taken by value, so they live in the coroutine's frame after
  // daemon_answering has returned. When the coroutine ends, s closes its end of the pair.
  asio::awaitable<void> serve(asio::posix::stream_descriptor s, Reply answer) {
    auto f = co_await zarv_proto::read_frame(s);
    if (f && *f) {
      auto r = zarv_proto::request_of(**f);
      if (r) asked.push_back(*r);
    }
    // The answer goes out even when no request could be read, so a bad request shows as a wrong
    // count in `asked`, not as a stall.
    co_await zarv_proto::write_json(s, answer);
  }

  void reconnect() {
    asio::co_spawn(io, a.reconnect(), asio::detached);
    // Returns as soon as no work is left, with 5 s as the ceiling. Running out of work stops the
    // context, so without the restart the next call would return at once.
    io.run_for(5s);
    io.restart();
  }

  std::string take() {
    std::string s;
    s.swap(out);
    return s;
  }

  // io and out stand before a because a's initializer takes io's executor and its screen writes
  // into out; members are built in this order and destroyed in reverse.
  asio::io_context io;
  std::string out;
  Attached a;
  std::vector<Request> asked;
};

TEST_F(Reconnect, FromTheCursorByThePortsNameAndWhatWasRotated) {
  zarv_proto::PortInfo info = a.info;
  info.state = PS::Absent{};
  info.frozen = true;
  // State left over from the lost connection, set so that the checks below can tell what a
  // successful attach clears from what it keeps.
  a.tickets.push_back({});
  a.keys.start_secret(1);
  a.secret_for = Asked{};
  a.refused = true;
  a.reconnecting = true;
  a.last_failure = "the daemon isn't running";
  a.history_until = 7;
  a.reconnect_to = [&](const client::Target&) -> asio::awaitable<zarv_base::Result<client::Conn>> {
    // The console stopped at 100 and the daemon can resume only from 150, so 150 − 100 = 50 bytes
    // are reported lost; 170 becomes live_from.
    co_return daemon_answering(Reply::Attached{info, 150, 170});
  };
  reconnect();
  ASSERT_EQ(asked.size(), 1u);
  // The port's name, not the device typed: an unplugged device no longer resolves.
  EXPECT_EQ(asked[0], Request(Request::Attach{"board", zarv_proto::Since::Cursor{100}, false}));
  EXPECT_EQ(take(), NOTE + "50 bytes were rotated out of the log meanwhile" + NOTE_END + NOTE + "reconnected" + NOTE_END + NOTE +
                        "ttyUSB0: device not present — waiting for it" + NOTE_END +
                        "\x1b]2;zarv · ttyUSB0 · 115200 · absent · agents frozen\x07");
  EXPECT_EQ(a.cursor, 150u);
  EXPECT_EQ(a.live_from, 170u);
  EXPECT_EQ(a.history_until, 7u);  // kept
  EXPECT_TRUE(a.tickets.empty());
  // The secret's keys stay in its entry, which sends nothing once it ends.
  EXPECT_EQ(a.keys.secret_ticket(), 1u);
  EXPECT_EQ(a.secret_for->closed, "the connection to the daemon was lost");
  EXPECT_FALSE(a.refused);
  EXPECT_FALSE(a.reconnecting);
  EXPECT_FALSE(a.last_failure);
  EXPECT_FALSE(a.deadline);
  EXPECT_TRUE(a.frozen);
}

TEST_F(Reconnect, NothingMissed) {
  zarv_proto::PortInfo info = a.info;
  info.state = PS::Open{};
  a.reconnect_to = [&](const client::Target&) -> asio::awaitable<zarv_base::Result<client::Conn>> {
    // The daemon resumes right at the cursor, 100, so nothing counts as missed; the 180 for live
    // output makes no difference to that.
    co_return daemon_answering(Reply::Attached{info, 100, 180});
  };
  reconnect();
  EXPECT_EQ(take(), NOTE + "reconnected — nothing was missed" + NOTE_END + "\x1b]2;zarv · ttyUSB0 · 115200 · open\x07");
  EXPECT_EQ(a.cursor, 100u);
}

TEST_F(Reconnect, EachReasonIsToldOnce) {
  // Only the trimmed first line counts, compared with the failure before it. Five attempts give
  // three notices: the second repeats the first, the fourth equals the third once trimmed, and the
  // fifth is told again because it differs from the fourth.
  std::vector<std::string> reasons = {"the daemon isn't running — `zarv daemon start` brings it back",
                                      "the daemon isn't running — `zarv daemon start` brings it back",
                                      "  ssh: connect to host lab: refused  \nsecond line",
                                      "ssh: connect to host lab: refused\nother second line",
                                      "the daemon isn't running — `zarv daemon start` brings it back"};
  size_t attempt = 0;
  a.reconnect_to = [&](const client::Target&) -> asio::awaitable<zarv_base::Result<client::Conn>> {
    // Each reconnect() call makes a single attempt and leaves the next one to the deadline; an
    // extra attempt would shift the reasons and make at() throw.
    co_return zarv_base::fail(zarv_base::ErrorKind::NotFound, reasons.at(attempt++));
  };
  a.retry = 1000ms;
  for (size_t i = 0; i < reasons.size(); ++i) {
    // Read before the attempt, so the lower bound on the deadline holds however long the attempt
    // takes.
    auto before = std::chrono::steady_clock::now();
    reconnect();
    ASSERT_TRUE(a.deadline);
    EXPECT_GE(*a.deadline, before + 1000ms);
  }
  EXPECT_EQ(take(), NOTE + "reconnect failed: the daemon isn't running — `zarv daemon start` brings it back (retrying)" + NOTE_END +
                        NOTE + "reconnect failed: ssh: connect to host lab: refused (retrying)" + NOTE_END + NOTE +
                        "reconnect failed: the daemon isn't running — `zarv daemon start` brings it back (retrying)" + NOTE_END);
  // A refused attach is a failure too, in the daemon's words.
  a.reconnect_to = [&](const client::Target&) -> asio::awaitable<zarv_base::Result<client::Conn>> {
    // Here the connection itself succeeds and only the attach is turned down, so the check on
    // writer below shows that such a connection is not kept.
    co_return daemon_answering(Reply::Error{"no port named `board`"});
  };
  reconnect();
  EXPECT_EQ(take(), NOTE + "reconnect failed: no port named `board` (retrying)" + NOTE_END);
  EXPECT_FALSE(a.writer);
}

}  // namespace
}  // namespace zarv::attach
