/*
 * Owns the ports and keeps them in step with the configuration. start() applies the loaded
 * configuration, which spawns an actor for each configured port, then sets up the device watch and
 * the rescan loop. Later, apply_config() merges a new configuration into the running actors, and
 * resolve() turns a name into a port handle, adopting a plugged-in device if asked. These methods
 * share the entries in inner_.ports, each holding a port's handle, match and settings.
 */
#include "daemon/core/daemon.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/digits.h"
#include "base/env.h"
#include "base/log.h"
#include "daemon/core/actor_link.h"
#include "proto/access.h"
#include "proto/paths.h"
#include "rt/task.h"
#include "store/log_reader.h"
#include "store/port_log.h"

namespace zarv_daemon::daemon {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

namespace {

// These are 64 MiB and 1 GiB. Both are passed to PortLog::open_with for each port's own directory,
// so they apply per port and not to all ports together.
constexpr uint64_t SEGMENT_LIMIT = 64ull << 20;
constexpr uint64_t TOTAL_LIMIT = 1ull << 30;
constexpr size_t EVENT_CAPACITY = 256;

uint64_t unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
  // number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

zarv_proto::PortInfo PortHandle::info() const {
  // A handle without an attach counter reports no clients.
  return link::port_info(name, configured, attach_count ? attach_count->load() : 0, status.borrow());
}

std::chrono::steady_clock::duration frame_limit_from(const std::optional<std::string>& text) {
  // Four characters are enough for the upper bound of 3600: "90" gives 90 seconds, while "00060"
  // takes the default, as does text that parse_digits refuses.
  if (!text || text->empty() || text->size() > 4) return DEFAULT_FRAME_LIMIT;
  auto seconds = zarv_base::parse_digits<unsigned>(*text, 1, 3600);
  if (!seconds) return DEFAULT_FRAME_LIMIT;
  return std::chrono::seconds(*seconds);
}

// skills_ is built from the member paths_, since the parameter has been moved from by then; paths_
// must therefore be declared before skills_. Only the sending half of the new broadcast is kept.
Daemon::Daemon(zarv_proto::Paths paths, std::shared_ptr<source::DeviceSource> source, boost::asio::any_io_executor ex,
               boost::asio::thread_pool& pool)
    : paths_(std::move(paths)),
      source_(std::move(source)),
      ex_(std::move(ex)),
      pool_(&pool),
      device_changed_(std::make_shared<zarv_rt::Notify>()),
      events_(zarv_rt::Broadcast<zarv_proto::Reply>::make(EVENT_CAPACITY).first),
      skills_(paths_) {}

Daemon::~Daemon() = default;

Result<Daemon::Shared> Daemon::start(zarv_proto::Paths paths, std::shared_ptr<source::DeviceSource> source,
                                     boost::asio::any_io_executor ex, boost::asio::thread_pool& pool,
                                     PortSpawner spawner, std::shared_ptr<zarv_rt::Clock> clock) {
  // Loaded before anything is built, so a bad configuration fails with nothing to undo.
  auto loaded = config::Config::load(paths.config.string());
  if (!loaded) return fail(std::move(loaded.error()));

  Shared d(new Daemon(std::move(paths), std::move(source), std::move(ex), pool));
  d->spawner_ = std::move(spawner);
  d->clock_ = clock ? std::move(clock) : zarv_rt::steady_clock();
  approvals::Options approval_options;
  approval_options.clock = d->clock_;
  // Approvals must exist before apply_config() runs: spawn_port() copies approvals_ into each
  // actor's rights handler, and a copy made earlier would stay null.
  auto approvals = approvals::Approvals::make(d->events_, d->ex_, std::move(approval_options));
  if (!approvals) return fail(std::move(approvals.error()));
  d->approvals_ = std::move(*approvals);
  d->desktop_ = approvals::system_desktop(pool, zarv_base::process_env_getter()("PATH").value_or(""));
  // The user's home counts only for the default state directory: a moved one (tests, a
  // second instance) must not reach into the user's own files.
  auto env = zarv_base::process_env_getter();
  if (auto home = env("HOME"); home && zarv_proto::default_home(d->paths_.home, env)) d->home_ = std::filesystem::path(*home);
  d->started_ = unix_seconds();
  d->frame_limit_ = frame_limit_from(zarv_base::process_env_getter()("ZARV_FRAME_LIMIT"));
  // From here on actors may be running, so failures go through abandon_start().
  if (auto st = d->apply_config(std::move(*loaded)); !st) return fail(d->abandon_start(std::move(st.error())));
  d->skills_.sync_agents(d->inner_.config);

  // The watch thread only hands the news to the io thread.
  std::weak_ptr<zarv_rt::Notify> weak = d->device_changed_;
  // The callback holds the Notify weakly, so a change reported after it is gone does nothing.
  // Posting to the executor keeps notify_one() off the watch thread.
  auto io = d->ex_;
  auto watch = d->source_->watch([weak, io] {
    boost::asio::post(io, [weak] {
      if (auto n = weak.lock()) n->notify_one();
    });
  });
  if (!watch) return fail(d->abandon_start(std::move(watch.error())));
  d->device_watch_ = std::move(*watch);

  // The daemon is passed as a parameter and not captured: a coroutine copies its parameters into
  // its frame, while the captures of this temporary lambda would be gone after the statement. The
  // running loop thereby keeps the daemon alive.
  zarv_rt::spawn(d->ex_, [](Shared self) -> boost::asio::awaitable<void> { co_await self->rescan_loop(); }(d),
                 "device watch")
      .detach();
  return d;
}

zarv_base::Error Daemon::abandon_start(zarv_base::Error why) {
  // The actors already started would keep the io thread, and so the process, running with
  // nothing served: each is told to stop and the process can end with the error.
  for (auto& [name, e] : inner_.ports) (void)link::stop(e.handle.tx);
  // The stop messages are already sent and nobody waits for their acknowledgements, so the entries
  // can go.
  inner_.ports.clear();
  return why;
}

Result<PortHandle> Daemon::spawn_port(std::string name, config::Match match, config::PortSettings settings,
                                      bool configured) {
  std::filesystem::path dir = zarv_proto::join_path(paths_.ports, name);
  auto log = zarv_store::PortLog::open_with(dir, SEGMENT_LIMIT, TOTAL_LIMIT);
  if (!log) {
    // A port's storage problem is that port's alone: it runs and shows its output, unrecorded,
    // with the reason in its status, and tries again as output comes.
    std::string why = log.error().display();
    spdlog::error("{}: recording stopped: {}", name, why);
    // The head is read from the files already there, so an unrecorded port goes on from the old
    // position; it starts at 0 if the head cannot be read.
    auto head = zarv_store::LogReader(dir).head();
    log = zarv_store::PortLog::without_files(dir, std::move(why), head ? *head : 0);
  }
  // A supplied spawner replaces the real actor and gets neither the event sender nor the rights
  // handler. Settings are cloned for the actor because the original goes into the entry below.
  auto spawned = spawner_ ? spawner_(name, std::move(*log), settings.clone(), match.text())
                          : link::spawn(ex_, *pool_, name, std::move(*log), settings.clone(), match.text(), events_, source_,
                                        [approvals = approvals_](const actor::RightsChanged& c) {
                                          // Asked under what no longer holds: never put to the person.
                                          if (approvals) approvals->withdraw(c.port, c.generation, c.reason);
                                        });
  // set_frozen() reaches only the ports that exist when it is called, so one spawned during a
  // freeze has to be told here.
  if (frozen_) link::freeze(spawned.tx, true);
  // The attach counter is behind a shared pointer, so the stored handle and the returned copy
  // count the same clients.
  PortHandle h{name, std::move(spawned.tx), std::move(spawned.status), std::move(dir),
               std::make_shared<std::atomic<uint32_t>>(0), configured, std::move(spawned.tail)};
  Entry e{h, std::move(match), std::move(settings), std::nullopt};
  inner_.ports.insert_or_assign(std::move(name), std::move(e));
  return h;
}

Result<Daemon::Applied> Daemon::apply_config(config::Config next, const std::set<std::string>& hold_back) {
  struct Compiled {
    std::string name;
    config::Match match;
    config::PortSettings settings;
  };
  // All settings are compiled before any port is touched, so a compile error leaves the actors and
  // inner_.config as they were.
  std::vector<Compiled> compiled;
  for (const auto& [name, port] : next.ports) {
    auto s = config::PortSettings::compile(next, name, port);
    if (!s) return fail(ErrorKind::Other, s.error());
    compiled.push_back({name, port.match, std::move(*s)});
  }
  auto adhoc = config::PortSettings::adhoc(next);
  if (!adhoc) return fail(ErrorKind::Other, adhoc.error());

  Applied applied;
  // The comparisons need the old configuration, which is why inner_.config is replaced only at the
  // end.
  bool global = global_changed(inner_.config, next);
  for (auto& c : compiled) {
    bool changed = port_changed(inner_.config, next, c.name, global);
    auto it = inner_.ports.find(c.name);
    if (it != inner_.ports.end()) {
      // The entry's copy is refreshed in any case, but the actor gets a message only when
      // something changed for it.
      it->second.settings = c.settings.clone();
      if (changed) {
        link::settings(it->second.handle.tx, std::move(c.settings));
        applied.new_settings.push_back(c.name);
      }
    } else if (!hold_back.contains(c.name)) {
      // A port named in hold_back gets no actor and is not reported as started, though it remains
      // in the new configuration.
      auto h = spawn_port(c.name, std::move(c.match), std::move(c.settings), true);
      if (!h) return fail(std::move(h.error()));
      applied.started.push_back(c.name);
    }
  }
  if (global) {
    for (auto& [name, e] : inner_.ports) {
      // Ports adopted from a device have no section of their own, so only a global change affects
      // them.
      if (e.handle.configured) continue;
      e.settings = adhoc->clone();
      link::settings(e.handle.tx, adhoc->clone());
      applied.new_settings.push_back(name);
    }
  }
  // Configured and adopted ports were appended by separate loops: "b" from the first and "a" from
  // the second come out as a, b.
  std::sort(applied.new_settings.begin(), applied.new_settings.end());
  inner_.config = std::move(next);
  return applied;
}

// Tries a port's own name first, then a device name, and adopts only if the caller allows it. The
// access prefix limits the lookup to port names, so such a name never reaches a device.
std::expected<Daemon::Resolved, std::string> Daemon::resolve(std::string_view name, bool adopt) {
  bool exact = name.starts_with(zarv_proto::access::PREFIX);
  if (exact) name.remove_prefix(zarv_proto::access::PREFIX.size());
  if (auto it = inner_.ports.find(name); it != inner_.ports.end()) return Resolved{it->second.handle};
  if (exact) return std::unexpected(std::string("No assigned port with that exact name is available."));
  const zarv_serial::discovery::SerialNode* node = nullptr;
  for (const auto& n : inner_.nodes)
    if (n.matches(name)) {
      node = &n;
      break;
    }
  if (node) {
    // A device that some port's match already covers resolves to that port, so it is not adopted a
    // second time under its device name.
    for (const auto& [n, e] : inner_.ports)
      if (e.match.matches(*node)) return Resolved{e.handle};
    if (adopt) {
      // A device name becomes a port (and directory) name only when it is a valid one.
      if (!config::valid_name(node->name)) return std::unexpected("device `" + node->name + "` has no usable port name");
      auto settings = config::PortSettings::adhoc(inner_.config);
      if (!settings) return std::unexpected(std::move(settings.error()));
      std::string port = node->name;
      // The new port matches the node it came from and is marked as not configured, which is how
      // apply_config() recognises it later.
      auto h = spawn_port(std::move(port), config::Match::from_node(*node), std::move(*settings), false);
      if (!h) return std::unexpected(h.error().display());
      // The true marks a port created by this call; the returns for existing ports leave that
      // field at its default.
      return Resolved{std::move(*h), true};
    }
  }
  if (adopt) return std::unexpected("no port or serial device named `" + std::string(name) + "` (see `zarv ls`)");
  std::string names;
  for (const auto& [n, e] : inner_.ports) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  if (names.empty()) names = "none";
  return std::unexpected("no port `" + std::string(name) + "`; ports: " + names);
}

// Returns a clone, so changing it affects neither the entry nor the actor; an unknown name gives
// nullopt.
std::optional<config::PortSettings> Daemon::settings(std::string_view name) const {
  auto it = inner_.ports.find(name);
  if (it == inner_.ports.end()) return std::nullopt;
  return it->second.settings.clone();
}

std::vector<zarv_proto::PortInfo> Daemon::ports() const {
  std::vector<zarv_proto::PortInfo> out;
  out.reserve(inner_.ports.size());
  for (const auto& [name, e] : inner_.ports) {
    auto info = e.handle.info();
    // An adopted port normally has no configuration entry, so the lookup may fail and the
    // description then stays unset.
    if (auto it = inner_.config.ports.find(name); it != inner_.config.ports.end() && it->second.description)
      info.description = it->second.description;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<PortHandle> Daemon::handles() const {
  std::vector<PortHandle> out;
  out.reserve(inner_.ports.size());
  // Handles are copied, so a caller can go through them while the entries change.
  for (const auto& [name, e] : inner_.ports) out.push_back(e.handle);
  return out;
}

// Time comes from the clock given to start(), so recent agents and write rates follow a supplied
// clock.
void Daemon::saw_agent(const std::string& principal) { seen_agents_.saw(principal, clock_->now()); }

std::vector<std::string> Daemon::recent_agents() { return seen_agents_.recent(clock_->now()); }

std::optional<std::string> Daemon::rate_check(const std::string& port, std::string_view principal, uint32_t bytes,
                                              uint32_t writes_per_minute, uint32_t bytes_per_minute) {
  // Indexing creates the port's record on its first check, so each port name has its own limits.
  return rates_[port].check(clock_->now(), principal, bytes, writes_per_minute, bytes_per_minute);
}

void Daemon::set_frozen(bool on) {
  frozen_ = on;
  for (auto& h : handles()) link::freeze(h.tx, on);
  spdlog::info("freeze frozen={}", on);
}

}  // namespace zarv_daemon::daemon
