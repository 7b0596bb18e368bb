// Reading frames from peers that announce more than they send.
#include "be32.h"
#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "proto/frame_within.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zarv_proto;
using zarv_base::ErrorKind;
using Sock = asio::local::stream_protocol::socket;

namespace {

// A socket that remembers the largest buffer each read offered: what the reader had
// allocated for bytes that had not arrived yet.
struct WatchedSock {
  Sock& sock;
  std::vector<size_t> offered;
  using executor_type = Sock::executor_type;
  executor_type get_executor() { return sock.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    offered.push_back(asio::buffer_size(b));
    return sock.async_read_some(b, std::forward<Token>(token));
  }
};

struct Peer {
  asio::io_context io;
  Sock a{io}, b{io};
  bool sent = false;  // the first byte is on its way
  Peer() { asio::local::connect_pair(a, b); }
  // Sends `bytes` after `delay`, then keeps the connection open (a stalled peer) or closes it.
  void send(std::string bytes, std::chrono::milliseconds delay, bool close) {
    asio::co_spawn(io, [this, bytes = std::move(bytes), delay, close]() -> asio::awaitable<void> {
      asio::steady_timer t(io, delay);
      co_await t.async_wait(asio::use_awaitable);
      sent = true;
      co_await asio::async_write(a, asio::buffer(bytes), asio::use_awaitable);
      if (close) a.close();
    }, asio::detached);
  }
  template <class F>
  zarv_base::Result<std::optional<Frame>> read(F f) {
    std::optional<zarv_base::Result<std::optional<Frame>>> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await f(); }, asio::detached);
    io.run_for(5s);
    if (!out) return zarv_base::fail(ErrorKind::Other, "the read did not end");
    return std::move(*out);
  }
};

}  // namespace

// A peer that announces a 1 MiB frame and sends a little of it holds a buffer the size of
// what it sent, not of what it announced.
TEST(FrameWithin, LargeBodyIsAllocatedAsItArrives) {
  Peer p;
  p.send(be32(MAX_FRAME) + std::string(1, '\0') + std::string(100, 'x'), 0ms, true);
  WatchedSock w{p.b, {}};
  auto r = p.read([&] { return read_frame(w); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
  ASSERT_FALSE(w.offered.empty());
  for (size_t n : w.offered) EXPECT_LE(n, BODY_STEP);

  // A whole large frame still arrives whole.
  Peer q;
  std::string body(MAX_FRAME - 1, 'y');
  q.send(be32(MAX_FRAME) + std::string(1, '\0') + body, 0ms, true);
  auto whole = q.read([&] { return read_frame(q.b); });
  ASSERT_TRUE(whole && whole->has_value());
  EXPECT_EQ((*whole)->json()->body, body);
}

// When the limit is up is the test's to say, so a busy machine cannot end a frame early.
TEST(FrameWithin, StartedFrameMustCompleteInTime) {
  enum class Limit {
    Never,         // whatever the frame takes is within the limit
    Up,            // the limit has passed by the time it is armed
    UpIfNoneSent,  // idle time counts: armed before the peer sent anything, it has passed
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::chrono::milliseconds delay;
    Limit limit;
    bool timed_out;
  };
  const std::string frame = be32(3) + std::string("\0{}", 3);
  const Case cases[] = {
      {"whole", frame, 0ms, Limit::Never, false},
      // Idle before a frame starts is not limited.
      {"late but whole", frame, 20ms, Limit::UpIfNoneSent, false},
      {"stalls after the length", be32(MAX_FRAME), 0ms, Limit::Up, true},
      {"stalls inside the length", std::string(2, '\0'), 0ms, Limit::Up, true},
      {"stalls inside the body", be32(MAX_FRAME) + std::string(1, '\0') + std::string(5000, 'x'), 0ms, Limit::Up,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    p.send(c.bytes, c.delay, false);
    auto sleep = [&](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
      bool up = c.limit == Limit::Up || (c.limit == Limit::UpIfNoneSent && !p.sent);
      if (up) co_return;
      asio::steady_timer never(p.io, std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    };
    auto r = p.read([&] { return read_frame_within(p.b, 50ms, sleep); });
    if (c.timed_out) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
      EXPECT_EQ(r.error().display(), "frame not completed within 0.05 s");
    } else {
      ASSERT_TRUE(r && r->has_value()) << (r ? "ended" : r.error().display());
      EXPECT_EQ((*r)->json()->body, "{}");
    }
  }

  // The steady clock's limit: a stalled frame ends once it has passed.
  Peer p;
  p.send(be32(MAX_FRAME), 0ms, false);
  auto r = p.read([&] { return read_frame_within(p.b, 50ms); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "frame not completed within 0.05 s");
}
