/*
 * Finds the serial nodes, then scans for their holders by path; rescan repeats only the second
 * step, on nodes the caller already has.
 */
#include "zarv/ls/scan.h"

namespace zarv::ls {

zarv_serial::holders::Scan rescan(const std::vector<zarv_serial::discovery::SerialNode>& nodes) {
  std::vector<std::string> listed;
  for (const auto& n : nodes) {
    listed.push_back(n.callout);
    // Either path may be the one a process opened.
    if (n.dialin) listed.push_back(*n.dialin);
  }
  return zarv_serial::holders::scan_serial(listed, zarv_serial::discovery::Roots::from_env().dev);
}

zarv_base::Result<Seen> look_around() {
  auto nodes = zarv_serial::discovery::enumerate();
  if (!nodes) return zarv_base::fail(std::move(nodes.error()));
  Seen s;
  s.nodes = std::move(*nodes);
  s.scan = rescan(s.nodes);
  return s;
}

}  // namespace zarv::ls
