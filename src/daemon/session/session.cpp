// Session connection, handshake and the request loop.
#include "daemon/session/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/daemon/actor_link.h"
#include "daemon/session/conn.h"
#include "daemon/session/dispatch.h"
#include "daemon/session/redact.h"
#include "daemon/session/rules.h"

namespace zarv_daemon::session {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Status;
using zarv_proto::Frame;
using zarv_proto::Reply;
using zarv_proto::Request;

namespace {

constexpr auto HELLO_WITHIN = 10s;

// The only reader of the socket: frames go to the session through the 8-frame queue. A
// person's client waits while the queue is full; an agent that overfills it is cut off.
asio::awaitable<void> read_loop(std::shared_ptr<Socket> socket, zarv_rt::Bounded<Frame>::Sender frames,
                                zarv_rt::Watch<bool>::Sender gone, bool agent) {
  for (;;) {
    auto f = co_await zarv_proto::read_frame(*socket);
    if (!f || !*f) break;
    if (agent) {
      if (frames.try_send(std::move(**f)) != zarv_rt::TrySend::Sent) break;
    } else {
      if (!co_await frames.send(std::move(**f))) break;
    }
  }
  gone.send_replace(true);
}

asio::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

Reply error(std::string text) { return Reply::Error{std::move(text)}; }

}  // namespace

asio::awaitable<void> serve(Socket socket, daemon::Daemon::Shared daemon, Role role) {
  auto st = co_await session(std::move(socket), std::move(daemon), role);
  if (!st) spdlog::debug("session ended: {}", st.error().display());
}

asio::awaitable<Status> session(Socket socket, daemon::Daemon::Shared daemon, Role role) {
  Conn conn(std::make_shared<Socket>(std::move(socket)), std::move(daemon), role);
  co_return co_await conn.run();
}

Conn::Conn(std::shared_ptr<Socket> socket, daemon::Daemon::Shared daemon, Role role)
    : socket_(std::move(socket)), daemon_(std::move(daemon)), role_(role), version_(VERSION) {}

Conn::~Conn() {
  last_overview_.reset();
  notice_.reset();
  next_tick_.reset();
  events_.reset();
  status_.reset();
  attachment_.reset();
  if (reader_) reader_->abort();
  reader_.reset();
  boost::system::error_code ec;
  socket_->shutdown(Socket::shutdown_send, ec);
  socket_->close(ec);
}

asio::awaitable<Status> Conn::write(const Reply& reply) { co_return co_await zarv_proto::write_json(*socket_, reply); }

asio::awaitable<Status> Conn::write_data(uint64_t position, std::string_view bytes) {
  co_return co_await zarv_proto::write_data(*socket_, position, bytes);
}

asio::awaitable<Status> Conn::run() {
  auto ex = co_await asio::this_coro::executor;

  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_->native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    co_return zarv_base::fail_errno(errno);
  // Another user's process: closed without a word.
  if (cred.uid != ::geteuid()) co_return Status{};
  std::optional<int> pid;
  if (cred.pid > 0) pid = cred.pid;

  {
    auto [ftx, frx] = zarv_rt::Bounded<Frame>::make(FRAME_QUEUE);
    auto [gtx, grx] = zarv_rt::Watch<bool>::make(false);
    frames_.emplace(std::move(frx));
    client_gone_.emplace(std::move(grx));
    reader_ = zarv_rt::spawn(ex, read_loop(socket_, std::move(ftx), std::move(gtx), role_ == Role::Agent),
                             "session reader");
  }

  asio::steady_timer hello_timer(ex, HELLO_WITHIN);
  auto first = co_await (frames_->recv() || hello_timer.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return Status{};
  auto& frame = std::get<0>(first);
  if (!frame || !frame->is_json()) co_return Status{};
  auto req = Request::from_json(frame->json()->body);
  if (!req) co_return Status{};
  auto* hello = std::get_if<Request::Hello>(&req->value);
  if (!hello) co_return Status{};
  if (auto refusal = hello_refusal(role_, hello->proto, hello->client, pid)) co_return co_await write(error(*refusal));

  principal_ = principal_for(role_, hello->client, pid);
  remote_ = role_ == Role::Agent && is_remote_agent(hello->client);
  spdlog::debug("connected role={} principal={}", role_name(role_), principal_);
  {
    Reply welcome = Reply::Welcome{PROTOCOL, version_, static_cast<uint32_t>(::getpid())};
    if (auto st = co_await write(welcome); !st) co_return st;
  }

  std::minstd_rand rng(std::random_device{}());
  asio::steady_timer tick_timer(ex);
  for (;;) {
    // Sources that are ready now are taken in a random order, so that none starves.
    int start = static_cast<int>(rng() % 4);
    bool handled = false;
    for (int k = 0; k < 4 && !handled; ++k) {
      switch ((start + k) % 4) {
        case 0:
          if (auto f = frames_->try_recv()) {
            bool end = false;
            if (auto st = co_await handle_frame(std::move(*f), end); !st) co_return st;
            if (end) co_return Status{};
            handled = true;
          }
          break;
        case 1:
          if (status_ && (status_->has_changed() || status_->sender_gone())) {
            if (auto st = co_await status_changed(); !st) co_return st;
            handled = true;
          }
          break;
        case 2:
          if (next_tick_ && *next_tick_ <= std::chrono::steady_clock::now()) {
            if (auto st = co_await tick(); !st) co_return st;
            handled = true;
          }
          break;
        case 3:
          if (events_) {
            if (auto item = events_->try_recv()) {
              if (auto st = co_await event(std::move(*item)); !st) co_return st;
              handled = true;
            }
          }
          break;
      }
    }
    if (handled) continue;

    auto wait_status = [this]() -> asio::awaitable<void> {
      if (!status_ || status_->sender_gone()) co_await never();
      else co_await status_->changed();
      // The handler reads the status itself.
      if (status_) status_->mark_changed();
    };
    auto wait_tick = [this, &tick_timer]() -> asio::awaitable<void> {
      if (!next_tick_) co_await never();
      tick_timer.expires_at(*next_tick_);
      co_await tick_timer.async_wait(asio::use_awaitable);
    };
    auto wait_event = [this]() -> asio::awaitable<zarv_rt::Broadcast<Reply>::Item> {
      if (!events_) co_await never();
      co_return co_await events_->recv();
    };
    auto got = co_await (frames_->recv() || wait_status() || wait_tick() || wait_event());
    switch (got.index()) {
      case 0: {
        auto& f = std::get<0>(got);
        // The reader stopped and every queued frame was taken.
        if (!f) co_return Status{};
        bool end = false;
        if (auto st = co_await handle_frame(std::move(*f), end); !st) co_return st;
        if (end) co_return Status{};
        break;
      }
      case 1:
        if (auto st = co_await status_changed(); !st) co_return st;
        break;
      case 2:
        if (auto st = co_await tick(); !st) co_return st;
        break;
      case 3:
        if (auto st = co_await event(std::move(std::get<3>(got))); !st) co_return st;
        break;
    }
  }
}

asio::awaitable<Status> Conn::handle_frame(Frame frame, bool& end) {
  if (auto* d = std::get_if<Frame::Data>(&frame.value)) co_return co_await human_input(std::move(d->bytes));
  auto req = Request::from_json(frame.json()->body);
  if (!req) co_return co_await write(error(req.error().text()));
  co_return co_await handle_request(std::move(*req), end);
}

asio::awaitable<Status> Conn::handle_request(Request req, bool& end) {
  const bool agent = role_ == Role::Agent;
  if (agent && remote_ && client_gone_->borrow()) {
    end = true;
    co_return Status{};
  }
  if (agent && !agent_may(req.value.index()))
    co_return co_await write(error("not available on the agent socket — that's for the human"));

  if (auto* a = std::get_if<Request::Attach>(&req.value)) co_return co_await attach(std::move(*a));
  if (std::holds_alternative<Request::Detach>(req.value)) {
    attachment_.reset();
    status_.reset();
    co_return co_await write(Reply::Ok{});
  }
  if (std::holds_alternative<Request::Break>(req.value)) {
    if (attachment_ && !attachment_->read_only) daemon::link::brk(attachment_->port.tx);
    co_return Status{};
  }
  if (auto* w = std::get_if<Request::Watch>(&req.value)) co_return co_await watch(w->notifications);
  if (std::holds_alternative<Request::Yield>(req.value)) co_return co_await write(error("yield is not available yet"));

  auto gone = client_gone_;
  auto wait_gone = [&gone]() -> asio::awaitable<void> {
    while (!gone->borrow()) {
      if (!co_await gone->changed()) co_await never();
    }
  };
  auto call = request(std::move(req), daemon_, principal_, version_, agent);
  auto got = co_await (std::move(call) || wait_gone());
  if (got.index() == 1) {
    // The client is gone: its request is abandoned.
    end = true;
    co_return Status{};
  }
  Reply reply = std::move(std::get<0>(got));
  if (agent) reply = redact(std::move(reply), *daemon_);
  co_return co_await write(reply);
}

}  // namespace zarv_daemon::session
