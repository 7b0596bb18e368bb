#include "daemon/session/unix_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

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

 private:
  std::shared_ptr<Socket> socket_;
};

// The only reader of the socket.
asio::awaitable<void> read_loop(std::shared_ptr<Socket> socket, zarv_rt::Bounded<Frame>::Sender frames,
                                zarv_rt::Watch<bool>::Sender gone, Role role) {
  for (;;) {
    auto f = co_await zarv_proto::read_frame(*socket);
    if (!f || !*f) break;
    if (!co_await deliver(frames, std::move(**f), role)) break;
  }
  gone.send_replace(true);
}

}  // namespace

asio::awaitable<bool> deliver(zarv_rt::Bounded<Frame>::Sender& frames, Frame frame, Role role) {
  if (role == Role::Agent) co_return frames.try_send(std::move(frame)) == zarv_rt::TrySend::Sent;
  co_return co_await frames.send(std::move(frame));
}

asio::awaitable<zarv_base::Result<std::optional<Link>>> unix_link(Socket socket, Role role) {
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
  auto reader = zarv_rt::spawn(ex, read_loop(shared, std::move(ftx), std::move(gtx), role), "session reader");
  std::optional<int> pid;
  if (cred.pid > 0) pid = cred.pid;
  co_return std::optional<Link>{Link{std::move(outbox), std::move(reader), std::move(frx), std::move(grx), pid}};
}

}  // namespace zarv_daemon::session
