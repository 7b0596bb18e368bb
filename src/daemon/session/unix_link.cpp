#include "daemon/session/unix_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "proto/frame.h"

namespace zarv_daemon::session {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using zarv_proto::Frame;

namespace {

class SocketOutbox final : public Outbox {
 public:
  explicit SocketOutbox(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  ~SocketOutbox() override {
    boost::system::error_code ec;
    socket_->shutdown(Socket::shutdown_send, ec);
    socket_->close(ec);
  }
  asio::awaitable<zarv_base::Status> reply(const zarv_proto::Reply& reply) override {
    co_return co_await zarv_proto::write_json(*socket_, reply);
  }
  asio::awaitable<zarv_base::Status> data(uint64_t position, std::string_view bytes) override {
    co_return co_await zarv_proto::write_data(*socket_, position, bytes);
  }
  // The frames of a batch go out in one gathered write: one system call and one wake-up of
  // the client for the lot, and the bytes are not copied.
  asio::awaitable<zarv_base::Status> data(std::span<const DataPiece> pieces) override {
    if (pieces.size() == 1) co_return co_await data(pieces[0].position, pieces[0].bytes);
    headers_.resize(pieces.size() * zarv_proto::DATA_HEADER);
    buffers_.clear();
    size_t total = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      char* h = headers_.data() + i * zarv_proto::DATA_HEADER;
      zarv_proto::put_data_header(h, pieces[i].position, pieces[i].bytes.size());
      buffers_.emplace_back(h, zarv_proto::DATA_HEADER);
      buffers_.emplace_back(pieces[i].bytes.data(), pieces[i].bytes.size());
      total += zarv_proto::DATA_HEADER + pieces[i].bytes.size();
    }
    boost::system::error_code ec;
    size_t n = co_await asio::async_write(*socket_, buffers_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(zarv_proto::io_error(ec));
    if (n != total) co_return zarv_base::fail(zarv_base::ErrorKind::WriteZero, "failed to write whole buffer");
    co_return zarv_base::Status{};
  }

 private:
  std::shared_ptr<Socket> socket_;
  std::vector<char> headers_;
  std::vector<asio::const_buffer> buffers_;
};

// When the frame being read began; empty between frames.
using FrameStart = std::optional<actor::Instant>;

// Reads through a buffer: one system call brings a small frame (a keystroke) whole, or
// several frames, instead of one call for the length and one for the body. The buffer grows
// only with bytes that arrived, so a peer that announces a large frame and stalls holds only
// what it sent.
asio::awaitable<void> read_frames(std::shared_ptr<Socket> socket, zarv_rt::Bounded<Frame>::Sender& frames,
                                  Role role, const actor::Clock& clock, FrameStart& started) {
  constexpr size_t READ_STEP = 64 * 1024;
  std::unique_ptr<char[]> chunk(new char[READ_STEP]);
  std::string buf;
  size_t at = 0;  // the first byte not yet taken
  for (;;) {
    bool took = false;
    while (buf.size() - at >= 4) {
      auto u = [&](size_t i) { return uint32_t{static_cast<unsigned char>(buf[at + i])}; };
      uint32_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
      if (!zarv_proto::check_frame_length(len)) co_return;
      if (buf.size() - at - 4 < len) break;
      auto frame = zarv_proto::decode_frame_body(buf.substr(at + 4, len));
      at += 4 + size_t{len};
      if (!frame) co_return;
      took = true;
      if (!co_await deliver(frames, std::move(*frame), role)) co_return;
    }
    buf.erase(0, at);
    at = 0;
    // A frame in progress is timed from its first byte.
    if (buf.empty()) started.reset();
    else if (took || !started) started = clock.now();
    boost::system::error_code ec;
    size_t n = co_await socket->async_read_some(asio::buffer(chunk.get(), READ_STEP),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    buf.append(chunk.get(), n);
  }
}

// Ends the reading once a frame has been in progress longer than the limit: a peer that
// announces a large frame and stalls would otherwise pin its buffer for good. One timer per
// session, not one per frame, so a busy reader pays nothing for it.
asio::awaitable<void> frame_watchdog(const FrameStart& started, std::chrono::steady_clock::duration limit,
                                     actor::Clock& clock) {
  const auto tick = std::max<std::chrono::steady_clock::duration>(limit / 4, std::chrono::milliseconds(100));
  for (;;) {
    // Cancelled: the reading ended first.
    bool slept = co_await clock.wait_until(clock.now() + tick);
    if (!slept) co_return;
    if (started && clock.now() - *started >= limit) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      spdlog::debug("session reader: frame not completed within {:g} s", static_cast<double>(ms) / 1000);
      co_return;
    }
  }
}

// The only reader of the socket.
asio::awaitable<void> read_loop(std::shared_ptr<Socket> socket, zarv_rt::Bounded<Frame>::Sender frames,
                                zarv_rt::Watch<bool>::Sender gone, Role role,
                                std::chrono::steady_clock::duration frame_limit, std::shared_ptr<actor::Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  FrameStart started;
  co_await (read_frames(socket, frames, role, *clock, started) || frame_watchdog(started, frame_limit, *clock));
  gone.send_replace(true);
}

}  // namespace

asio::awaitable<bool> deliver(zarv_rt::Bounded<Frame>::Sender& frames, Frame frame, Role role) {
  if (role == Role::Agent) {
    auto sent = frames.try_send(std::move(frame));
    if (sent == zarv_rt::TrySend::Full)
      spdlog::debug("session reader: an agent sent a frame while {} waited; disconnecting it", FRAME_QUEUE);
    co_return sent == zarv_rt::TrySend::Sent;
  }
  co_return co_await frames.send(std::move(frame));
}

asio::awaitable<zarv_base::Result<std::optional<Link>>> unix_link(Socket socket, Role role,
                                                                  std::chrono::steady_clock::duration frame_limit,
                                                                  std::shared_ptr<actor::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Socket>(std::move(socket));
  auto outbox = std::make_unique<SocketOutbox>(shared);

  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(shared->native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    co_return zarv_base::fail_errno(errno);
  // Another user's process: closed without a word.
  if (cred.uid != ::geteuid()) co_return std::optional<Link>{};

  auto [ftx, frx] = zarv_rt::Bounded<Frame>::make(FRAME_QUEUE);
  auto [gtx, grx] = zarv_rt::Watch<bool>::make(false);
  auto reader = zarv_rt::spawn(ex, read_loop(shared, std::move(ftx), std::move(gtx), role, frame_limit, std::move(clock)), "session reader");
  std::optional<int> pid;
  if (cred.pid > 0) pid = cred.pid;
  co_return std::optional<Link>{Link{std::move(outbox), std::move(reader), std::move(frx), std::move(grx), pid, std::nullopt}};
}

}  // namespace zarv_daemon::session
