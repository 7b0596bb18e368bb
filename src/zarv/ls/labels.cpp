/*
 * Builds the text of single cells and labels, then lays finished rows out as a table. The label
 * functions look only at their arguments, so callers can combine them freely. Control characters
 * are replaced in holder names when labelled and once more in every cell by table, because labels
 * are also printed outside it.
 */
#include "zarv/ls/labels.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "zarv/ls/age.h"

namespace zarv::ls {

std::string short_text(std::string_view path) {
  if (path.starts_with("/dev/")) path.remove_prefix(5);
  return std::string(path);
}

std::string holder_label(const Holder& h) {
  std::string out = fmt::format("{}[{}]", zarv_base::replace_controls(h.name), h.pid);
  // The raw name is compared, not the one with its control characters replaced.
  if (h.name == "screen" && h.ppid == 1) out += " detached";
  return out;
}

std::string holders_label(const std::vector<const Holder*>& holders) {
  if (holders.empty()) return std::string(DASH);
  std::string out;
  for (const Holder* h : holders) {
    if (!out.empty()) out += ", ";
    out += holder_label(*h);
  }
  return out;
}

std::string state_label(const zarv_proto::PortInfo& port) {
  std::string out = port.state.label();
  if (port.clients > 0) out += fmt::format(" \u00b7 {} attached", port.clients);
  return out;
}

std::string driver_cell(const zarv_serial::discovery::SerialNode& node) {
  if (!node.driver) return std::string(DASH);
  if (node.driver->is_third_party()) return node.driver->name + " (vendor)";
  return node.driver->name;
}

bool is_zarv_daemon(const Holder& h, std::optional<uint32_t> daemon_pid) {
  // The sign check comes before the cast, which would turn a negative pid into a large number that
  // could equal the daemon's.
  if (daemon_pid && h.pid >= 0 && static_cast<uint32_t>(h.pid) == *daemon_pid) return true;
  if (h.name != "zarv" || !h.command) return false;
  std::string_view cmd = *h.command;
  constexpr std::string_view RUN = " daemon run";
  size_t at = cmd.find(RUN);
  if (at == std::string_view::npos) return false;
  // What precedes " daemon run" must be exactly "zarv" or end in "/zarv". In "/usr/bin/zarv daemon
  // run" the match is at 13, and the five characters from 8 are "/zarv".
  bool after_name = (at == 4 && cmd.starts_with("zarv")) || (at >= 5 && cmd.substr(at - 5, 5) == "/zarv");
  size_t end = at + RUN.size();
  // The command must end or go on with a space, so "zarv daemon runner" does not count.
  return after_name && (end == cmd.size() || cmd[end] == ' ');
}

// Comparing first keeps the unsigned subtraction from wrapping.
std::string age_since(uint64_t started, uint64_t now) { return age(now > started ? now - started : 0); }

std::string table(const std::vector<Row>& given) {
  // Device and process texts may carry control characters; a terminal must not act on them.
  std::vector<Row> rows = given;
  // Replacement comes before measuring, so the widths are those of the text printed.
  for (Row& r : rows)
    for (std::string& cell : r) cell = zarv_base::replace_controls(cell);
  std::array<size_t, 7> width{};
  for (const Row& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], zarv_base::count_chars(r[i]));
  std::string out;
  for (const Row& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) line += "  ";
      line += r[i];
      // The width is the column's maximum by the same count, so the difference cannot go below
      // zero.
      line.append(width[i] - zarv_base::count_chars(r[i]), ' ');
    }
    out += zarv_base::trim_end(line);
    out += '\n';
  }
  return out;
}

}  // namespace zarv::ls
