#include "daemon/http/relay.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/fmt.h"
#include "base/log.h"
#include "daemon/session/rules.h"
#include "daemon/session/session.h"
#include "proto/confinement.h"
#include "proto/frame.h"
#include "proto/reply.h"
#include "rt/async_mutex.h"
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
  Response r =
      text(429, fmt::format("too many open console sessions for this sign-in (at most {}); close one first\n", limit));
  // As every other refusal for want of a place: a client that retries knows when to.
  r.headers.add("Retry-After", "1");
  return r;
}

std::string hello_client(const Who& who) {
  return who.name + "@web" + (who.role == Role::Viewer ? " (viewer)" : "");
}

zarv_proto::access::Confinement web_confinement(const Who& who) {
  namespace access = zarv_proto::access;
  return access::Confinement(access::FrontEnd::Web, who.role == Role::Owner ? access::Role::Person : access::Role::Viewer,
                             false, who.ports);
}

asio::awaitable<void> revoked(const Gate& gate, const Who& who, StopReceiver stop, zarv_rt::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (!authorized(gate, who)) co_return;
    auto next = clock.now() + REVOCATION_CHECK;
    if (!who.token && gate.tailscale_changes) {
      // A Tailscale login also looks again as soon as Tailscale's word changes (a raw forward
      // appeared, the site went): subscribed before anything else can run, so no change is
      // missed.
      auto tailscale = gate.tailscale_changes();
      auto r = co_await (stop.changed() || clock.wait_until(next) || tailscale.changed());
      if (r.index() == 0) co_return;
      continue;
    }
    auto r = co_await (stop.changed() || clock.wait_until(next));
    if (r.index() == 0) co_return;  // the service stopped
  }
}

namespace {

// The page as both ends of its session see it: the caller, what it may send and see (shared by
// both directions, it knows whether the page is attached), and one writer at a time on the
// WebSocket, since the session's replies and the relay's own refusals both write to it.
struct Page {
  std::shared_ptr<AppState> st;
  std::shared_ptr<WebSocket> ws;
  Who who;
  zarv_proto::access::Confinement confinement;
  zarv_rt::AsyncMutex writing;

  Page(std::shared_ptr<AppState> s, std::shared_ptr<WebSocket> w, const Who& caller)
      : st(std::move(s)), ws(std::move(w)), who(caller.clone()), confinement(web_confinement(caller)) {}

  bool allowed() const { return authorized(st->gate, who); }

  // False when the page can no longer be written to.
  // (Locals instead of temporaries in co_await expressions, here and below: g++ 12 destroys
  // such a temporary twice.)
  asio::awaitable<bool> send(bool binary, std::string_view message) {
    auto turn = co_await writing.lock();
    if (binary) {
      ws->binary(true);
    } else {
      ws->text(true);
    }
    auto [ec, n] = co_await ws->async_write(asio::buffer(message.data(), message.size()),
                                            asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<void> send_error(std::string message) {
    std::string text = Reply(Reply::Error{std::move(message)}).to_json();
    co_await send(false, text);
  }
  // Ends both directions at once: a write in progress fails, the reader stops.
  void close() {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
  }
};

zarv_base::Error relay_ended(std::string_view why) { return zarv_base::Error(zarv_base::ErrorKind::Other, std::string(why)); }

// What the session says, as the page receives it: replies and events as JSON text trimmed to the
// caller, console output as binary messages of the 8-byte position and the bytes.
class PageOutbox final : public session::Outbox {
 public:
  explicit PageOutbox(std::shared_ptr<Page> page) : page_(std::move(page)) {}
  ~PageOutbox() override { page_->close(); }

  asio::awaitable<Status> reply(const Reply& reply) override {
    if (!page_->allowed()) co_return zarv_base::fail(relay_ended("the web caller is no longer authorized"));
    auto left = page_->confinement.trim(reply);
    // More tickets than the relay can remember would let closes through unchecked.
    if (page_->confinement.overflowed()) co_return zarv_base::fail(relay_ended("too many tickets shown"));
    if (!left) co_return Status{};
    std::string text = left->to_json();
    if (!co_await page_->send(false, text)) co_return zarv_base::fail(relay_ended("the page is gone"));
    co_return Status{};
  }

  asio::awaitable<Status> data(uint64_t position, std::string_view bytes) override {
    if (!page_->allowed()) co_return zarv_base::fail(relay_ended("the web caller is no longer authorized"));
    if (!page_->confinement.attached()) co_return Status{};
    for (auto [pos, chunk] : zarv_proto::data_chunks(position, bytes)) {
      std::string msg(8 + chunk.size(), '\0');
      for (int i = 0; i < 8; ++i) msg[i] = static_cast<char>(pos >> (56 - 8 * i));
      std::copy(chunk.begin(), chunk.end(), msg.begin() + 8);
      if (!co_await page_->send(true, msg)) co_return zarv_base::fail(relay_ended("the page is gone"));
    }
    co_return Status{};
  }

 private:
  std::shared_ptr<Page> page_;
};

// The only reader of the WebSocket: introduces the caller, then hands the session what the page
// may send. It ends when the page closes, sends a message over the limit, or is no longer
// authorized; the session then ends too, abandoning a request in flight.
asio::awaitable<void> read_page(std::shared_ptr<Page> page, zarv_rt::Bounded<Frame>::Sender frames,
                                zarv_rt::Watch<bool>::Sender gone) {
  constexpr auto Human = zarv_daemon::Role::Human;
  struct Raise {
    zarv_rt::Watch<bool>::Sender& gone;
    ~Raise() { gone.send_replace(true); }
  } raise{gone};
  auto to_session = [&frames](const WireRequest& req) -> asio::awaitable<bool> {
    std::string json = req.to_json();
    // What the daemon's socket would not take ends the session.
    if (json.size() >= zarv_proto::MAX_FRAME) co_return false;
    Frame frame{Frame::Json{std::move(json)}};
    co_return co_await session::deliver(frames, std::move(frame), Human);
  };
  WireRequest hello(WireRequest::Hello{session::PROTOCOL, hello_client(page->who)});
  if (!co_await to_session(hello)) co_return;
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await page->ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec || !page->allowed()) co_return;
    if (page->ws->got_binary()) {
      auto data = buf.data();
      std::string_view m(static_cast<const char*>(data.data()), data.size());
      if (page->who.role != Role::Owner || !page->confinement.attached() || m.size() < 8) continue;
      // Keystrokes carry no position; a long paste goes as several frames within the limit.
      for (auto [pos, chunk] : zarv_proto::data_chunks(0, m.substr(8))) {
        Frame frame{Frame::Data{0, std::string(chunk)}};
        if (!co_await session::deliver(frames, std::move(frame), Human)) co_return;
      }
      continue;
    }
    auto req = WireRequest::from_json(beast::buffers_to_string(buf.data()));
    if (!req) {
      std::string message = "bad message: " + req.error().text();
      co_await page->send_error(std::move(message));
      continue;
    }
    if (std::holds_alternative<WireRequest::Hello>(req->value)) continue;
    // A page's requests wait their turn as HTTP requests do: sessions asking again and again
    // (a viewer looping `tail`) would otherwise take the io thread from the recording.
    Turn t = co_await wait_turn(*page->st, page->who);
    if (t == Turn::Gone) co_return;
    if (t == Turn::Busy) {
      std::string busy(BUSY);
      co_await page->send_error(std::move(busy));
      continue;
    }
    // A sign-in withdrawn while the request waited sends nothing more.
    if (t == Turn::Later && !page->allowed()) co_return;
    auto admitted = page->confinement.admit(std::move(*req));
    if (!admitted) {
      co_await page->send_error(std::move(admitted.error()));
      continue;
    }
    if (!co_await to_session(*admitted)) co_return;
  }
}

// Withdrawn access or a stopping service end the session at once, with whatever it still had
// queued; closing the page first fails any write in progress.
asio::awaitable<void> session_ends(std::shared_ptr<Page> page) {
  co_await revoked(page->st->gate, page->who, page->st->stop, *page->st->clock);
  page->close();
}

}  // namespace

asio::awaitable<void> ws_session(std::shared_ptr<AppState> st, std::shared_ptr<WebSocket> ws, Who who) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto page = std::make_shared<Page>(st, ws, who);
  auto [ftx, frx] = zarv_rt::Bounded<Frame>::make(session::FRAME_QUEUE);
  auto [gtx, grx] = zarv_rt::Watch<bool>::make(false);
  session::Link link{std::make_unique<PageOutbox>(page),
                     zarv_rt::spawn(ex, read_page(page, std::move(ftx), std::move(gtx)), "web page reader"), std::move(frx),
                     std::move(grx), static_cast<int>(::getpid()), who.ports};
  auto daemon = st->daemon;
  auto watch = session_ends(page);
  auto run = session::session(std::move(link), std::move(daemon), zarv_daemon::Role::Human);
  auto r = co_await (std::move(watch) || std::move(run));
  page->close();
  if (r.index() == 1) {
    auto& ended = std::get<1>(r);
    if (!ended) spdlog::debug("web session ended: {}", ended.error().display());
  }
}

}  // namespace zarv_daemon::http
