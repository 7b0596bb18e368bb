/*
 * Turns configuration text values into the settings a port runs with, and refuses values that have
 * no usable form. PortSettings::compile handles one named port and returns at the first bad key,
 * while PortSettings::adhoc uses only the defaults and the global policy. load_runnable loads a
 * file and puts it through both, but throws the compiled settings away and returns the Config, so
 * a caller that needs settings compiles them again.
 */
#include "config/port_settings.h"

#include <utility>

#include "base/fmt.h"

namespace zarv_daemon::config {
namespace {

using Fail = std::unexpected<std::string>;

// The baud rates no port may use: 1200 is the boot-loader "touch" of many boards, 0 hangs up.
std::optional<std::string> baud_fault(uint32_t baud) {
  if (baud == 1200) return "1200 baud reboots many boards into their bootloader";
  if (baud == 0) return "0 baud hangs up a serial port";
  return std::nullopt;
}

std::string regex_message(const zarv_base::Error& e) { return e.display(); }

}  // namespace

std::string_view name(Pacing p) {
  switch (p) {
    case Pacing::Auto: return "auto";
    case Pacing::Echo: return "echo";
    case Pacing::Chunk: return "chunk";
    case Pacing::None: return "none";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "auto";
}

std::expected<PortSettings, std::string> PortSettings::compile(const Config& config, std::string_view port_name,
                                                               const PortConfig& port) {
  auto fail = [&](std::string_view key, std::string_view reason) {
    return Fail(fmt::format("port `{}`: {}: {}", port_name, key, reason));
  };
  PortSettings s;

  // The check runs on the value after the fallback, so a bad default is also reported for a port
  // that inherits it.
  s.baud = port.baud.value_or(config.defaults.baud);
  if (auto f = baud_fault(s.baud)) return fail("baud", *f);

  // Without the key, the carriage return set in PortSettings stays.
  if (port.eol) {
    if (*port.eol == "cr") s.eol = "\r";
    else if (*port.eol == "lf") s.eol = "\n";
    else if (*port.eol == "crlf") s.eol = "\r\n";
    else return fail("eol", fmt::format("`{}` (use cr, lf, crlf)", *port.eol));
  }

  if (port.pacing) {
    if (*port.pacing == "auto") s.pacing = Pacing::Auto;
    else if (*port.pacing == "echo") s.pacing = Pacing::Echo;
    else if (*port.pacing == "chunk") s.pacing = Pacing::Chunk;
    else if (*port.pacing == "none") s.pacing = Pacing::None;
    else return fail("pacing", fmt::format("`{}` (use auto, echo, chunk, none)", *port.pacing));
  }

  if (port.prompt) {
    auto re = zarv_base::compile_regex(*port.prompt);
    if (!re) return fail("prompt", regex_message(re.error()));
    s.prompt = std::move(*re);
  }

  if (port.reset) {
    // The flag selects the preset table: `esp32` here expands to other steps than `esp32` under
    // bootloader.
    auto seq = sequence::resolve(*port.reset, false);
    if (!seq) return fail("reset", seq.error());
    s.reset = std::move(*seq);
  }
  if (port.bootloader) {
    auto seq = sequence::resolve(*port.bootloader, true);
    if (!seq) return fail("bootloader", seq.error());
    s.bootloader = std::move(*seq);
  }

  // The order of the file is kept because mask applies the expressions one after another.
  for (const auto& pattern : port.redact) {
    auto re = zarv_base::compile_regex(pattern);
    if (!re) return fail("redact", regex_message(re.error()));
    s.redact.push_back(std::move(*re));
  }

  // The merged policy is compiled, not the port's own part, so a fault reported for this port may
  // come from the global table.
  auto policy = zarv_policy::Policy::compile(config.policy.merged(port.policy));
  if (!policy) return fail("policy", policy.error().display());
  s.policy = std::move(*policy);

  if (port.usb_recovery) {
    const auto& r = *port.usb_recovery;
    if (auto valid = r.validate(); !valid) return fail("usb_recovery", valid.error().display());
    // The vid and pid only have to be present, but the location must equal the one worked out from
    // the recovery settings.
    if (!port.match.vid || !port.match.pid || port.match.location != r.device_location()) {
      return fail("usb_recovery", "requires match vid, pid and the USB2 hub's exact downstream location");
    }
    s.usb_recovery = r;
  }

  s.autostart = port.autostart;
  return s;
}

std::expected<PortSettings, std::string> PortSettings::adhoc(const Config& config) {
  PortSettings s;
  s.baud = config.defaults.baud;
  if (auto f = baud_fault(s.baud)) return Fail(*f);
  auto policy = zarv_policy::Policy::compile(config.policy);
  if (!policy) return Fail(policy.error().display());
  s.policy = std::move(*policy);
  s.autostart = true;
  return s;
}

zarv_base::Result<Config> load_runnable(const std::string& path) {
  auto loaded = Config::load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  for (const auto& [name, port] : loaded->ports)
    if (auto s = PortSettings::compile(*loaded, name, port); !s)
      return std::unexpected(zarv_base::Error(zarv_base::ErrorKind::Other, s.error()));
  // Needed besides the loop: when every port sets its own baud, or there are no ports, a default
  // of 1200 passes the loop and is caught only here.
  if (auto a = PortSettings::adhoc(*loaded); !a)
    return std::unexpected(zarv_base::Error(zarv_base::ErrorKind::Other, a.error()));
  return loaded;
}

}  // namespace zarv_daemon::config
