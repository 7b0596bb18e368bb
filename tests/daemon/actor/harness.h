#pragma once
// A port actor on the test's own io_context, with a blocking pool, a recording in a temporary
// directory, a clock the test moves forward, and helpers that wait (in the io_context) for the
// actor's status or journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/actor/actor.h"
#include "fixtures/fake_usb.h"
#include "store/log_reader.h"
#include "support/test_clock.h"

// ASSERT_TRUE for coroutine bodies: fails the test and leaves the body.
#define CO_ASSERT_TRUE(cond)                \
  if (!(cond)) {                            \
    ADD_FAILURE() << "assertion: " #cond; \
    co_return;                              \
  }

namespace actor_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarv_daemon::actor::ActorMsg;
using zarv_daemon::actor::Status;

// Runs a coroutine test body to its end on `io` (failing the test when it throws).
inline void run_test(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool finished = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "test body threw: " << x.what();
      }
    }
  });
  io.run();
  EXPECT_TRUE(finished);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` every 10 ms for at most `limit`. A template, so that a lambda argument stays
// a trivially destructible temporary (g++ 12 may destroy other temporaries of a co_await
// expression twice; bind those to named locals).
template <class Pred>
asio::awaitable<bool> until(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
}

// Lets the io thread run every handler that is ready, and those they make ready in turn, to a
// depth far past any chain of the actor's (a clock step wakes a sleeper, which posts a message
// that the actor then handles). Takes no real time: for checking that something the io thread
// would do did not happen.
inline asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Reads what is available from a descriptor without waiting.
inline std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// What the board reads up to and including `marker`, which the test writes after bytes that
// must not reach the board: the device keeps the order of what it is sent, so any of those
// would arrive first. (A view, so that a literal argument makes no temporary string.)
inline asio::awaitable<std::string> read_through(int fd, std::string_view marker) {
  std::string got;
  co_await until([&] {
    got += drain(fd);
    return got.find(marker) != std::string::npos;
  });
  co_return got;
}

inline void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

using zarv_test::TestClock;

inline zarv_daemon::config::PortSettings port_settings(bool autostart = true) {
  zarv_daemon::config::PortSettings s;
  s.baud = 115200;
  s.autostart = autostart;
  return s;
}

struct Harness {
  asio::io_context io;
  asio::thread_pool pool{4};
  zarv_fixtures::TempDir dir;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::optional<zarv_daemon::actor::Spawned> port;
  std::vector<zarv_daemon::actor::Notice> notices;
  bool stopped = false;

  ~Harness() {
    pool.join();
  }

  std::string log_dir() const { return dir.path() + "/log"; }

  zarv_daemon::config::PortSettings settings(bool autostart = true) const { return port_settings(autostart); }

  zarv_daemon::actor::Deps deps() {
    zarv_daemon::actor::Deps d;
    d.io = io.get_executor();
    d.blocking = &pool;
    d.notices = [this](zarv_daemon::actor::Notice n) { notices.push_back(std::move(n)); };
    d.clock = clock;
    return d;
  }

  void spawn(zarv_daemon::config::PortSettings s,
             std::function<std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError>(std::string, uint32_t)>
                 opener = nullptr) {
    auto d = deps();
    d.open = std::move(opener);
    spawn_with(std::move(s), std::move(d));
  }
  void spawn_with(zarv_daemon::config::PortSettings s, zarv_daemon::actor::Deps d) {
    auto log = zarv_store::PortLog::open(log_dir());
    ASSERT_TRUE(log) << log.error().display();
    port.emplace(zarv_daemon::actor::spawn("board", std::move(*log), std::move(s), "serial TEST", std::move(d)));
  }

  bool send(ActorMsg m) { return port->tx.send(std::move(m)); }

  void device(std::string path, uint64_t registry_id = 1) {
    auto node = std::make_unique<zarv_serial::discovery::SerialNode>();
    node->registry_id = registry_id;
    node->name = "ttyUSB0";
    node->callout = std::move(path);
    ActorMsg::Device d{std::move(node), std::nullopt};
    send(std::move(d));
  }

  const Status& status() const { return port->status.borrow(); }

  template <class S>
  bool in_state() const {
    return std::holds_alternative<S>(status().state.value);
  }

  std::vector<zarv_store::Event> events() const {
    auto e = zarv_store::LogReader(log_dir()).read_events();
    return e ? *e : std::vector<zarv_store::Event>{};
  }
  bool has_event(std::string_view kind, std::optional<std::string> detail = std::nullopt) const {
    for (const auto& e : events())
      if (e.kind == kind && (!detail || e.detail == detail)) return true;
    return false;
  }
  std::string recorded() const {
    zarv_store::LogReader r(log_dir());
    auto c = r.read(0, 1 << 20);
    return c ? c->bytes : std::string();
  }

  // Returns true once the actor has handled every message sent before this call, and what it
  // posts to itself on a clock step made before it: it answers a message that changes nothing
  // (line control for a loan that does not exist). The limit is a safety net, as for stop().
  asio::awaitable<bool> handled(std::chrono::milliseconds limit = 30s) {
    using namespace asio::experimental::awaitable_operators;
    co_await settle();
    auto [done, acked] = zarv_daemon::actor::ControlAck::make();
    send(ActorMsg::LoanControl{zarv_daemon::actor::ControlOp::Purge{false, false}, NO_LOAN, std::move(done)});
    asio::steady_timer safety(co_await asio::this_coro::executor, limit);
    auto r = co_await (acked.recv() || safety.async_wait(asio::use_awaitable));
    bool answered = r.index() == 0 && std::get<0>(r) == std::optional<bool>(false);
    co_await settle();  // the tick that follows every message
    co_return answered;
  }
  static constexpr uint64_t NO_LOAN = ~uint64_t{0};

  // A person's unfinished line ("abc", no return): agents' writes queue behind it.
  asio::awaitable<void> hold_queue() {
    auto [done, acked] = zarv_daemon::actor::Ack::make();
    send(ActorMsg::HumanInput{"abc", std::move(done)});
    co_await acked.recv();
  }

  // The limit is real time: a safety net for a stop that hangs, not a measure.
  asio::awaitable<bool> stop(std::chrono::milliseconds limit = 30s) {
    stopped = true;
    bool ok = co_await zarv_daemon::actor::stop(port->tx, *zarv_daemon::actor::steady_clock(), limit);
    co_return ok;
  }
};

// A pseudo-terminal behind a link in the test directory, so that it can be "replugged".
struct Board {
  std::unique_ptr<zarv_fixtures::Pty> pty = std::make_unique<zarv_fixtures::Pty>();
  std::string link;
  explicit Board(const std::string& dir) : link(dir + "/ttyUSB0") { relink(); }
  void relink() {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty->slave(), link);
  }
  int master() const { return pty->master(); }
};

// Runs `body(harness, board)` (a coroutine) against an actor with `settings` whose port is
// open on a fresh board, then stops the actor unless the body did.
// `frozen`: the actor's clock stands still between the test's advance() calls, so that no
// wait of the actor's passes on its own however slow the machine.
template <class Body>
void with_open_port(zarv_daemon::config::PortSettings settings, Body body, bool frozen = false) {
  Harness h;
  if (frozen) h.clock = std::make_shared<TestClock>(TestClock::Frozen{});
  Board board(h.dir.path());
  h.spawn(std::move(settings));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device(board.link);
    bool open = co_await until([&] { return std::holds_alternative<zarv_proto::PortState::Open>(h.status().state.value); });
    CO_ASSERT_TRUE(open);
    co_await body(h, board);
    if (!h.stopped) {
      EXPECT_TRUE(co_await h.stop());
    }
  });
}

}  // namespace actor_test
