#pragma once
// The daemon's shared state: the port table (one running actor per entry), the devices of the
// last enumeration, the configuration in force, the event broadcast, the listener table and
// the flags. One object per process, shared by every task; everything runs on the one io
// thread, so a "short lock" here is a stretch of code without a co_await.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "config/config.h"
#include "config/match.h"
#include "config/port_settings.h"
#include "daemon/actor/actor.h"
#include "daemon/approvals/approvals.h"
#include "daemon/approvals/desktop.h"
#include "daemon/core/actor_link.h"
#include "daemon/core/agent_traffic.h"
#include "daemon/core/listeners.h"
#include "daemon/core/plan.h"
#include "daemon/core/port_handle.h"
#include "daemon/core/port_lookup.h"
#include "daemon/skills/skills.h"
#include "policy/rate.h"
#include "proto/paths.h"
#include "proto/port.h"
#include "proto/reply.h"
#include "rt/async_mutex.h"
#include "rt/broadcast.h"
#include "rt/mailbox.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "serial/device_source.h"

namespace zarv_daemon::daemon {

struct Entry {
  PortHandle handle;
  config::Match match;
  config::PortSettings settings;
  std::optional<Told> told;  // what the last Device message said
};

inline constexpr std::chrono::steady_clock::duration DEFAULT_FRAME_LIMIT = std::chrono::seconds(30);

// ZARV_FRAME_LIMIT as whole seconds, 1 to 3600; unset or anything else gives the default.
std::chrono::steady_clock::duration frame_limit_from(const std::optional<std::string>& text);

struct Inner {
  config::Config config;
  std::map<std::string, Entry, std::less<>> ports;
  std::vector<zarv_serial::discovery::SerialNode> nodes;
};

// Starts the actor of one port (its recording already open). The daemon's own is link::spawn;
// a test puts in one it plays, to hold a port's messages as a stalled port would.
using PortSpawner = std::function<link::Spawned(std::string name, zarv_store::PortLog log,
                                                config::PortSettings settings, std::string label)>;

class Daemon final : public std::enable_shared_from_this<Daemon>, public PortLookup, public AgentTraffic {
 public:
  using Shared = std::shared_ptr<Daemon>;

  // Loads the configuration, builds the object, starts one actor per configured port, the
  // device watch and the device-watch task. Runs on the io thread `ex`; blocking work goes to
  // `pool` (which must outlive the daemon). Ports run the daemon's own actor unless `spawner`
  // is given. The limits of approvals, writes and listeners are waited out, and agents' write
  // rates measured, on `clock` (empty: the steady clock).
  static zarv_base::Result<Shared> start(zarv_proto::Paths paths,
                                         std::shared_ptr<source::DeviceSource> source,
                                         boost::asio::any_io_executor ex, boost::asio::thread_pool& pool,
                                         PortSpawner spawner = {}, std::shared_ptr<zarv_rt::Clock> clock = {});

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // Starts one port (recording opened, actor spawned, entry inserted); the name must not be
  // in the table.
  zarv_base::Result<PortHandle> spawn_port(std::string name, config::Match match, config::PortSettings settings,
                                           bool configured);
  // Installs a configuration: new ports started, changed ones told, the configuration stored.
  // Names in `hold_back` are not started (their old actor has not acknowledged its stop).
  struct Applied {
    std::vector<std::string> started;       // ports started, in name order
    std::vector<std::string> new_settings;  // running ports sent new settings, in name order
  };
  zarv_base::Result<Applied> apply_config(config::Config next, const std::set<std::string>& hold_back = {});
  // Stops the ports a new configuration no longer wants; returns their acknowledgements and
  // the recording moves.
  struct Retirement {
    std::vector<std::pair<std::string, zarv_rt::Oneshot<std::monostate>::Receiver>> acks;  // by port name
    RetirePlan plan;
  };
  Retirement retire(const config::Config& next);
  // The whole reload (SIGHUP, the reload request); the error is a text. It runs as a task of
  // its own, which the caller awaits: a caller that the reload ends (a web console on a
  // listener it restarts) or that goes away cannot leave it half done.
  boost::asio::awaitable<std::expected<void, std::string>> reload();
  // One enumeration and matching pass; never fails (an enumeration failure is logged).
  boost::asio::awaitable<void> rescan();
  // Brings the network listeners in line with the configuration and the remote switch:
  // restarts only those whose binding changed, stops those no longer wanted, starts the
  // missing ones. A task of its own, like the reload.
  boost::asio::awaitable<void> start_listeners();
  // Stops the background work and every actor (5 s for all of them together).
  boost::asio::awaitable<void> shutdown();

  // Accessors (copies).
  config::Config config() const { return inner_.config; }
  std::expected<Resolved, std::string> resolve(std::string_view name, bool adopt) override;
  size_t port_count() const { return inner_.ports.size(); }
  std::optional<config::PortSettings> settings(std::string_view name) const override;
  std::vector<zarv_proto::PortInfo> ports() const;
  std::vector<PortHandle> handles() const override;
  std::vector<zarv_serial::discovery::SerialNode> nodes() const { return inner_.nodes; }
  std::map<std::string, std::optional<std::string>> listening() const { return listener_status_; }
  std::optional<std::filesystem::path> user_home() const { return home_; }
  void saw_agent(const std::string& principal) override;
  std::vector<std::string> recent_agents() override;
  std::optional<std::string> rate_check(const std::string& port, std::string_view principal, uint32_t bytes,
                                        uint32_t writes_per_minute, uint32_t bytes_per_minute) override;
  void set_frozen(bool on);
  bool frozen() const { return frozen_; }

  // Direct access for the parts that use the shared pieces.
  const zarv_proto::Paths& paths() const { return paths_; }
  zarv_rt::Broadcast<zarv_proto::Reply>::Sender& events() { return events_; }
  boost::asio::any_io_executor executor() const { return ex_; }
  boost::asio::thread_pool& pool() const { return *pool_; }
  const std::shared_ptr<zarv_rt::Clock>& clock() const { return clock_; }
  skills::Skills& skills() { return skills_; }
  // The approval tickets, and the way to a person who is not at a console.
  zarv_daemon::approvals::Approvals::Shared approvals() const { return approvals_; }
  zarv_daemon::approvals::Desktop& desktop() const { return *desktop_; }
  std::atomic<uint64_t>& watchers() { return watchers_; }
  zarv_rt::AsyncMutex& edit_lock() { return edit_lock_; }
  uint64_t started() const { return started_; }
  // How long a client may take to finish a frame it has started (ZARV_FRAME_LIMIT seconds,
  // default 30).
  std::chrono::steady_clock::duration frame_limit() const { return frame_limit_; }
  Listeners& listener_kinds() { return listener_kinds_; }

 private:
  // A start that failed half way: stops the actors it started and gives back `why`.
  zarv_base::Error abandon_start(zarv_base::Error why);
  Daemon(zarv_proto::Paths paths, std::shared_ptr<source::DeviceSource> source, boost::asio::any_io_executor ex,
         boost::asio::thread_pool& pool);
  boost::asio::awaitable<void> rescan_loop();
  boost::asio::awaitable<std::expected<void, std::string>> run_reload();
  // The listener restart itself, on the caller's task; what it stopped and what it started.
  boost::asio::awaitable<ListenerChanges> restart_listeners();

  zarv_proto::Paths paths_;
  std::shared_ptr<source::DeviceSource> source_;
  boost::asio::any_io_executor ex_;
  boost::asio::thread_pool* pool_;
  PortSpawner spawner_;
  std::shared_ptr<zarv_rt::Clock> clock_;
  Inner inner_;
  std::shared_ptr<zarv_rt::Notify> device_changed_;
  std::unique_ptr<zarv_serial::watch::Watch> device_watch_;
  zarv_rt::Broadcast<zarv_proto::Reply>::Sender events_;
  std::unordered_map<std::string, zarv_policy::RateLimiter> rates_;
  zarv_rt::AsyncMutex listen_lock_;
  SeenAgents seen_agents_;
  struct RunningListener {
    ListenerBinding binding;
    zarv_rt::TaskHandle task;
  };
  std::map<std::string, RunningListener> listeners_;  // by status key
  std::atomic<uint64_t> watchers_{0};
  zarv_rt::AsyncMutex edit_lock_;
  zarv_rt::AsyncMutex reload_lock_;
  skills::Skills skills_;
  zarv_daemon::approvals::Approvals::Shared approvals_;
  std::shared_ptr<zarv_daemon::approvals::Desktop> desktop_;
  std::map<std::string, std::optional<std::string>> listener_status_;
  std::optional<std::filesystem::path> home_;
  uint64_t started_ = 0;
  std::chrono::steady_clock::duration frame_limit_ = DEFAULT_FRAME_LIMIT;
  bool frozen_ = false;
  bool stopping_ = false;
  Listeners listener_kinds_;
};

}  // namespace zarv_daemon::daemon
