#pragma once
// One port's configuration in the form the running system uses: line-ending bytes, compiled
// regular expressions, line-control sequences and one compiled policy.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "config/config.h"
#include "config/sequence.h"
#include "policy/policy.h"
#include "serial/usb_recovery.h"

namespace zarv_daemon::config {

// How input is paced.
enum class Pacing : uint8_t { Auto = 0, Echo = 1, Chunk = 2, None = 3 };

std::string_view name(Pacing p);

struct PortSettings {
  uint32_t baud = DEFAULT_BAUD;  // never 0 or 1200
  std::string eol = "\r";        // "\r", "\n" or "\r\n"
  zarv_base::Regex prompt;       // null when the port sets no prompt
  Pacing pacing = Pacing::Auto;
  std::optional<sequence::Sequence> reset;
  std::optional<sequence::Sequence> bootloader;
  std::vector<zarv_base::Regex> redact;  // in the order written
  zarv_policy::Policy policy;
  std::optional<zarv_serial::recovery::UsbRecovery> usb_recovery;
  bool autostart = false;

  // Compiles one port's table; the error reads "port `{name}`: {key}: {reason}".
  static std::expected<PortSettings, std::string> compile(const Config& config, std::string_view name,
                                                          const PortConfig& port);
  // Settings for a device that no port table names; the error has no prefix.
  static std::expected<PortSettings, std::string> adhoc(const Config& config);

  // A complete copy. Compiled expressions are immutable and shared between copies.
  PortSettings clone() const { return *this; }
};

// The configuration file as a daemon takes it when it starts or reloads: it loads, and every
// port's settings and the ad-hoc ones compile. The error is the first fault, in the words a
// start or a reload reports it with.
zarv_base::Result<Config> load_runnable(const std::string& path);

}  // namespace zarv_daemon::config
