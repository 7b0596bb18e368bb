#pragma once
// The device identity that binds a configured port to a discovered serial device, its text
// and TOML forms, and the text of a new port table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarv_serial::discovery {
struct SerialNode;
}

namespace zarv_daemon::config {

struct Match {
  std::optional<std::string> serial;    // USB serial number, compared byte for byte
  std::optional<uint16_t> vid;          // USB vendor id
  std::optional<uint16_t> pid;          // USB product id
  std::optional<uint32_t> location;     // USB location id
  std::optional<uint8_t> interface;     // USB interface number of the serial function
  std::optional<std::string> path;      // a device name in any form the node answers to

  // True when no field is named (such a match selects nothing).
  bool empty() const;

  // Whether a discovered device satisfies every named field.
  bool matches(const zarv_serial::discovery::SerialNode& node) const;
  // The match that identifies a device: a USB device by vendor, product and serial number
  // (or, without one, its location) plus a non-zero interface; anything else by its name.
  static Match from_node(const zarv_serial::discovery::SerialNode& node);

  // One line for people: "FT232R 0403:6001 · serial A1"; empty for an empty match.
  std::string text() const;
  // A TOML inline table: "{ vid = 0x0403, pid = 0x6001, serial = \"A1\" }".
  std::string to_toml_inline() const;

  bool operator==(const Match&) const = default;
};

// The text of a new port table, to append to a configuration file:
// "\n[ports.NAME]\nmatch = {...}\nbaud = N\nautostart = true|false\n".
std::string port_block(std::string_view name, const Match& match, uint32_t baud, bool autostart);

// A text as a TOML string value that reads back as the same text: a basic string when no
// character needs escaping, else a literal string where one can hold it, else an escaped
// basic string. Bytes that are not UTF-8 are replaced (a TOML file holds only UTF-8).
std::string toml_string(std::string_view text);

}  // namespace zarv_daemon::config
