// The Unix socket transport of a session: frames arrive whole however the client's bytes are
// cut, and a batch of data frames goes out as those frames.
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

// Drives a session's Unix socket transport from the client's end, with no daemon behind it. Rig
// joins two sockets, gives one to unix_link and keeps the other as a raw descriptor, on which the
// tests write and read with plain system calls. One test cuts encoded frames up and takes them
// from the link's queue; the other sends a batch through its outbox and compares the bytes. The
// coroutines move only while the test runs or polls the io context, so each test alternates that
// with its own I/O.
struct Rig {
  asio::io_context io;
  std::optional<Link> link;
  int client = -1;

  Rig() {
    Socket server(io), peer(io);
    asio::local::connect_pair(server, peer);
    // release() takes the descriptor out of the asio socket, so from here the Rig must close it.
    client = peer.release();
    asio::co_spawn(
        io,
        [](Socket s, std::optional<Link>* out) -> asio::awaitable<void> {
          auto l = co_await zarv_daemon::session::unix_link(std::move(s), zarv_daemon::Role::Human, 30s,
                                                            zarv_daemon::actor::steady_clock());
          if (l && *l) out->emplace(std::move(**l));
        }(std::move(server), &link),
        asio::detached);
    run_until([&] { return link.has_value(); });
  }
  ~Rig() {
    // The link goes first, and the short run then lets coroutines still pending on it finish
    // before the io context is destroyed.
    link.reset();
    io.run_for(10ms);
    if (client >= 0) ::close(client);
  }
  // The predicate is called once more after it has held, so one with side effects, as both tests
  // pass, must bear repeating.
  template <class Pred>
  bool run_until(Pred pred) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(2ms);
    return pred();
  }
};

std::string json_frame(std::string_view body) { return *zarv_proto::encode_json_frame(body); }

TEST(UnixLink, FramesArriveWholeHoweverTheClientsBytesAreCut) {
  const std::vector<Frame> sent = {
      Frame{Frame::Json{R"({"type":"hello","proto":1,"client":"t"})"}},
      Frame{Frame::Data{0, "k"}},
      Frame{Frame::Data{0, std::string(70000, 'p')}},
      Frame{Frame::Json{R"({"type":"detach"})"}},
      Frame{Frame::Data{0, "\r"}},
  };
  std::string bytes;
  for (const Frame& f : sent) {
    if (auto* j = std::get_if<Frame::Json>(&f.value)) bytes += json_frame(j->body);
    else bytes += zarv_proto::encode_data_frame(0, std::get<Frame::Data>(f.value).bytes);
  }
  // Every way of cutting: all at once, byte by byte, and pieces that end inside the lengths.
  for (size_t piece : {bytes.size(), size_t{1}, size_t{3}, size_t{4097}}) {
    SCOPED_TRACE(piece);
    Rig rig;
    ASSERT_TRUE(rig.link);
    std::vector<Frame> got;
    size_t at = 0;
    auto take = [&] {
      while (auto f = rig.link->frames.try_recv()) got.push_back(std::move(*f));
      return got.size() == sent.size();
    };
    while (at < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(::write(rig.client, bytes.data() + at, n), static_cast<ssize_t>(n));
      at += n;
      // Lets the reader meet this piece before the next is written; otherwise single bytes would
      // pile up in the socket and the cuts would not be tested.
      rig.io.poll();
      take();
    }
    ASSERT_TRUE(rig.run_until(take));
    EXPECT_EQ(got, sent);
  }
}

TEST(UnixLink, ABatchOfDataFramesGoesOutAsThoseFrames) {
  Rig rig;
  ASSERT_TRUE(rig.link);
  const std::string a(70000, 'a'), b = "bb", c(65536, 'c');
  // The second piece starts where the first ends (100 + 65536 = 65636), the third after a gap. The
  // pieces are views, so the strings must outlive the write.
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
      // A blocking read would stop the thread the writer needs to run on.
      ssize_t n = ::recv(rig.client, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    // The last bytes can arrive before the coroutine has noted its result, so both are awaited.
    return written && in.size() == want;
  }));
  std::string expected;
  for (const auto& p : batch) expected += zarv_proto::encode_data_frame(p.position, p.bytes);
  EXPECT_EQ(in, expected);
}

}  // namespace unix_link_test
