// Session connection, handshake and the request loop.
#include "daemon/session/session.h"

#include <unistd.h>

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/core/actor_link.h"
#include "daemon/session/conn.h"
#include "daemon/session/dispatch.h"
#include "daemon/session/handlers.h"
#include "daemon/session/rules.h"
#include "daemon/session/unix_link.h"

namespace zarv_daemon::session {

using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Status;
using zarv_proto::Frame;
using zarv_proto::Reply;
using zarv_proto::Request;

namespace {

asio::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

using zarv_proto::error;

}  // namespace

asio::awaitable<void> serve(Socket socket, daemon::Daemon::Shared daemon, Role role) {
  auto st = co_await session(std::move(socket), std::move(daemon), role);
  if (!st) spdlog::debug("session ended: {}", st.error().display());
}

asio::awaitable<Status> session(Socket socket, daemon::Daemon::Shared daemon, Role role) {
  // Named, not a default argument: g++ 12 destroys a temporary argument of a coroutine twice.
  SessionDeps deps;
  co_return co_await session(std::move(socket), std::move(daemon), role, std::move(deps));
}

asio::awaitable<Status> session(Socket socket, daemon::Daemon::Shared daemon, Role role, SessionDeps deps) {
  auto frame_limit = daemon->frame_limit();
  auto link = co_await unix_link(std::move(socket), role, frame_limit, deps.clock);
  if (!link) co_return fail(std::move(link.error()));
  if (!*link) co_return Status{};
  co_return co_await session(std::move(**link), std::move(daemon), role, std::move(deps));
}

asio::awaitable<Status> session(Link link, daemon::Daemon::Shared daemon, Role role) {
  // Named, not a default argument: g++ 12 destroys a temporary argument of a coroutine twice.
  SessionDeps deps;
  co_return co_await session(std::move(link), std::move(daemon), role, std::move(deps));
}

asio::awaitable<Status> session(Link link, daemon::Daemon::Shared daemon, Role role, SessionDeps deps) {
  Conn conn(std::move(link), std::move(daemon), role, std::move(deps));
  co_return co_await conn.run();
}

template <size_t N>
asio::awaitable<Conn::Source*> Conn::next(const std::array<Source*, N>& sources, uint32_t start) {
  for (;;) {
    for (uint32_t k = 0; k < N; ++k) {
      Source* s = sources[(start + k) % N];
      if (s->ready()) {
        select_.disarm_all();
        co_return s;
      }
    }
    // Nothing is ready: wait until one source may be, then look again. A console at a
    // flooding port wakes for every chunk, so this is one wait, and a timer only when a
    // source is due at a time.
    std::optional<std::chrono::steady_clock::time_point> due;
    for (Source* s : sources) {
      s->arm();
      if (auto d = s->deadline(); d && (!due || *d < *due)) due = d;
    }
    if (due)
      co_await (select_.wait() || clock_->wait_until(*due));
    else
      co_await select_.wait();
  }
}

std::optional<std::chrono::steady_clock::time_point> Conn::next_feed_due() const {
  if (!attachment_) return std::nullopt;
  auto consoles = attachment_->port.attach_count ? attachment_->port.attach_count->load() : 1;
  return attachment_->feeder.due(consoles);
}

// A frame from the client; the session ends once the reader stopped and every queued frame
// was taken.
class Conn::FrameSource final : public Source {
 public:
  explicit FrameSource(Conn& c) : c_(c), slot_(c.select_) {}
  // None while the person's last input waits for the port: back-pressure, not loss.
  bool ready() override { return !c_.input_waiting_ && (c_.frames_.size() > 0 || c_.frames_.ended()); }
  void arm() override {
    if (!c_.input_waiting_) c_.frames_.listen(slot_);
  }
  asio::awaitable<Status> take(bool& end) override {
    auto f = c_.frames_.try_recv();
    if (!f) {
      end = true;
      co_return Status{};
    }
    co_return co_await c_.handle_frame(std::move(*f), end);
  }

 private:
  Conn& c_;
  zarv_rt::Select::Slot slot_;
};

// The port's answer to the person's last input.
class Conn::InputSource final : public Source {
 public:
  explicit InputSource(Conn& c) : c_(c), slot_(c.select_) {}
  bool ready() override { return c_.input_taken_.second.size() > 0; }
  void arm() override { c_.input_taken_.second.listen(slot_); }
  asio::awaitable<Status> take(bool&) override {
    auto told = c_.input_taken_.second.try_recv();
    return c_.input_taken(told ? std::move(*told) : std::nullopt);
  }

 private:
  Conn& c_;
  zarv_rt::Select::Slot slot_;
};

// A change of the attached port's status, or its end. A console catching up on its backlog
// waits out its gap before it is fed again; one at the head never waits.
class Conn::StatusSource final : public Source {
 public:
  explicit StatusSource(Conn& c) : c_(c), slot_(c.select_) {}
  bool ready() override {
    auto& st = c_.status_;
    return st && (st->sender_gone() || (st->has_changed() && feed_due()));
  }
  void arm() override {
    auto& st = c_.status_;
    // A change not yet fed waits for its time alone (deadline).
    if (!st || st->sender_gone() || st->has_changed()) return;
    st->listen(slot_, c_.typed_);
  }
  std::optional<std::chrono::steady_clock::time_point> deadline() override {
    auto& st = c_.status_;
    if (!st || st->sender_gone() || !st->has_changed()) return std::nullopt;
    return c_.next_feed_due();
  }
  asio::awaitable<Status> take(bool&) override { return c_.status_changed(); }

 private:
  bool feed_due() const {
    auto due = c_.next_feed_due();
    return !due || *due <= c_.clock_->now();
  }
  Conn& c_;
  zarv_rt::Select::Slot slot_;
};

// The overview tick, while the client watches.
class Conn::TickSource final : public Source {
 public:
  explicit TickSource(Conn& c) : c_(c) {}
  bool ready() override { return c_.next_tick_ && *c_.next_tick_ <= c_.clock_->now(); }
  void arm() override {}
  std::optional<std::chrono::steady_clock::time_point> deadline() override { return c_.next_tick_; }
  asio::awaitable<Status> take(bool&) override { return c_.tick(); }

 private:
  Conn& c_;
};

// A daemon event, once the client listens.
class Conn::EventSource final : public Source {
 public:
  explicit EventSource(Conn& c) : c_(c), slot_(c.select_) {}
  bool ready() override {
    if (!item_ && c_.events_) item_ = c_.events_->try_recv();
    return item_.has_value();
  }
  void arm() override {
    if (c_.events_) c_.events_->listen(slot_);
  }
  asio::awaitable<Status> take(bool&) override {
    auto item = std::move(*item_);
    item_.reset();
    return c_.event(std::move(item));
  }

 private:
  Conn& c_;
  zarv_rt::Select::Slot slot_;
  // Taken by ready(), handed on by take().
  std::optional<zarv_rt::Broadcast<Reply>::Item> item_;
};

Conn::Conn(Link link, daemon::Daemon::Shared daemon, Role role, SessionDeps deps)
    : daemon_(std::move(daemon)),
      role_(role),
      clock_(std::move(deps.clock)),
      limits_(deps.limits),
      outbox_(std::move(link.outbox)),
      frames_(std::move(link.frames)),
      client_gone_(std::move(link.gone)),
      pid_(link.pid),
      ports_(std::move(link.ports)),
      reader_(std::move(link.reader)) {
  caller_.role = role;
  caller_.version = std::string(VERSION);
}

asio::awaitable<Status> Conn::run() {
  auto first = co_await (frames_.recv() || clock_->sleep_for(limits_.hello));
  if (first.index() != 0) co_return Status{};
  auto& frame = std::get<0>(first);
  if (!frame || !frame->is_json()) co_return Status{};
  auto req = Request::from_json(frame->json()->body);
  if (!req) co_return Status{};
  auto* hello = std::get_if<Request::Hello>(&req->value);
  if (!hello) co_return Status{};
  if (auto refusal = hello_refusal(role_, hello->proto, hello->client, pid_)) co_return co_await write(error(*refusal));

  caller_ = caller_for(role_, hello->client, pid_);
  caller_.ports = ports_;
  if (caller_.agent() && caller_.remote) {
    remote_guard_ = std::make_unique<RemoteAgentSession>(caller_.principal, daemon_);
    remote_watch_ = watch_remote_agent(daemon_, caller_.principal, client_gone_);
  }
  spdlog::debug("connected role={} principal={}", role_name(role_), caller_.principal);
  {
    Reply welcome = Reply::Welcome{PROTOCOL, caller_.version, static_cast<uint32_t>(::getpid())};
    if (auto st = co_await write(welcome); !st) co_return st;
  }

  FrameSource frames(*this);
  StatusSource status(*this);
  TickSource tick(*this);
  EventSource events(*this);
  InputSource input(*this);
  const std::array<Source*, 5> sources{&frames, &status, &tick, &events, &input};

  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    Source* source = co_await next(sources, static_cast<uint32_t>(rng() % sources.size()));
    bool end = false;
    if (auto st = co_await source->take(end); !st) co_return st;
    if (end) co_return Status{};
  }
}

asio::awaitable<Status> Conn::handle_frame(Frame frame, bool& end) {
  if (auto* d = std::get_if<Frame::Data>(&frame.value)) co_return co_await human_input(std::move(d->bytes));
  auto req = Request::from_json(frame.json()->body);
  if (!req) co_return co_await write(error(req.error().text()));
  co_return co_await handle_request(std::move(*req), end);
}

asio::awaitable<Status> Conn::handle_request(Request req, bool& end) {
  // A revoked agent's session ends at its next request, before anything else looks at it.
  if (caller_.agent() && daemon_->approvals()->is_revoked(caller_.principal)) {
    end = true;
    co_return Status{};
  }
  // A remote agent whose link dropped gets nothing more done.
  if (caller_.agent() && caller_.remote && client_gone_.borrow()) {
    end = true;
    co_return Status{};
  }
  if (auto refused = refusal(zarv_proto::traits_of(req), caller_)) co_return co_await write(error(*refused));

  // The session's own kinds; agents never get here with one (the trait table refused them).
  auto handlers = overloaded{
      [this](Request::Attach& r) { return attach(std::move(r)); },
      [this](Request::Detach&) { return detach(); },
      [this](Request::Break&) { return brk(); },
      [this](Request::Watch& r) { return watch(r.notifications); },
      [this](Request::Yield& r) { return yield_port(std::move(r)); },
      [this, &req, &end]<class T>(T&)
        requires(zarv_proto::request_traits<T>.handler != zarv_proto::Handler::Session)
      { return dispatch(std::move(req), end); },
  };
  auto call = std::visit(handlers, req.value);
  co_return co_await std::move(call);
}

asio::awaitable<Status> Conn::detach() {
  attachment_.reset();
  status_.reset();
  co_return co_await write(Reply::Ok{});
}

asio::awaitable<Status> Conn::brk() {
  if (attachment_ && !attachment_->read_only) daemon::link::brk(attachment_->port.tx);
  co_return Status{};
}

asio::awaitable<Status> Conn::yield_port(Request::Yield req) {
  Reply reply = co_await yield(*daemon_, std::move(req.port), lent_, *clock_);
  co_return co_await write(reply);
}

asio::awaitable<Status> Conn::dispatch(Request req, bool& end) {
  auto gone = client_gone_;
  auto wait_gone = [&gone]() -> asio::awaitable<void> {
    while (!gone.borrow()) {
      if (!co_await gone.changed()) co_await never();
    }
  };
  // Written while the request is under way, ahead of its answer: nothing else writes then.
  txn::TicketNotice notice = [this](const zarv_proto::control::Ticket& t) -> asio::awaitable<void> {
    // Named, not a temporary inside co_await (g++ 12 destroys those twice).
    Reply told = Reply::Ticket{t};
    (void)co_await write(told);
  };
  auto call = request(std::move(req), daemon_, caller_, clock_, std::move(notice));
  auto got = co_await (std::move(call) || wait_gone());
  if (got.index() == 1) {
    // The client is gone: its request is abandoned.
    end = true;
    co_return Status{};
  }
  co_return co_await write(std::get<0>(got));
}

}  // namespace zarv_daemon::session
