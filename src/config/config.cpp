/*
 * Turns the text of a configuration into a Config, or into one message for the first problem
 * found. Config::parse reads the TOML into records, then applies the checks that need compiled
 * settings or several entries at once. The address and port helpers hold the listener rules and
 * report a refusal as text, with an empty optional meaning accepted.
 */
#include "config/config.h"

#include <arpa/inet.h>

#include <set>
#include <utility>

#include "base/fmt.h"
#include "config/port_settings.h"
#include "config/read.h"
#include "policy/policy.h"

namespace zarv_daemon::config {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_PORT_NAME_BYTES) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool ip_address(std::string_view text) {
  // inet_pton stops at the first NUL, so without this test an address followed by NUL and more
  // text would pass.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// An unset or unusable value gives loopback, so a mistyped address does not open the listeners to
// other machines.
std::string bind_address(const std::optional<std::string>& written) {
  if (written && ip_address(*written)) return *written;
  return "127.0.0.1";
}

std::optional<std::string> ListenerPorts::web() const {
  if (http_port_ && *http_port_ < 1024) return fmt::format("web port {}: use 1024 or above", *http_port_);
  return std::nullopt;
}

// Entries build up in taken_, so one object must see all of them for clashes to show. A refused
// entry is not recorded and blocks no later one.
std::optional<std::string> ListenerPorts::add(std::string_view name, uint16_t port) {
  if (!known_ || !known_(name)) return fmt::format("no port named {}", name);
  if (port < 1024) return fmt::format("{}: TCP port {}: use 1024 or above", name, port);
  if (http_port_ && port == *http_port_) return fmt::format("{}: TCP port {} is the web port", name, port);
  // emplace keeps the earlier owner on a clash: after `a` takes 4000, adding `b` with 4000 names
  // both in the message.
  auto [it, fresh] = taken_.emplace(port, std::string(name));
  if (!fresh) return fmt::format("{} and {} both use TCP port {}", it->second, name, port);
  return std::nullopt;
}

std::optional<std::string> bind_refusal(std::string_view text) {
  if (ip_address(text)) return std::nullopt;
  return fmt::format("`{}` isn't an IP address", text);
}

std::string RemoteConfig::rfc2217_bind_address() const { return bind_address(rfc2217_bind); }

std::expected<Config, std::string> Config::parse(std::string_view text) {
  using Fail = std::unexpected<std::string>;
  // Checked before parsing, so oversized text costs no parser work.
  if (text.size() > MAX_CONFIG_BYTES) return Fail("configuration exceeds 1 MiB");

  auto document = toml_reader::parse_document(text);
  if (!document) return Fail(toml_reader::render(document.error(), text));
  auto read = read_config(*document);
  if (!read) return Fail(toml_reader::render(read.error(), text));
  Config config = std::move(*read);

  if (config.defaults.baud == 1200) return Fail("defaults: 1200 baud reboots many boards into their bootloader");
  if (config.defaults.baud == 0) return Fail("defaults: 0 baud hangs up a serial port");

  // The compiled policy is dropped; compiling here only proves that it can be done, so a bad rule
  // fails at load. The ports below are treated alike.
  if (auto policy = zarv_policy::Policy::compile(config.policy); !policy) {
    return Fail("policy: " + policy.error().display());
  }

  for (const auto& [name, port] : config.ports) {
    if (auto settings = PortSettings::compile(config, name, port); !settings) return Fail(std::move(settings.error()));
    if (port.match.empty()) return Fail(fmt::format("port `{}`: `match` must name at least one field", name));
    if (!valid_name(name)) return Fail(fmt::format("port name `{}`: use letters, digits, `-`, `_`, `.`", name));
  }

  // Two ports may not power-cycle the same hub port: a USB 2 location of one and the USB 3
  // location of another count as the same hub when their numbers are equal.
  std::set<std::pair<uint32_t, uint8_t>> taken;
  // Ports come in byte order of their names, so the error names the later one of an overlapping
  // pair.
  for (const auto& [name, port] : config.ports) {
    if (!port.usb_recovery) continue;
    const auto& r = *port.usb_recovery;
    for (uint32_t hub : {r.usb2_hub, r.usb3_hub}) {
      if (!taken.insert({hub, r.port}).second) {
        return Fail(fmt::format("port `{}`: usb_recovery overlaps another configured recovery port", name));
      }
    }
  }
  return config;
}

// The principal goes through agent_name first, so the lookup in agents uses the agent's name and
// not the full principal.
zarv_policy::Trust Config::trust(std::string_view principal, std::string_view port) const {
  return zarv_policy::trust_of(agents, zarv_policy::agent_name(principal), port);
}

}  // namespace zarv_daemon::config
