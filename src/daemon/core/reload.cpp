// Configuration reload: load and compile everything first, then retire the ports that go
// away, move recordings to their new names, install the rest, rescan, restart listeners.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "daemon/core/actor_link.h"
#include "daemon/core/daemon.h"
#include "daemon/core/stop.h"

namespace zarv_daemon::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::set<std::string>> await_acks(
    asio::any_io_executor ex, std::vector<std::pair<std::string, zarv_rt::Oneshot<std::monostate>::Receiver>> acks,
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::set<std::string> done;
  asio::steady_timer deadline(ex, limit);
  for (auto& [name, rx] : acks) {
    if (deadline.expiry() <= std::chrono::steady_clock::now()) break;
    // A dropped sender (nullopt) counts as done: that actor is gone.
    auto r = co_await (rx.recv() || deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1) break;
    done.insert(name);
  }
  co_return done;
}

Daemon::Retirement Daemon::retire(const config::Config& next) {
  std::vector<TableRow> rows;
  for (const auto& [name, e] : inner_.ports) rows.push_back({name, e.match, e.handle.configured});
  RetirePlan plan = plan_retire(rows, next, inner_.nodes);
  Retirement r;
  for (const auto& name : plan.retired) {
    auto it = inner_.ports.find(name);
    if (it == inner_.ports.end()) continue;
    r.acks.emplace_back(name, link::stop(it->second.handle.tx));
    inner_.ports.erase(it);
  }
  r.plan = std::move(plan);
  return r;
}

asio::awaitable<std::expected<void, std::string>> Daemon::reload() {
  auto keep = shared_from_this();
  auto guard = co_await reload_lock_.lock();

  auto loaded = config::Config::load(paths_.config.string());
  if (!loaded) co_return std::unexpected(loaded.error().display());
  for (const auto& [name, port] : loaded->ports) {
    auto s = config::PortSettings::compile(*loaded, name, port);
    if (!s) co_return std::unexpected(s.error());
  }
  if (auto a = config::PortSettings::adhoc(*loaded); !a) co_return std::unexpected(a.error());

  Retirement r = retire(*loaded);
  std::set<std::string> acked = co_await await_acks(ex_, std::move(r.acks), STOP_LIMIT);
  AfterAcks after = after_acks(r.plan, acked);

  for (const auto& [from_name, to_name] : after.moves) {
    auto from = zarv_proto::join_path(paths_.ports, from_name);
    auto to = zarv_proto::join_path(paths_.ports, to_name);
    std::error_code ec;
    (void)std::filesystem::symlink_status(to, ec);
    if (!ec) continue;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      spdlog::warn("keeping {} separate: {}", from.string(), zarv_base::Error::from_errno(err).display());
    }
  }

  if (auto st = apply_config(std::move(*loaded), after.hold_back); !st) co_return std::unexpected(st.error().display());
  co_await rescan();
  co_await start_listeners();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> Daemon::start_listeners() {
  auto keep = shared_from_this();
  auto guard = co_await listen_lock_.lock();
  std::vector<zarv_rt::TaskHandle> old = std::move(listeners_);
  listeners_.clear();
  for (auto& t : old) t.abort();
  for (auto& t : old) co_await t.join();
  old.clear();

  std::error_code ec;
  if (stopping_ || std::filesystem::exists(zarv_proto::join_path(paths_.home, "remote-disabled"), ec)) {
    listener_status_.clear();
    co_return;
  }

  ListenerPlan plan = plan_listeners(inner_.config.remote);
  std::map<std::string, std::optional<std::string>> status;
  std::vector<zarv_rt::TaskHandle> started;
  if (plan.http) {
    auto r = listener_kinds_.http ? listener_kinds_.http(keep, *plan.http)
                                  : zarv_base::fail(zarv_base::ErrorKind::Unsupported,
                                                    "this daemon runs without the web console");
    if (r) {
      started.push_back(std::move(*r));
      status["http"] = std::nullopt;
    } else {
      std::string why = r.error().display();
      spdlog::error("http on 127.0.0.1:{}: {}", *plan.http, why);
      status["http"] = "127.0.0.1:" + std::to_string(*plan.http) + ": " + why;
    }
  }
  for (const auto& [name, port] : plan.rfc2217) {
    std::string addr = socket_address(plan.bind, port);
    auto r = listener_kinds_.rfc2217 ? listener_kinds_.rfc2217(keep, name, plan.bind, port)
                                     : zarv_base::fail(zarv_base::ErrorKind::Unsupported,
                                                       "this daemon runs without the RFC 2217 service");
    if (r) {
      started.push_back(std::move(*r));
      status["rfc2217:" + name] = std::nullopt;
      if (!is_loopback(plan.bind))
        spdlog::warn("rfc2217 for {} listens on {}: anyone who can reach that address can use the port", name,
                     addr);
    } else {
      std::string why = r.error().display();
      spdlog::error("rfc2217 for {} on {}: {}", name, addr, why);
      status["rfc2217:" + name] = addr + ": " + why;
    }
  }
  listener_status_ = std::move(status);
  listeners_ = std::move(started);
}

asio::awaitable<void> Daemon::shutdown() {
  auto keep = shared_from_this();
  stopping_ = true;
  device_changed_->notify_one();
  {
    auto guard = co_await listen_lock_.lock();
    std::vector<zarv_rt::TaskHandle> taken = std::move(listeners_);
    listeners_.clear();
    for (auto& t : taken) t.abort();
    listener_status_.clear();
  }
  std::vector<std::pair<std::string, zarv_rt::Oneshot<std::monostate>::Receiver>> acks;
  for (auto& [name, e] : inner_.ports) acks.emplace_back(name, link::stop(e.handle.tx));
  co_await await_acks(ex_, std::move(acks), STOP_LIMIT);
  device_watch_.reset();
  // Ticket timers would keep the io thread busy for minutes.
  approvals_->stop();
}

}  // namespace zarv_daemon::daemon
