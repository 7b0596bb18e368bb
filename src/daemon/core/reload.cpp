// Configuration reload: load and compile everything first, then retire the ports that go
// away, move recordings to their new names, install the rest, rescan, bring the listeners in
// line; then log what changed.

#include <boost/asio/experimental/awaitable_operators.hpp>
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

// The receivers are awaited in order against one shared deadline, so a slow actor early in the
// list uses up the time of those behind it. Names not reached before the deadline are missing from
// the result even if their acknowledgement had already arrived, so a missing name means "not known
// to have stopped".
asio::awaitable<std::set<std::string>> await_acks(
    zarv_rt::Clock& clock, std::vector<std::pair<std::string, zarv_rt::Oneshot<std::monostate>::Receiver>> acks,
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::set<std::string> done;
  zarv_rt::Instant deadline = clock.now() + limit;
  for (auto& [name, rx] : acks) {
    if (deadline <= clock.now()) break;
    // A dropped sender (nullopt) counts as done: that actor is gone.
    auto r = co_await (rx.recv() || clock.wait_until(deadline));
    // Index 1 means the clock won the race; the time is used up for the remaining names too.
    if (r.index() == 1) break;
    done.insert(name);
  }
  co_return done;
}

// Sends each stop and drops the table entry at once, without waiting. The caller has to await the
// returned receivers before it reuses what those ports held. There is no co_await in here, so the
// plan and the table it was made from cannot drift apart.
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

// The work runs in a detached task, so a caller that is aborted while waiting does not cut the
// reload off with ports retired and their successors not yet installed. If that task ends without
// sending, recv gives nothing and the caller gets an error instead of waiting on.
asio::awaitable<std::expected<void, std::string>> Daemon::reload() {
  using Outcome = std::expected<void, std::string>;
  auto [tx, rx] = zarv_rt::Oneshot<Outcome>::make();
  // The lambda captures nothing because its coroutine can outlive the lambda object; what it needs
  // comes in as parameters, which live in the coroutine frame.
  auto run = [](Shared self, zarv_rt::Oneshot<Outcome>::Sender done) -> asio::awaitable<void> {
    done.send(co_await self->run_reload());
  };
  zarv_rt::spawn(ex_, run(shared_from_this(), std::move(tx)), "reload").detach();
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(std::string("the reload ended unfinished (see the daemon's log)"));
  co_return std::move(*r);
}

// Uses the same detached pattern as reload() and returns when the pass is over. A listener that
// failed to start shows only in the log and in listener_status_.
asio::awaitable<void> Daemon::start_listeners() {
  auto [tx, rx] = zarv_rt::Oneshot<std::monostate>::make();
  auto run = [](Shared self, zarv_rt::Oneshot<std::monostate>::Sender done) -> asio::awaitable<void> {
    co_await self->restart_listeners();
    done.send(std::monostate{});
  };
  zarv_rt::spawn(ex_, run(shared_from_this(), std::move(tx)), "listener restart").detach();
  co_await rx.recv();
}

asio::awaitable<std::expected<void, std::string>> Daemon::run_reload() {
  auto keep = shared_from_this();
  // Held to the end, so two reloads never interleave. The stop flag is read after the lock is
  // taken, since a shutdown may begin during the wait.
  auto guard = co_await reload_lock_.lock();
  const std::string stopping = "the daemon is stopping";
  if (stopping_) co_return std::unexpected(stopping);

  auto loaded = config::load_runnable(paths_.config.string());
  if (!loaded) co_return std::unexpected(loaded.error().display());

  ReloadReport report;
  // Has to come before apply_config, which is given the loaded configuration by move.
  report.tables_changed = changed_tables(inner_.config, *loaded);
  Retirement r = retire(*loaded);
  report.ports_stopped = r.plan.retired;
  std::set<std::string> acked = co_await await_acks(*clock_, std::move(r.acks), STOP_LIMIT);
  AfterAcks after = after_acks(r.plan, acked);
  // The shutdown stopped every actor in the table meanwhile: one started now would run on.
  if (stopping_) co_return std::unexpected(stopping);

  for (const auto& [from_name, to_name] : after.moves) {
    auto from = zarv_proto::join_path(paths_.ports, from_name);
    auto to = zarv_proto::join_path(paths_.ports, to_name);
    std::error_code ec;
    (void)std::filesystem::symlink_status(to, ec);
    // No error means something already sits at the target, even a dangling symlink, as
    // symlink_status does not follow links. A rename could replace it, so the move is skipped; a
    // missing target sets ec and the rename goes ahead.
    if (!ec) continue;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      // Saved first, since the string and logging calls may overwrite errno. A failed rename is
      // only logged and the reload goes on.
      int err = errno;
      spdlog::warn("keeping {} separate: {}", from.string(), zarv_base::Error::from_errno(err).display());
    }
  }

  auto applied = apply_config(std::move(*loaded), after.hold_back);
  if (!applied) co_return std::unexpected(applied.error().display());
  report.ports_started = std::move(applied->started);
  report.new_settings = std::move(applied->new_settings);
  co_await rescan();
  ListenerChanges changes = co_await restart_listeners();
  report.listeners_restarted = changes.restarted();
  report.listeners_stopped = changes.stopped();
  report.listeners_started = changes.started();
  spdlog::info("{}", reload_summary(report));
  co_return std::expected<void, std::string>{};
}

// The lock covers planning, stopping and starting, so neither a shutdown nor a second restart can
// change listeners_ in between.
asio::awaitable<ListenerChanges> Daemon::restart_listeners() {
  auto keep = shared_from_this();
  auto guard = co_await listen_lock_.lock();

  std::error_code ec;
  // In either case `wanted` stays empty, which asks for no listener at all.
  bool off = stopping_ || std::filesystem::exists(zarv_proto::join_path(paths_.home, "remote-disabled"), ec);
  std::vector<ListenerBinding> wanted;
  if (!off) wanted = listener_bindings(plan_listeners(inner_.config.remote));
  std::map<std::string, ListenerBinding> running;
  for (const auto& [key, l] : listeners_) running.emplace(key, l.binding);
  ListenerChanges changes = plan_restart(running, wanted);

  // The stopped ones are gone (their sockets closed) before anything binds: a listener that
  // moves to a port another one leaves binds it at once.
  std::vector<RunningListener> old;
  for (const auto& key : changes.stop) {
    auto it = listeners_.find(key);
    old.push_back(std::move(it->second));
    listeners_.erase(it);
  }
  // All are aborted before the first is joined, so they wind down side by side.
  for (auto& l : old) l.task.abort();
  for (auto& l : old) {
    co_await l.task.join();
    std::string addr = socket_address(l.binding.address, l.binding.port);
    if (l.binding.name.empty())
      spdlog::info("http stopped addr={}", addr);
    else
      spdlog::info("rfc2217 stopped port={} addr={}", l.binding.name, addr);
  }
  old.clear();

  // Entries of listeners that run on stay as they are; the rest are written anew. What is
  // reported started is what did start: a failed bind is logged as an error of its own.
  ListenerChanges done{changes.stop, {}};
  // By listener key: no value means it runs, a text gives the address and the reason it did not
  // start.
  std::map<std::string, std::optional<std::string>> status;
  for (const auto& [key, l] : listeners_) status[key] = std::nullopt;
  for (const auto& binding : changes.start) {
    std::string addr = socket_address(binding.address, binding.port);
    bool http = binding.name.empty();
    // An empty name selects the http kind. A kind without a start function yields an Unsupported
    // error, which then takes the same path as a failed bind.
    zarv_base::Result<zarv_rt::TaskHandle> r =
        http ? (listener_kinds_.http ? listener_kinds_.http(keep, binding.port)
                                     : zarv_base::fail(zarv_base::ErrorKind::Unsupported,
                                                       "this daemon runs without the web console"))
             : (listener_kinds_.rfc2217 ? listener_kinds_.rfc2217(keep, binding.name, binding.address, binding.port)
                                        : zarv_base::fail(zarv_base::ErrorKind::Unsupported,
                                                          "this daemon runs without the RFC 2217 service"));
    if (r) {
      listeners_.insert_or_assign(binding.key, RunningListener{binding, std::move(*r)});
      status[binding.key] = std::nullopt;
      done.start.push_back(binding);
      if (!http && !is_loopback(binding.address))
        spdlog::warn("rfc2217 for {} listens on {}: anyone who can reach that address can use the port", binding.name,
                     addr);
      continue;
    }
    std::string why = r.error().display();
    if (http) {
      spdlog::error("http on 127.0.0.1:{}: {}", binding.port, why);
    } else {
      spdlog::error("rfc2217 for {} on {}: {}", binding.name, addr, why);
    }
    status[binding.key] = addr + ": " + why;
  }
  listener_status_ = std::move(status);
  co_return done;
}

asio::awaitable<void> Daemon::shutdown() {
  auto keep = shared_from_this();
  // Set before any lock or wait, so a reload or listener restart that is queued or suspended sees
  // it when it continues.
  stopping_ = true;
  // Wakes the rescan loop, which would otherwise sleep up to its safety interval of 60 seconds
  // before looking at the flag.
  device_changed_->notify_one();
  {
    // Waits for a restart in progress; one that gets the lock later finds stopping_ set and starts
    // nothing.
    auto guard = co_await listen_lock_.lock();
    std::map<std::string, RunningListener> taken = std::move(listeners_);
    listeners_.clear();
    for (auto& [key, l] : taken) l.task.abort();
    listener_status_.clear();
  }
  std::vector<std::pair<std::string, zarv_rt::Oneshot<std::monostate>::Receiver>> acks;
  // Unlike retire(), this leaves the entries in the table and only asks their actors to stop, then
  // waits at most STOP_LIMIT for all of them together.
  for (auto& [name, e] : inner_.ports) acks.emplace_back(name, link::stop(e.handle.tx));
  co_await await_acks(*clock_, std::move(acks), STOP_LIMIT);
  device_watch_.reset();
  // Ticket timers would keep the io thread busy for minutes.
  approvals_->stop();
}

}  // namespace zarv_daemon::daemon
