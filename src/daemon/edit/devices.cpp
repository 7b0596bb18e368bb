/*
 * Builds the device listing by joining the host's enumerated nodes with the configured ports and,
 * on request, with the processes that hold the devices open. devices() collects the paths, has the
 * host scan them, groups the resulting texts by path and makes one entry per node. The scan itself
 * blocks, so scan_holders moves it to a thread pool.
 */
#include "daemon/edit/devices.h"

#include <unistd.h>

#include "base/fmt.h"
#include "rt/blocking.h"

namespace zarv_daemon::setup {

using zarv_proto::Reply;

boost::asio::awaitable<std::vector<zarv_serial::holders::Holder>> scan_holders(boost::asio::thread_pool& pool,
                                                                               std::vector<std::string> paths) {
  // The closure owns the paths because it runs on a pool thread.
  auto scan = [paths = std::move(paths)] { return zarv_serial::holders::scan_nodes(paths).holders; };
  co_return co_await zarv_rt::run_blocking(pool, std::move(scan));
}

std::string holder_text(const zarv_serial::holders::Holder& h) {
  std::string text = fmt::format("{} (pid {})", h.name, h.pid);
  // For example, name "screen", pid 812 and parent 1 give "screen (pid 812), detached".
  if (h.name == "screen" && h.ppid == 1) text += ", detached";
  return text;
}

std::map<std::string, std::vector<std::string>> holders_by_path(const std::vector<zarv_serial::holders::Holder>& found,
                                                                int32_t self) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& h : found) {
    // The daemon opens ports itself and would otherwise be listed as a foreign holder.
    if (h.pid == self) continue;
    out[h.path].push_back(holder_text(h));
  }
  return out;
}

zarv_proto::setup::DeviceInfo device_info(const zarv_serial::discovery::SerialNode& node,
                                          const config::Config& config, std::vector<std::string> holders) {
  zarv_proto::setup::DeviceInfo d;
  d.node = node.callout;
  d.name = std::string(node.short_callout());
  d.label = node.device_label();
  d.identity = node.identity_label();
  if (const auto* usb = node.usb()) {
    d.product = usb->product;
    d.manufacturer = usb->manufacturer;
    d.serial = usb->serial;
    d.vid = usb->vid;
    d.pid = usb->pid;
    d.location = usb->location;
  }
  if (node.driver) d.driver = node.driver->name;
  // The first port in iteration order that matches wins; with no match, the port field is left
  // unset.
  for (const auto& [name, port] : config.ports) {
    if (port.match.matches(node)) {
      d.port = name;
      break;
    }
  }
  d.system = node.usb() == nullptr;
  d.holders = std::move(holders);
  return d;
}

boost::asio::awaitable<Reply> devices(Host& host, bool with_holders) {
  // Both are copied before the scan suspends, so a reload or rescan meanwhile cannot mix two
  // states in one reply.
  auto nodes = host.nodes();
  auto config = host.config();
  std::map<std::string, std::vector<std::string>> held;
  if (with_holders) {
    std::vector<std::string> paths;
    for (const auto& n : nodes) {
      paths.push_back(n.callout);
      if (n.dialin) paths.push_back(*n.dialin);
    }
    auto found = co_await host.holders(std::move(paths));
    held = holders_by_path(found, static_cast<int32_t>(::getpid()));
  }
  Reply::Devices reply;
  for (const auto& n : nodes) {
    std::vector<std::string> list;
    if (auto it = held.find(n.callout); it != held.end()) list = it->second;
    reply.devices.push_back(device_info(n, config, std::move(list)));
  }
  co_return reply;
}

}  // namespace zarv_daemon::setup
