/*
 * Renders a device match as a TOML inline table and builds the text of a new port table around it.
 * Port names and string fields go through toml_string before they enter that text, while numbers
 * are formatted directly.
 */
#include "config/match.h"

#include "base/fmt.h"
#include "toml_edit/value.h"

#include "base/utf8.h"

namespace zarv_daemon::config {

bool Match::empty() const {
  return !serial && !vid && !pid && !location && !interface && !path;
}

std::string Match::to_toml_inline() const {
  std::string parts;
  auto add = [&](std::string part) {
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  // The width counts only the digits after 0x, so a vid of 1027 is written as 0x0403.
  if (vid) add(fmt::format("vid = 0x{:04x}", *vid));
  if (pid) add(fmt::format("pid = 0x{:04x}", *pid));
  if (serial) add("serial = " + toml_string(*serial));
  if (location) add(fmt::format("location = 0x{:08x}", *location));
  if (interface) add(fmt::format("interface = {}", *interface));
  if (path) add("path = " + toml_string(*path));
  return "{ " + parts + " }";
}

std::string port_block(std::string_view name, const Match& match, uint32_t baud, bool autostart) {
  // The leading newline keeps the header off an unfinished last line of the file it is appended
  // to.
  return fmt::format("\n[ports.{}]\nmatch = {}\nbaud = {}\nautostart = {}\n", toml_string(name),
                     match.to_toml_inline(), baud, autostart ? "true" : "false");
}

std::string toml_string(std::string_view raw) {
  // The file is text: outside bytes are made valid UTF-8 before they are quoted.
  if (zarv_base::is_valid_utf8(raw)) return toml_edit::quote_string(raw);
  return toml_edit::quote_string(zarv_base::lossy_utf8(raw));
}

}  // namespace zarv_daemon::config
