#pragma once
// The text of the systemd user unit that runs the daemon.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarv::service {

struct UnitSettings {
  std::string program;  // the canonical path of this executable
  // XDG_STATE_HOME and XDG_CONFIG_HOME as the installer had them, so the daemon uses the
  // same places (only those that were set).
  std::vector<std::pair<std::string, std::string>> environment;
  std::string log;  // daemon.log
};

// The unit file's bytes. Values are quoted and escaped for systemd ("%%" for a percent sign,
// "$$" for a dollar sign in the command line, "\\" and "\"" inside quotes); a value holding a
// control character cannot be written and is refused.
zarv_base::Result<std::string> unit_text(const UnitSettings& s);

}  // namespace zarv::service
