// The Unix socket transport of a session: a batch of data frames goes out as those frames.
#include "daemon/session/unix_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "proto/frame.h"

namespace unix_link_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using zarv_daemon::session::DataPiece;
using zarv_daemon::session::Link;
using zarv_proto::Frame;

// Joins a session link to a raw client descriptor through a connected socket pair, so a test can
// compare the bytes that the link's outbox really sends. One io_context runs everything on the
// test's own thread, so the daemon side moves only while the constructor, run_until or the
// destructor runs it. The test queues a batch, drains the client end between slices of that work,
// and compares the result with frames encoded one by one.
struct Rig {
  asio::io_context io;
  std::optional<Link> link;
  int client = -1;

  Rig() {
    Socket server(io), peer(io);
    asio::local::connect_pair(server, peer);
    // After release the asio object no longer owns the descriptor, so the destructor has to close
    // it.
    client = peer.release();
    // The lambda takes parameters instead of captures: the lambda object is gone after this
    // statement, while the coroutine frame keeps its own parameters.
    asio::co_spawn(
        io,
        [](Socket s, std::optional<Link>* out) -> asio::awaitable<void> {
          auto l = co_await zarv_daemon::session::unix_link(std::move(s), zarv_daemon::Role::Human, 30s,
                                                            zarv_daemon::actor::steady_clock());
          if (l && *l) out->emplace(std::move(**l));
        }(std::move(server), &link),
        asio::detached);
    io.run_for(50ms);
  }
  ~Rig() {
    // The link goes first, and the short run lets handlers it leaves behind finish while io is
    // still alive.
    link.reset();
    io.run_for(10ms);
    if (client >= 0) ::close(client);
  }
  template <class Pred>
  bool run_until(Pred pred) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(2ms);
    // The predicate runs once more here, so it must still hold when repeated.
    return pred();
  }
};

TEST(UnixLink, ABatchOfDataFramesGoesOutAsThoseFrames) {
  Rig rig;
  ASSERT_TRUE(rig.link);
  const std::string a(70000, 'a'), b = "bb", c(65536, 'c');
  // The second piece starts where the first ends, 100 + 65536 = 65636; the third leaves a gap.
  const std::vector<DataPiece> batch = {{100, std::string_view(a).substr(0, 65536)}, {65636, b}, {900000, c}};
  bool written = false;
  asio::co_spawn(
      rig.io,
      [](zarv_daemon::session::Outbox* out, std::vector<DataPiece> pieces, bool* done) -> asio::awaitable<void> {
        auto st = co_await out->data(std::span<const DataPiece>(pieces));
        *done = st.has_value();
      }(rig.link->outbox.get(), batch, &written),
      asio::detached);
  // Read everything the client was sent while the daemon side writes.
  std::string in;
  size_t want = 0;
  for (const auto& p : batch) want += zarv_proto::DATA_HEADER + p.bytes.size();
  ASSERT_TRUE(rig.run_until([&] {
    char buf[65536];
    for (;;) {
      // A blocking read would stall the writer, which shares this thread.
      ssize_t n = ::recv(rig.client, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return written && in.size() == want;
  }));
  std::string expected;
  for (const auto& p : batch) expected += zarv_proto::encode_data_frame(p.position, p.bytes);
  EXPECT_EQ(in, expected);
}

}  // namespace unix_link_test
