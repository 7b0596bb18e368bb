#pragma once
// The network listeners' table: which servers the configuration asks for, and the hooks
// that start them. The web console and the RFC 2217 service plug their start operations in
// here; while a hook is empty its listener is recorded as not available, and nothing binds.
#include <cstdint>
#include <functional>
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

// Whether an IP address text is a loopback address (127.0.0.0/8, ::1).
bool is_loopback(std::string_view address);

// "host:port", with brackets around an IPv6 host.
std::string socket_address(std::string_view address, uint16_t port);

}  // namespace zarv_daemon::daemon
