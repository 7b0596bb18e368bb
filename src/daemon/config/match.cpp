/*
 * Renders a port's device match and settings as TOML. port_block() writes the table,
 * to_toml_inline() its match value, and toml_string() quotes the free text in both, choosing a
 * basic string, then a literal one, then an escaped basic one.
 */
#include "daemon/config/match.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace zarv_daemon::config {

bool Match::empty() const {
  return !serial && !vid && !pid && !location && !interface && !path;
}

// Fields that are unset are left out, and the rest keep a fixed order: vid 0x403 with interface 1
// gives `{ vid = 0x0403, interface = 1 }`.
std::string Match::to_toml_inline() const {
  std::string parts;
  auto add = [&](std::string part) {
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  if (vid) add(fmt::format("vid = 0x{:04x}", *vid));
  if (pid) add(fmt::format("pid = 0x{:04x}", *pid));
  if (serial) add("serial = " + toml_string(*serial));
  if (location) add(fmt::format("location = 0x{:08x}", *location));
  if (interface) add(fmt::format("interface = {}", *interface));
  if (path) add("path = " + toml_string(*path));
  return "{ " + parts + " }";
}

std::string port_block(std::string_view name, const Match& match, uint32_t baud, bool autostart) {
  return fmt::format("\n[ports.{}]\nmatch = {}\nbaud = {}\nautostart = {}\n", toml_string(name),
                     match.to_toml_inline(), baud, autostart ? "true" : "false");
}

std::string toml_string(std::string_view raw) {
  // TOML must be UTF-8, so invalid input is converted first and the result can then differ from
  // the raw bytes.
  std::string text = zarv_base::is_valid_utf8(raw) ? std::string(raw) : zarv_base::lossy_utf8(raw);

  bool plain = true;      // fits a basic string unchanged
  bool literal_ok = true; // fits a literal string (no ' and no control but tab)
  for (unsigned char c : text) {
    bool control = c < 0x20 || c == 0x7F;
    if (c == '"' || c == '\\' || control) plain = false;
    // A backslash alone still fits a literal string, so a\b becomes 'a\b'; adding an apostrophe
    // forces the escaped form.
    if (c == '\'' || (control && c != '\t')) literal_ok = false;
  }
  if (plain) return "\"" + text + "\"";
  if (literal_ok) return "'" + text + "'";

  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out += static_cast<char>(c);
    }
  }
  out += "\"";
  return out;
}

}  // namespace zarv_daemon::config
