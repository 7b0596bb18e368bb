// The parts of a match that look at discovered devices and the chip table.

#include "base/fmt.h"
#include "config/match.h"
#include "serial/discovery.h"

namespace zarv_daemon::config {

bool Match::matches(const zarv_serial::discovery::SerialNode& node) const {
  // Needed first: with no field named, each later test would be skipped and the match would accept
  // any device.
  if (empty()) return false;
  if (path && !node.matches(*path)) return false;
  const auto* usb = node.usb();
  // A device without USB details can only be matched by path, so naming a USB field rules it out.
  if (!usb) return !serial && !vid && !pid && !location && !interface;
  if (vid && *vid != usb->vid) return false;
  if (pid && *pid != usb->pid) return false;
  if (location && *location != usb->location) return false;
  // Both sides are optional here, so a device that reports no interface fails a match that names
  // one.
  if (interface && usb->interface != interface) return false;
  if (serial && usb->serial != serial) return false;
  return true;
}

Match Match::from_node(const zarv_serial::discovery::SerialNode& node) {
  Match m;
  if (const auto* usb = node.usb()) {
    m.vid = usb->vid;
    m.pid = usb->pid;
    // The location describes where the device is plugged in, so it is used only when there is no
    // serial number to tell it apart.
    if (usb->serial) m.serial = usb->serial;
    else m.location = usb->location;
    // Interface 0 leaves the field unset, just as an unreported interface does.
    if (usb->interface && *usb->interface != 0) m.interface = usb->interface;
  } else {
    m.path = node.name;
  }
  return m;
}

std::string Match::text() const {
  std::string out;
  auto add = [&](std::string part) {
    if (!out.empty()) out += " \u00b7 ";
    out += part;
  };
  if (vid && pid) {
    auto chip = zarv_serial::discovery::chip_name(*vid, *pid);
    add(fmt::format("{}{:04X}:{:04X}", chip ? std::string(*chip) + " " : std::string(), *vid, *pid));
  }
  if (serial) add("serial " + *serial);
  if (location) add(fmt::format("loc 0x{:08x}", *location));
  if (interface) add(fmt::format("if {}", *interface));
  if (path) add(*path);
  return out;
}

}  // namespace zarv_daemon::config
