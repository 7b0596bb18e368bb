#pragma once
// The serial devices present and the processes holding them. Blocking.
#include <string>
#include <vector>

#include "base/error.h"
#include "serial/discovery.h"
#include "serial/holders.h"

namespace zarv::ls {

struct Seen {
  std::vector<zarv_serial::discovery::SerialNode> nodes;
  zarv_serial::holders::Scan scan;
};

// Discovers the nodes (its failure is the result), then scans the holders of every listed
// node and of USB serial nodes that vanished while held.
zarv_base::Result<Seen> look_around();

// The holders again, after stopping some: the same nodes and the vanished ones.
zarv_serial::holders::Scan rescan(const std::vector<zarv_serial::discovery::SerialNode>& nodes);

}  // namespace zarv::ls
