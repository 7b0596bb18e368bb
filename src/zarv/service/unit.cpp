#include "zarv/service/unit.h"

#include "base/fmt.h"

namespace zarv::service {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;

namespace {

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A double-quoted word of a unit setting; `dollars` for settings whose "$" starts a variable.
std::string quoted(const std::string& s, bool dollars) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += dollars ? "$$" : "$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A value taken whole (a path after "append:"): only specifiers are expanded there.
std::string plain(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

Result<std::string> unit_text(const UnitSettings& s) {
  std::vector<std::string> values{s.program, s.log};
  for (const auto& [k, v] : s.environment) values.push_back(k + "=" + v);
  for (const auto& v : values)
    if (has_control(v))
      return fail(ErrorKind::InvalidInput, fmt::format("{:?} holds a control character, which a systemd unit cannot carry", v));
  std::string out =
      "[Unit]\n"
      "Description=Zarv serial port daemon\n"
      "\n"
      "[Service]\n";
  out += "ExecStart=" + quoted(s.program, true) + " daemon run\n";
  for (const auto& [k, v] : s.environment) out += "Environment=" + quoted(k + "=" + v, false) + "\n";
  // A second daemon exits 0 ("already running"), so only failures restart it.
  out += "Restart=on-failure\nRestartSec=2\n";
  out += "StandardOutput=append:" + plain(s.log) + "\n";
  out += "StandardError=append:" + plain(s.log) + "\n";
  out += "\n[Install]\nWantedBy=default.target\n";
  return out;
}

}  // namespace zarv::service
