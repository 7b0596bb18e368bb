#pragma once
// `zarv ls` from what was found: the devices, their holders and the daemon's ports, as the
// table with its footer lines or as the JSON document. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/port.h"
#include "serial/discovery.h"
#include "serial/holders.h"

namespace zarv::ls {

using zarv_serial::discovery::SerialNode;
using zarv_serial::holders::Holder;

// The holders of each node (in node order) and those of no listed node; the daemon's own
// holds are in neither.
struct Assignment {
  std::vector<std::vector<const Holder*>> per_node;
  std::vector<const Holder*> orphaned;
};
Assignment assign_holders(const std::vector<SerialNode>& nodes, const std::vector<Holder>& holders,
                          std::optional<uint32_t> daemon_pid);

struct Found {
  std::vector<SerialNode> nodes;  // as discovery lists them
  std::vector<Holder> holders;    // as the scan lists them
  // The daemon's ports and pid when it answered; nothing when it is not running.
  std::optional<std::vector<zarv_proto::PortInfo>> ports;
  std::optional<uint32_t> daemon_pid;
};

// The table and the footer lines. `skipped`: the daemon's details were left out because
// root could not talk to what answered on the socket.
std::string listing_text(const Found& found, bool all, bool skipped);
// The JSON document, indented, with its closing newline.
std::string listing_json(const Found& found, bool all);

}  // namespace zarv::ls
