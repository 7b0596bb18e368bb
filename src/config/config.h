#pragma once
// The configuration file config.toml: its records, the reading and validation of the whole
// file, the rule for port names and the trust of an agent on a port.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/match.h"
#include "policy/settings.h"
#include "serial/usb_recovery.h"

namespace zarv_daemon::config {

inline constexpr uint32_t DEFAULT_BAUD = 115200;
// The most a configuration file (or a text handed to parse) may hold.
inline constexpr size_t MAX_CONFIG_BYTES = 1 << 20;
inline constexpr size_t MAX_PORT_NAME_BYTES = 128;

// [defaults]: settings that hold where a port sets none.
struct Defaults {
  uint32_t baud = DEFAULT_BAUD;
  bool operator==(const Defaults&) const = default;
};

// One [ports.NAME] table, as written.
struct PortConfig {
  Match match;
  std::optional<std::string> description;
  std::optional<uint32_t> baud;           // unset: defaults.baud
  bool autostart = false;
  std::optional<std::string> eol;         // "cr", "lf", "crlf"; unset: CR
  std::optional<std::string> prompt;      // regular expression
  std::optional<std::string> pacing;      // "auto", "echo", "chunk", "none"; unset: auto
  std::optional<std::string> reset;       // preset name or line-control sequence
  std::optional<std::string> bootloader;  // preset name or line-control sequence
  std::optional<zarv_serial::recovery::UsbRecovery> usb_recovery;
  std::vector<std::string> redact;        // regular expressions
  std::optional<zarv_policy::PolicyConfig> policy;

  PortConfig clone() const { return *this; }
  bool operator==(const PortConfig&) const = default;
};

// [remote]: the web console's port and roles, and the RFC 2217 listeners.
struct RemoteConfig {
  std::optional<uint16_t> http_port;  // unset: no HTTP server
  std::vector<std::string> owners;
  std::vector<std::string> viewers;
  std::map<std::string, uint16_t, std::less<>> rfc2217;  // port name -> TCP port
  std::optional<std::string> rfc2217_bind;                // as written
  // How many web console sessions one sign-in (a token, or a Tailscale login) may hold open at
  // once, as written; further ones are refused. Unset: DEFAULT_SESSIONS_PER_TOKEN.
  std::optional<uint16_t> sessions_per_token;

  static constexpr uint16_t DEFAULT_SESSIONS_PER_TOKEN = 16;
  uint16_t session_limit() const { return sessions_per_token.value_or(DEFAULT_SESSIONS_PER_TOKEN); }

  // The address RFC 2217 listeners bind: `rfc2217_bind` when it is, as a whole, an IPv4 or
  // IPv6 address, else 127.0.0.1.
  std::string rfc2217_bind_address() const;

  bool operator==(const RemoteConfig&) const = default;
};

// The address the RFC 2217 listeners bind for a written `rfc2217_bind` value.
std::string bind_address(const std::optional<std::string>& written);

// The rules that let the daemon bind every listener of [remote], one for the configuration
// reader and the remote-access settings editor: what one refuses, the other does too, with
// the same text. The web port and each RFC 2217 port are 1024 or above ("web port {port}: use
// 1024 or above"); an RFC 2217 entry names a configured port ("no port named {name}"), is 1024
// or above ("{name}: TCP port {port}: use 1024 or above"), and needs a TCP port of its own,
// other than the web port ("{name}: TCP port {port} is the web port", "{earlier} and {name}
// both use TCP port {port}"); entries are added one by one. The bind address is an IP address
// (bind_refusal).
class ListenerPorts {
 public:
  // `known`: whether a port of that name is configured.
  ListenerPorts(std::optional<uint16_t> http_port, std::function<bool(std::string_view)> known)
      : http_port_(http_port), known_(std::move(known)) {}
  std::optional<std::string> web() const;
  std::optional<std::string> add(std::string_view name, uint16_t port);

 private:
  std::optional<uint16_t> http_port_;
  std::function<bool(std::string_view)> known_;
  std::map<uint16_t, std::string> taken_;
};

// Whether a text is, as a whole, an IPv4 or IPv6 address.
bool ip_address(std::string_view text);

// The refusal of an `rfc2217_bind` that is not an address: "`{text}` isn't an IP address".
std::optional<std::string> bind_refusal(std::string_view text);

using Ports = std::map<std::string, PortConfig, std::less<>>;

// The whole file. An empty file and a missing file give the default value.
struct Config {
  Defaults defaults;
  zarv_policy::PolicyConfig policy;
  RemoteConfig remote;
  Ports ports;                  // by byte order of the names
  zarv_policy::Agents agents;   // by byte order of the names

  // Reads the file (at most 1 MiB, UTF-8, a regular file not reached through a symbolic
  // link). A missing file gives the defaults; a text that does not parse is an error of kind
  // Other reading "{path}: {message}"; any other read failure is returned unchanged.
  static zarv_base::Result<Config> load(const std::string& path);

  // Reads and validates a whole file's text; the error is one message (the TOML reader's
  // may span several lines).
  static std::expected<Config, std::string> parse(std::string_view text);

  // The trust level of an agent (its principal: a name, optionally "#" and more) on a port.
  zarv_policy::Trust trust(std::string_view principal, std::string_view port) const;

  bool operator==(const Config&) const = default;
};

// Port names: 1 to 128 bytes of ASCII letters, digits, "-", "_" and ".", but not "." or "..".
bool valid_name(std::string_view name);

}  // namespace zarv_daemon::config
