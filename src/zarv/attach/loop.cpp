// The console loop: the terminal, the daemon's frames, the reconnect timer and three signals,
// each waited on by readiness so that a source that is not picked loses nothing; one source is
// handled at a time, a terminal chunk to its end.
#include <csignal>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fmt.h"
#include "base/utf8.h"
#include "rt/notify.h"
#include "zarv/attach/session.h"
#include "zarv/attach/text.h"

namespace zarv::attach {

namespace asio = boost::asio;
using zarv_proto::Request;
using Decision = zarv_proto::control::Decision;
using Mode = zarv_proto::control::Mode;

// What the source watchers have seen; the loop takes from here.
struct LoopReady {
  zarv_rt::Notify wake;       // something became ready
  zarv_rt::Notify tty_again;  // the loop found the terminal empty: watch it again
  zarv_rt::Notify net_taken;  // the loop took the item: fetch the next
  bool tty = false;
  std::optional<Net> net;
  bool signalled = false;
};

namespace {

constexpr size_t TTY_BUFFER = 4096;
using Ready = LoopReady;

asio::awaitable<void> watch_tty(TtyInput& tty, Ready& r) {
  for (;;) {
    co_await tty.wait_ready();
    r.tty = true;
    r.wake.notify_one();
    co_await r.tty_again.notified();
  }
}

asio::awaitable<void> watch_net(NetChannel::Receiver& rx, Ready& r) {
  for (;;) {
    auto item = co_await rx.recv();
    // The session keeps a sender, so the channel never ends while the loop runs.
    if (!item) co_return;
    r.net = std::move(*item);
    r.wake.notify_one();
    co_await r.net_taken.notified();
  }
}

asio::awaitable<void> watch_signals(asio::signal_set& signals, Ready& r) {
  for (;;) {
    co_await signals.async_wait(asio::use_awaitable);
    r.signalled = true;
    r.wake.notify_one();
  }
}

}  // namespace

void Attached::lost_connection() {
  writer.reset();
  child.reset();
  // Their replies will not come: what became of an answer is for the person to look up.
  for (const auto& w : awaited)
    if (w.kind != Awaited::Kind::Other)
      screen.notice(fmt::format("{}: the connection was lost before the daemon confirmed your answer — "
                                "`zarv approvals` lists what still waits",
                                ticket_head(w.ticket)));
  awaited.clear();
  if (!reconnecting) {
    reconnecting = true;
    screen.notice("lost the connection to the daemon — reconnecting (input disabled)");
    refused = false;
  }
  deadline = steady->now() + first_retry;
}

void Attached::mind_hold(Instant now) {
  if (!screen.holding()) {
    hold_until.reset();
  } else if (!hold_until) {
    hold_until = now + NOTICE_HOLD;
  } else if (now >= *hold_until) {
    screen.release();
    hold_until.reset();
  }
}

asio::awaitable<bool> Attached::on_input(std::string_view chunk, Instant now) {
  for (unsigned char b : chunk) {
    // While a question is up, its answer is the one key that follows.
    if (asking) {
      co_await on_question_key(b);
      continue;
    }
    bool had_prefix = keys.prefix;
    KeyEvent ev = keys.feed(b, now, read_only);
    if (!had_prefix && keys.prefix) choose();
    if (auto* s = std::get_if<SecretDone>(&ev)) {
      co_await on_secret_done(*s);
      continue;
    }
    auto* c = std::get_if<KeyCommand>(&ev);
    if (!c) continue;
    if (c->send_first) {
      std::string typed = keys.take_typed();
      co_await send(std::move(typed));
    }
    if (c->cmd == Cmd::Detach) co_return false;
    // A request to write, and what to say once it was written.
    std::optional<Request> req;
    std::string_view written_notice;
    switch (c->cmd) {
      case Cmd::Detach: break;
      case Cmd::BreakRefused: screen.notice("read-only attach: break is disabled"); break;
      case Cmd::ResetRefused: screen.notice("read-only attach: reset is disabled"); break;
      case Cmd::Break:
        req = Request::Break{};
        written_notice = "break sent";
        break;
      case Cmd::Reset:
        // What happened is told when the daemon answers: the port may have no reset sequence.
        req = Request::Reset{port_name(), false};
        written_notice = "resetting (the port's reset sequence)";
        reset_sent = true;
        break;
      case Cmd::ArmReset: screen.notice("Ctrl-T r again within 3 s resets the board"); break;
      case Cmd::Status: status(); break;
      case Cmd::Who: req = Request::Who{port_name()}; break;
      case Cmd::Timestamps:
        screen.timestamps = !screen.timestamps;
        screen.notice(fmt::format("timestamps {}", screen.timestamps ? "on" : "off"));
        break;
      case Cmd::Echo:
        local_echo = !local_echo;
        screen.notice(fmt::format("local echo {}", local_echo ? "on" : "off"));
        break;
      case Cmd::AnswerOnce:
      case Cmd::AnswerAlways:
      case Cmd::AnswerDeny: {
        Decision d = c->cmd == Cmd::AnswerOnce ? Decision::Once : c->cmd == Cmd::AnswerAlways ? Decision::Always : Decision::Deny;
        co_await answer(d);
        break;
      }
      case Cmd::TakeBack:
        req = Request::TakeBack{port_name()};
        written_notice = "you have the console; queued agent requests were dropped";
        break;
      case Cmd::FreezeToggle:
        if (frozen) req = Request::Thaw{};
        else req = Request::Freeze{};
        break;
      case Cmd::ObserveToggle:
        if (std::holds_alternative<Mode::Observe>(mode.value)) req = Request::Share{port_name()};
        else req = Request::Observe{port_name()};
        break;
      case Cmd::LetGo: req = Request::LetGo{port_name()}; break;
      case Cmd::Help: screen.notice(HELP); break;
      case Cmd::Unknown:
        screen.notice(fmt::format("unknown command Ctrl-T {} — {}", printable(c->key), HELP));
        break;
    }
    if (req) {
      bool written = co_await request(*req);
      if (written && !written_notice.empty()) screen.notice(written_notice);
    }
  }
  KeyEvent last = keys.end_chunk();
  if (auto* s = std::get_if<SecretDone>(&last)) co_await on_secret_done(*s);
  std::string typed = keys.take_typed();
  co_await send(std::move(typed));
  co_return true;
}

asio::awaitable<zarv_base::Status> Attached::run(TtyInput& tty) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    signals.add(sig, ec);
    if (ec) co_return zarv_base::fail(zarv_base::Error::from_error_code(ec));
  }
  Ready ready;
  zarv_rt::TaskSet watchers(ex);
  watchers.spawn(watch_tty(tty, ready), "console terminal");
  watchers.spawn(watch_net(*net_rx, ready), "console frames");
  watchers.spawn(watch_signals(signals, ready), "console signals");
  auto result = co_await passes(tty, ready);
  // The watchers borrow the loop's state: they end before it goes.
  co_await watchers.shutdown();
  co_return result;
}

asio::awaitable<zarv_base::Status> Attached::passes(TtyInput& tty, LoopReady& ready) {
  std::vector<char> buf(TTY_BUFFER, 0);
  std::minstd_rand pick(std::random_device{}());
  enum Source { Tty, Frames, Timer, Signal };
  for (;;) {
    auto now = steady->now();
    mind_hold(now);
    Source order[] = {Tty, Frames, Timer, Signal};
    std::optional<Source> chosen;
    // Where several are ready, where to start looking is chosen at random: none has priority.
    size_t start = pick() % 4;
    for (size_t i = 0; i < 4 && !chosen; ++i) {
      Source s = order[(start + i) % 4];
      bool is_ready = s == Tty      ? ready.tty
                      : s == Frames ? ready.net.has_value()
                      : s == Timer  ? deadline && now >= *deadline
                                    : ready.signalled;
      if (is_ready) chosen = s;
    }
    if (!chosen) {
      using namespace asio::experimental::awaitable_operators;
      // The reconnect's deadline or the held notices', whichever comes first; the pass after
      // the latter shows them.
      std::optional<Instant> wake_at = deadline;
      if (hold_until && (!wake_at || *hold_until < *wake_at)) wake_at = hold_until;
      if (wake_at) {
        co_await (ready.wake.notified() || steady->wait_until(*wake_at));
      } else {
        co_await ready.wake.notified();
      }
      continue;
    }
    switch (*chosen) {
      case Signal: co_return zarv_base::Status{};
      case Timer:
        deadline.reset();
        co_await reconnect();
        break;
      case Frames: {
        Net item = std::move(*ready.net);
        ready.net.reset();
        ready.net_taken.notify_one();
        if (auto* f = std::get_if<zarv_proto::Frame>(&item)) on_frame(*f);
        else lost_connection();
        break;
      }
      case Tty: {
        auto n = tty.try_read(buf.data(), buf.size());
        if (!n) co_return zarv_base::fail(std::move(n.error()));
        if (!*n) {
          ready.tty = false;
          ready.tty_again.notify_one();
          break;
        }
        if (**n == 0) co_return zarv_base::Status{};
        std::string_view chunk(buf.data(), **n);
        Instant at = steady->now();
        bool go_on = co_await on_input(chunk, at);
        if (!go_on) co_return zarv_base::Status{};
        break;
      }
    }
  }
}

void Attached::take_connection(client::Conn conn) {
  spawn_reader(readers, std::move(conn.reader), *net_tx);
  writer.emplace(std::move(conn.writer));
  child = std::move(conn.child);
}

asio::awaitable<void> Attached::reconnect() {
  auto failed = [this](const zarv_base::Error& e) {
    std::string line(zarv_base::trim(std::string_view(e.display()).substr(0, e.display().find('\n'))));
    if (!last_failure || *last_failure != line) {
      screen.notice(fmt::format("reconnect failed: {} (retrying)", shown(line)));
      last_failure = line;
    }
    deadline = steady->now() + retry;
  };
  auto conn = co_await reconnect_to(target);
  if (!conn) {
    failed(conn.error());
    co_return;
  }
  std::string name = port_name();
  zarv_proto::Since from = zarv_proto::Since::Cursor{cursor};
  auto reply = co_await attach(*conn, name, from, read_only);
  if (!reply) {
    failed(reply.error());
    co_return;
  }
  live_from = reply->head;
  bool rotated = cursor < reply->from;
  if (rotated) {
    screen.notice(fmt::format("{} bytes were rotated out of the log meanwhile", reply->from - cursor));
    cursor = reply->from;
  }
  info = reply->port;
  state = reply->port.state;
  mode = reply->port.mode;
  frozen = reply->port.frozen;
  take_connection(std::move(*conn));
  tickets.clear();
  // A secret being typed is not sent on a new connection: its request may be gone.
  if (secret_for && !secret_for->closed) secret_for->closed = "the connection to the daemon was lost";
  refused = false;
  reconnecting = false;
  last_failure.reset();
  screen.notice(rotated ? "reconnected" : "reconnected — nothing was missed");
  if (!is_open(state)) describe_state();
  update_title();
  deadline.reset();
}

}  // namespace zarv::attach
