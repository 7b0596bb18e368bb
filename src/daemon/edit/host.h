#pragma once
// What the configuration, policy, journal and device requests need of the daemon: copies of
// its running state, its edit lock, its reload and the holder scan. The daemon object
// implements it; tests use a small fake, so these requests are tested without a daemon.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "config/port_settings.h"
#include "proto/control.h"
#include "proto/paths.h"
#include "rt/async_mutex.h"
#include "serial/discovery.h"
#include "serial/holders.h"

namespace zarv_daemon::setup {

// One port as the policy test sees it at one moment.
struct PortLook {
  std::string name;
  zarv_proto::control::Mode mode;        // the actor's live write mode
  zarv_proto::control::Context context;  // the console context the actor last recognised
  uint32_t attached = 0;                 // console sessions attached to the port now
};

class Host {
 public:
  virtual ~Host() = default;

  // Copies taken under the daemon's state lock.
  virtual config::Config config() const = 0;
  virtual std::vector<zarv_serial::discovery::SerialNode> nodes() const = 0;
  // The port by name (a "@zarv:" prefix asks for that exact name), or the lookup's message.
  virtual std::expected<PortLook, std::string> existing(std::string_view name) const = 0;
  virtual std::optional<config::PortSettings> settings(std::string_view name) const = 0;
  virtual bool frozen() const = 0;
  // The state directory's paths (configuration file, ports directory).
  virtual const zarv_proto::Paths& paths() const = 0;

  // The lock reserved for configuration edits (not the reload lock): an edit holds it across
  // reading the file, writing it and the reload that follows.
  virtual zarv_rt::AsyncMutex& edit_lock() = 0;
  // Re-reads and applies config.toml under the daemon's reload lock.
  virtual boost::asio::awaitable<std::expected<void, std::string>> reload() = 0;
  // The processes holding any of these device paths open, each reported under the listed
  // path it holds, scanned on the blocking pool (zarv_serial::holders::scan_nodes). The
  // daemon itself may be among them; the caller drops it.
  virtual boost::asio::awaitable<std::vector<zarv_serial::holders::Holder>> holders(
      std::vector<std::string> paths) = 0;
};

}  // namespace zarv_daemon::setup
