#pragma once
// The texts `zarv ls` and `zarv unstick` show for devices, ports and the processes holding
// them, and the table they are laid out in. Pure functions.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/port.h"
#include "serial/discovery.h"
#include "serial/holders.h"

namespace zarv::ls {

using Holder = zarv_serial::holders::Holder;

// The empty cell or label.
inline constexpr std::string_view DASH = "\u2014";

// The path without a leading "/dev/".
std::string short_text(std::string_view path);

// "name[pid]", then " detached" for a screen session whose parent is process 1. (There are no
// dial-in nodes here, so nothing is ever held "via tty".) Control characters of the process
// name are replaced: the name is the process's own choice.
std::string holder_label(const Holder& h);
// The labels joined by ", ", or "—" for none.
std::string holders_label(const std::vector<const Holder*>& holders);

// The port state's label, then " · N attached" when clients are attached.
std::string state_label(const zarv_proto::PortInfo& port);

// The DRIVER cell: "—", the driver's name, or "name (vendor)" for an out-of-tree driver.
std::string driver_cell(const zarv_serial::discovery::SerialNode& node);

// Whether a holder is the zarv daemon: its pid is the daemon's, or it is a process named
// "zarv" whose command line runs "zarv daemon run" (by bare name or by a path ending "/zarv").
bool is_zarv_daemon(const Holder& h, std::optional<uint32_t> daemon_pid);

// How long a process has been up, from its start time and now (seconds since the epoch);
// a start in the future counts as 0.
std::string age_since(uint64_t started, uint64_t now);

using Row = std::array<std::string, 7>;

// The rows as aligned lines: each column as wide as its widest cell in characters, cells
// left-aligned, two spaces between columns, no white space at a line's end.
std::string table(const std::vector<Row>& rows);

}  // namespace zarv::ls
