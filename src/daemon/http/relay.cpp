#include "daemon/http/relay.h"

#include <unordered_set>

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
#include "proto/access.h"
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

std::expected<WireRequest, std::string> web_request(
    const std::function<std::vector<zarv_proto::control::Ticket>()>& open_tickets, const Who& who, WireRequest request) {
  if (who.role == Role::Viewer) {
    bool allowed = std::visit(
        [](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          return std::is_same_v<T, WireRequest::Ports> || std::is_same_v<T, WireRequest::Attach> ||
                 std::is_same_v<T, WireRequest::Detach> || std::is_same_v<T, WireRequest::Status> ||
                 std::is_same_v<T, WireRequest::Tail> || std::is_same_v<T, WireRequest::Read> ||
                 std::is_same_v<T, WireRequest::Approvals> || std::is_same_v<T, WireRequest::Who>;
        },
        request.value);
    if (!allowed) return std::unexpected(std::string("view only"));
  }
  auto attach_rule = [&](WireRequest r) {
    if (auto* a = std::get_if<WireRequest::Attach>(&r.value); a && who.role == Role::Viewer) a->read_only = true;
    return r;
  };
  if (!who.ports) return attach_rule(std::move(request));
  const auto& mine = *who.ports;
  std::optional<uint64_t> ticket;
  if (auto* d = std::get_if<WireRequest::Decide>(&request.value)) ticket = d->ticket;
  if (auto* s = std::get_if<WireRequest::SecretInput>(&request.value)) ticket = s->ticket;
  if (ticket) {
    for (const auto& t : open_tickets())
      if (t.id == *ticket)
        for (const auto& p : mine)
          if (p == t.port) return request;
    return std::unexpected(std::string("this sign-in is limited to other ports"));
  }
  auto checked = zarv_proto::access::check_request(std::move(request), mine);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return attach_rule(std::move(*checked));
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
      : st_(std::move(st)), ws_(std::move(ws)), who_(who) {}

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
  bool attached_ = false;
  std::unordered_set<uint64_t> shown_;
};

asio::awaitable<std::optional<Status>> Relay::relay_reply(const Reply& r) {
  if (std::holds_alternative<Reply::Attached>(r.value)) attached_ = true;
  std::string text = r.to_json();
  if (!co_await send_text(std::move(text))) co_return Status{};
  co_return std::nullopt;
}

asio::awaitable<std::optional<Status>> Relay::from_daemon(Frame f) {
  if (!authorized(st_->gate, who_)) co_return Status{};
  if (auto* d = f.data()) {
    if (!attached_) co_return std::nullopt;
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
  if (std::holds_alternative<Reply::Attached>(reply->value)) attached_ = false;
  if (!who_.ports) co_return co_await relay_reply(*reply);

  if (auto* c = std::get_if<Reply::TicketClosed>(&reply->value); c && shown_.contains(c->ticket)) {
    shown_.erase(c->ticket);
    co_return co_await relay_reply(*reply);
  }
  auto left = zarv_proto::access::filter_reply(std::move(*reply), *who_.ports);
  if (!left) co_return std::nullopt;
  if (auto* t = std::get_if<Reply::Tickets>(&left->value)) {
    if (t->tickets.size() > SHOWN_TICKETS_LIMIT) co_return Status{};
    shown_.clear();
    for (const auto& k : t->tickets) shown_.insert(k.id);
  } else if (auto* t = std::get_if<Reply::Ticket>(&left->value)) {
    if (shown_.size() >= SHOWN_TICKETS_LIMIT && !shown_.contains(t->ticket.id)) co_return Status{};
    shown_.insert(t->ticket.id);
  }
  co_return co_await relay_reply(*left);
}

asio::awaitable<std::optional<Status>> Relay::from_page(PageMessage m) {
  if (!authorized(st_->gate, who_)) co_return Status{};
  if (m.binary) {
    if (who_.role != Role::Owner || !attached_ || m.data.size() < 8) co_return std::nullopt;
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
  bool forward_break = std::holds_alternative<WireRequest::Break>(req->value) && who_.role == Role::Owner && attached_;
  if (!forward_break) {
    auto approvals = st_->daemon->approvals();
    auto admitted = web_request([&] { return approvals->list(); }, who_, std::move(*req));
    if (!admitted) {
      co_await send_error(std::move(admitted.error()));
      co_return std::nullopt;
    }
    req = std::move(*admitted);
    if (std::holds_alternative<WireRequest::Detach>(req->value)) attached_ = false;
  }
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
