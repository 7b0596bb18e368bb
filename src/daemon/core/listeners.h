#pragma once
// The network listeners' table: which servers the configuration asks for, and the hooks
// that start them. The web console and the RFC 2217 service plug their start operations in
// here; while a hook is empty its listener is recorded as not available, and nothing binds.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "rt/task.h"

namespace zarv_daemon::daemon {

class Daemon;

struct Listeners {
  // Binds 127.0.0.1:port and spawns the web console; the bind's error otherwise.
  std::function<zarv_base::Result<zarv_rt::TaskHandle>(std::shared_ptr<Daemon>, uint16_t port)> http;
  // Binds address:port and spawns the RFC 2217 accept loop for the named port.
  std::function<zarv_base::Result<zarv_rt::TaskHandle>(std::shared_ptr<Daemon>, std::string name,
                                                       std::string address, uint16_t port)>
      rfc2217;
};

// What the `remote` table asks for, in start order.
struct ListenerPlan {
  std::optional<uint16_t> http;
  std::string bind;                                      // the RFC 2217 address
  std::vector<std::pair<std::string, uint16_t>> rfc2217;  // by port name
  bool operator==(const ListenerPlan&) const = default;
};
ListenerPlan plan_listeners(const config::RemoteConfig& remote);

// One listener the configuration asks for: its key in the status table ("http", or "rfc2217:"
// and the port name) and what it binds. Only what it binds ties a running listener to the
// configuration: roles, tokens and port settings are looked up afresh for each connection.
struct ListenerBinding {
  std::string key;
  std::string name;     // the RFC 2217 port; empty for the web console
  std::string address;  // the bind address
  uint16_t port = 0;
  bool operator==(const ListenerBinding&) const = default;
};
// The plan's listeners in start order: the web console on 127.0.0.1, then RFC 2217 by name.
std::vector<ListenerBinding> listener_bindings(const ListenerPlan& plan);

// What a restart does to the running set. A listener no longer wanted, or whose binding
// changed, is stopped; a wanted one that is not running then (new, changed, or whose bind
// failed last time) is started. The others run on undisturbed, with their connections: an
// edit elsewhere in the configuration must not cut a console or a flash in progress.
struct ListenerChanges {
  std::vector<std::string> stop;        // keys, in key order
  std::vector<ListenerBinding> start;  // in start order
  bool operator==(const ListenerChanges&) const = default;

  // The keys both stopped and started, only stopped, only started.
  std::vector<std::string> restarted() const;
  std::vector<std::string> stopped() const;
  std::vector<std::string> started() const;
};
ListenerChanges plan_restart(const std::map<std::string, ListenerBinding>& running,
                             const std::vector<ListenerBinding>& wanted);

// Whether an IP address text is a loopback address (127.0.0.0/8, ::1).
bool is_loopback(std::string_view address);

// "host:port", with brackets around an IPv6 host.
std::string socket_address(std::string_view address, uint16_t port);

}  // namespace zarv_daemon::daemon
