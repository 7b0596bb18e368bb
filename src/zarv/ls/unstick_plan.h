#pragma once
// The decisions of `zarv unstick`: which device paths a person means, which process holds
// what, what is said about each, and the JSON document. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "proto/port.h"
#include "serial/discovery.h"
#include "serial/holders.h"

namespace zarv::ls {

using zarv_serial::discovery::SerialNode;
using zarv_serial::holders::Holder;
using zarv_serial::holders::StopOutcome;

// The device paths the given names mean; nothing (every device) for no names. Per name: the
// nodes that answer to it, the node of the daemon's port of that name, or, only while the
// daemon reports no ports, the nodes the configured port of that name matches. A name that
// finds no node is taken as it is when it is the path of a USB serial node under the dev
// root (an unplugged adapter's node, still held somewhere); else "no serial device matches".
zarv_base::Result<std::optional<std::vector<std::string>>> wanted_paths(
    const std::vector<std::string>& names, const std::vector<SerialNode>& nodes,
    const std::vector<zarv_proto::PortInfo>& daemon_ports, const zarv_daemon::config::Config* config,
    std::string_view dev_root);

// The holders of each process, processes by ascending pid, each one's holders in scan order.
std::vector<std::vector<const Holder*>> by_process(const std::vector<const Holder*>& holders);

// "paths ← who, up AGE" and, when the command line is known, "  $ command".
std::string describe_process(const std::vector<const Holder*>& group, uint64_t now);

// What is said after stopping a process.
std::string_view outcome_line(StopOutcome outcome);

// Only "y", "Y" and "yes" (after trimming) say yes.
bool is_yes(std::string_view answer);

// The `--json` document: the holders found, (pid, outcome) per stopped process, and what is
// still held.
std::string unstick_json(const std::vector<const Holder*>& holders,
                         const std::vector<std::pair<int32_t, StopOutcome>>& stopped,
                         const std::vector<const Holder*>& still_held);

}  // namespace zarv::ls
