#pragma once
// The port table as request handlers see it: a name resolved to a port, every port, a port's
// settings. The daemon implements it; a handler that takes only this can be tested with a
// small table of its own.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/port_settings.h"
#include "daemon/core/port_handle.h"

namespace zarv_daemon::daemon {

class PortLookup {
 public:
  virtual ~PortLookup() = default;

  // The port a name means: a port of the table; "@zarv:NAME", that exact port only; else a
  // plugged-in device by name, through the port whose match claims it. With `adopt`, a device
  // that no port claims becomes a new ad-hoc port (`adopted`: the caller rescans before using it).
  struct Resolved {
    PortHandle handle;
    bool adopted = false;
  };
  virtual std::expected<Resolved, std::string> resolve(std::string_view name, bool adopt) = 0;
  // Every port of the table, in name order.
  virtual std::vector<PortHandle> handles() const = 0;
  // A copy of the port's settings; none for a name not in the table.
  virtual std::optional<config::PortSettings> settings(std::string_view name) const = 0;
};

}  // namespace zarv_daemon::daemon
