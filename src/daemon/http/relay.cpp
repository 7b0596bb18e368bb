#include "daemon/http/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/fmt.h"
#include "base/log.h"
#include "proto/confinement.h"
#include "proto/frame.h"
#include "proto/reply.h"
#include "rt/bounded.h"
#include "rt/task.h"

namespace zarv_daemon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using zarv_base::Status;
using zarv_proto::Frame;
using zarv_proto::Reply;
using WireRequest = zarv_proto::Request;
using UnixSocket = asio::local::stream_protocol::socket;

ConsoleCounts::Claim::~Claim() {
  if (!counts_) return;  // moved from
  std::lock_guard lock(counts_->mu_);
  auto it = counts_->open_.find(key_);
  if (it != counts_->open_.end() && --it->second == 0) counts_->open_.erase(it);
}

std::optional<ConsoleCounts::Claim> ConsoleCounts::claim(const std::string& key, size_t limit) {
  std::lock_guard lock(mu_);
  auto& n = open_[key];
  if (n >= limit) {
    if (n == 0) open_.erase(key);
    return std::nullopt;
  }
  ++n;
  return Claim(shared_from_this(), key);
}

size_t ConsoleCounts::open(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  return it == open_.end() ? 0 : it->second;
}

std::string sign_in_key(const Who& who) {
  if (who.token) return "token " + who.token->hash;
  return "login " + who.name;
}

Response too_many_consoles(size_t limit) {
  return text(429, fmt::format("too many open console sessions for this sign-in (at most {}); close one first\n", limit));
}

std::string hello_client(const Who& who) {
  return who.name + "@web" + (who.role == Role::Viewer ? " (viewer)" : "");
}

zarv_proto::access::Confinement web_confinement(const Who& who) {
  namespace access = zarv_proto::access;
  return access::Confinement(access::FrontEnd::Web, who.role == Role::Owner ? access::Role::Person : access::Role::Viewer,
                             false, who.ports);
}

asio::awaitable<void> revoked(const Gate& gate, const Who& who, StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    if (!authorized(gate, who)) co_return;
    tick.expires_after(std::chrono::seconds(1));
    auto r = co_await (stop.changed() || tick.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return;  // the service stopped
  }
}

namespace {

// What the page sent: a message, or the end of its side.
struct PageMessage {
  bool binary = false;
  std::string data;
};

// The only reader of the WebSocket; its end (close, error, a message over the limit) closes
// the channel.
asio::awaitable<void> read_page(std::shared_ptr<WebSocket> ws, zarv_rt::Bounded<PageMessage>::Sender tx) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    PageMessage m{ws->got_binary(), beast::buffers_to_string(buf.data())};
    if (!co_await tx.send(std::move(m))) co_return;
  }
}

// The only reader of the daemon connection.
asio::awaitable<void> read_daemon(std::shared_ptr<UnixSocket> sock, zarv_rt::Bounded<Frame>::Sender tx) {
  for (;;) {
    auto f = co_await zarv_proto::read_frame(*sock);
    if (!f || !*f) co_return;
    if (!co_await tx.send(std::move(**f))) co_return;
  }
}

class Relay {
 public:
  Relay(std::shared_ptr<AppState> st, std::shared_ptr<WebSocket> ws, const Who& who)
      : st_(std::move(st)), ws_(std::move(ws)), who_(who), confinement_(web_confinement(who)) {}

  asio::awaitable<Status> run();

 private:
  // False when the page can no longer be written to.
  // (Locals instead of temporaries in co_await expressions: g++ 12 destroys such a temporary
  // twice.)
  asio::awaitable<bool> send_text(std::string text) {
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<void> send_error(std::string message) {
    std::string text = Reply(Reply::Error{std::move(message)}).to_json();
    co_await send_text(std::move(text));
  }
  // Ends with a value when the relay must end (success or failure), nothing to go on.
  asio::awaitable<std::optional<Status>> from_daemon(Frame f);
  asio::awaitable<std::optional<Status>> from_page(PageMessage m);
  asio::awaitable<std::optional<Status>> relay_reply(const Reply& r);

  std::shared_ptr<AppState> st_;
  std::shared_ptr<WebSocket> ws_;
  const Who& who_;
  std::shared_ptr<UnixSocket> sock_;
  // What this caller may send and see; it also knows whether the page is attached.
  zarv_proto::access::Confinement confinement_;
};

asio::awaitable<std::optional<Status>> Relay::relay_reply(const Reply& r) {
  std::string text = r.to_json();
  if (!co_await send_text(std::move(text))) co_return Status{};
  co_return std::nullopt;
}

asio::awaitable<std::optional<Status>> Relay::from_daemon(Frame f) {
  if (!authorized(st_->gate, who_)) co_return Status{};
  if (auto* d = f.data()) {
    if (!confinement_.attached()) co_return std::nullopt;
    std::string msg(8 + d->bytes.size(), '\0');
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<char>(d->position >> (56 - 8 * i));
    std::copy(d->bytes.begin(), d->bytes.end(), msg.begin() + 8);
    ws_->binary(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Status{};
    co_return std::nullopt;
  }
  auto reply = Reply::from_json(f.json()->body);
  if (!reply) co_return zarv_base::fail(reply.error().to_error());
  auto left = confinement_.trim(std::move(*reply));
  // More tickets than the relay can remember would let closes through unchecked.
  if (confinement_.overflowed()) co_return Status{};
  if (!left) co_return std::nullopt;
  co_return co_await relay_reply(*left);
}

asio::awaitable<std::optional<Status>> Relay::from_page(PageMessage m) {
  if (!authorized(st_->gate, who_)) co_return Status{};
  if (m.binary) {
    if (who_.role != Role::Owner || !confinement_.attached() || m.data.size() < 8) co_return std::nullopt;
    std::string_view keys = std::string_view(m.data).substr(8);
    // Keystrokes carry no position; a long paste goes as several frames within the limit.
    for (auto [pos, chunk] : zarv_proto::data_chunks(0, keys)) {
      auto w = co_await zarv_proto::write_data(*sock_, 0, chunk);
      if (!w) co_return zarv_base::fail(std::move(w.error()));
    }
    co_return std::nullopt;
  }
  auto req = WireRequest::from_json(m.data);
  if (!req) {
    std::string message = "bad message: " + req.error().text();
    co_await send_error(std::move(message));
    co_return std::nullopt;
  }
  if (std::holds_alternative<WireRequest::Hello>(req->value)) co_return std::nullopt;
  auto admitted = confinement_.admit(std::move(*req));
  if (!admitted) {
    co_await send_error(std::move(admitted.error()));
    co_return std::nullopt;
  }
  req = std::move(*admitted);
  auto w = co_await zarv_proto::write_json(*sock_, *req);
  if (!w) co_return zarv_base::fail(std::move(w.error()));
  co_return std::nullopt;
}

asio::awaitable<Status> Relay::run() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  sock_ = std::make_shared<UnixSocket>(ex);
  asio::local::stream_protocol::endpoint human(st_->daemon->paths().human_socket.string());
  auto [cec] = co_await sock_->async_connect(human, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return zarv_base::fail(zarv_proto::io_error(cec));
  WireRequest hello(WireRequest::Hello{1, hello_client(who_)});
  if (auto w = co_await zarv_proto::write_json(*sock_, hello); !w) co_return w;

  auto [ftx, frx] = zarv_rt::Bounded<Frame>::make(FRAME_CHANNEL);
  auto [ptx, prx] = zarv_rt::Bounded<PageMessage>::make(1);
  // Both readers end with the relay: their tasks are aborted and their streams closed.
  struct Readers {
    zarv_rt::TaskHandle daemon, page;
    std::shared_ptr<UnixSocket> sock;
    std::shared_ptr<WebSocket> ws;
    ~Readers() {
      daemon.abort();
      page.abort();
      boost::system::error_code ec;
      sock->shutdown(asio::socket_base::shutdown_both, ec);
      sock->close(ec);
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
  } readers{zarv_rt::spawn(ex, read_daemon(sock_, std::move(ftx)), "web daemon reader"),
            zarv_rt::spawn(ex, read_page(ws_, std::move(ptx)), "web page reader"), sock_, ws_};

  for (;;) {
    auto next = co_await (frx.recv() || prx.recv());
    std::optional<Status> end;
    if (next.index() == 0) {
      auto f = std::get<0>(std::move(next));
      if (!f) co_return Status{};
      end = co_await from_daemon(std::move(*f));
    } else {
      auto m = std::get<1>(std::move(next));
      if (!m) co_return Status{};
      end = co_await from_page(std::move(*m));
    }
    if (end) co_return std::move(*end);
  }
}

}  // namespace

asio::awaitable<void> ws_session(std::shared_ptr<AppState> st, std::shared_ptr<WebSocket> ws, Who who) {
  using namespace asio::experimental::awaitable_operators;
  Who watched = who.clone();
  StopReceiver stop = st->stop;
  Relay relay(st, ws, who);
  auto r = co_await (revoked(st->gate, watched, std::move(stop)) || relay.run());
  if (r.index() == 1) {
    auto& st2 = std::get<1>(r);
    if (!st2) spdlog::debug("web session ended: {}", st2.error().display());
  }
}

}  // namespace zarv_daemon::http
