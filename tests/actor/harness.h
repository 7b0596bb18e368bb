#pragma once
// A port actor on the test's own io_context, with a blocking pool, a recording in a temporary
// directory and helpers that wait (in the io_context) for the actor's status or journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/actor/actor.h"
#include "fixtures/fake_usb.h"
#include "store/log_reader.h"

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
asio::awaitable<bool> until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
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

inline void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

struct Harness {
  asio::io_context io;
  asio::thread_pool pool{4};
  zarv_fixtures::TempDir dir;
  std::optional<zarv_daemon::actor::Spawned> port;
  std::vector<zarv_daemon::actor::Notice> notices;

  ~Harness() {
    pool.join();
  }

  std::string log_dir() const { return dir.path() + "/log"; }

  zarv_daemon::config::PortSettings settings(bool autostart = true) const {
    zarv_daemon::config::PortSettings s;
    s.baud = 115200;
    s.autostart = autostart;
    return s;
  }

  void spawn(zarv_daemon::config::PortSettings s,
             std::function<std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError>(std::string, uint32_t)>
                 opener = nullptr) {
    auto log = zarv_store::PortLog::open(log_dir());
    ASSERT_TRUE(log) << log.error().display();
    zarv_daemon::actor::Deps deps;
    deps.io = io.get_executor();
    deps.blocking = &pool;
    deps.notices = [this](zarv_daemon::actor::Notice n) { notices.push_back(std::move(n)); };
    deps.open = std::move(opener);
    port.emplace(zarv_daemon::actor::spawn("board", std::move(*log), std::move(s), "serial TEST", std::move(deps)));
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

  asio::awaitable<bool> stop(std::chrono::milliseconds limit = 6000ms) {
    bool ok = co_await zarv_daemon::actor::stop(port->tx, limit);
    co_return ok;
  }
};

}  // namespace actor_test
