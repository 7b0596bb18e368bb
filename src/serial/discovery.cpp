// Serial discovery over sysfs: every tty class device with a `device` link is a serial
// port, except serial-core placeholders (`type` 0) that have no hardware behind them.
#include "serial/discovery.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/digits.h"
#include "base/utf8.h"
#include "serial/sysfs.h"

namespace zarv_serial::discovery {

namespace sf = zarv_serial::sysfs;

// An unset or empty variable leaves the default root in place. Trailing slashes go because paths
// are built by appending "/class/tty" and the like.
Roots Roots::from_env(const zarv_base::EnvGetter& env) {
  Roots r;
  if (auto v = env("ZARV_SYSFS_ROOT"); v && !v->empty()) r.sysfs = *v;
  if (auto v = env("ZARV_DEV_ROOT"); v && !v->empty()) r.dev = *v;
  r.sysfs = sf::strip_trailing_slashes(r.sysfs);
  r.dev = sf::strip_trailing_slashes(r.dev);
  return r;
}

// Gives nothing for a name that is not a device, 0 for a device whose numbers do not fit, and
// otherwise the bus in the top byte with one 4-bit port per hub level below it. "usb3" gives
// 0x03000000 and "1-4.2" gives 0x01420000.
std::optional<uint32_t> location_from_sysfs_name(std::string_view name) {
  auto parse = [](std::string_view s) -> std::optional<uint32_t> {
    return zarv_base::digits_value<uint32_t>(s);
  };
  if (name.starts_with("usb")) {
    auto bus = parse(name.substr(3));
    if (!bus) return std::nullopt;
    return *bus >= 1 && *bus <= 255 ? *bus << 24 : 0;
  }
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.find(':') != std::string_view::npos) return std::nullopt;
  auto bus = parse(name.substr(0, dash));
  if (!bus) return std::nullopt;
  std::vector<uint32_t> ports;
  std::string_view rest = name.substr(dash + 1);
  while (true) {
    size_t dot = rest.find('.');
    auto port = parse(rest.substr(0, dot));
    if (!port) return std::nullopt;
    ports.push_back(*port);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // Six ports fill the 24 bits below the bus byte, with shifts 20 down to 0. A seventh would use a
  // shift that has wrapped below zero.
  if (*bus < 1 || *bus > 255 || ports.size() > 6) return 0;
  uint32_t loc = *bus << 24;
  unsigned shift = 20;
  for (uint32_t p : ports) {
    // Port 0 is refused because a zero group means "no further port" to child_location().
    if (p < 1 || p > 15) return 0;
    loc |= p << shift;
    shift -= 4;
  }
  return loc;
}

namespace {

// The USB identity of a device directory, with the interface directory it was reached
// through (if any). Nothing when the vendor or product id cannot be read.
std::optional<UsbIdentity> usb_identity(const std::string& device, const std::string* interface) {
  // Looks in the interface directory first and falls back to the device directory when the
  // attribute cannot be read there.
  auto id_of = [&](const char* attr) -> std::optional<uint64_t> {
    if (interface) {
      if (auto v = sf::read_hex(*interface + "/" + attr)) return v;
    }
    return sf::read_hex(device + "/" + attr);
  };
  auto vid = id_of("idVendor");
  auto pid = id_of("idProduct");
  if (!vid || !pid) return std::nullopt;
  UsbIdentity id;
  id.vid = static_cast<uint16_t>(*vid);
  id.pid = static_cast<uint16_t>(*pid);
  id.serial = sf::read_text(device + "/serial");
  id.location = location_from_sysfs_name(sf::base_name(device)).value_or(0);
  if (interface) {
    if (auto n = sf::read_hex(*interface + "/bInterfaceNumber")) id.interface = static_cast<uint8_t>(*n);
  }
  id.product = sf::read_text(device + "/product");
  id.manufacturer = sf::read_text(device + "/manufacturer");
  return id;
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  // The slash test keeps "/sys2/x" from counting as inside "/sys". The root itself is not within
  // the root, which ends the climb in describe().
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Major and minor of a class device's "dev" attribute ("188:0").
std::pair<uint32_t, uint32_t> dev_numbers(const std::string& class_dir) {
  auto text = sf::read_text(class_dir + "/dev");
  if (!text) return {0, 0};
  size_t colon = text->find(':');
  if (colon == std::string::npos) return {0, 0};
  uint32_t major = 0, minor = 0;
  // A failed parse leaves the number at 0.
  std::from_chars(text->data(), text->data() + colon, major);
  std::from_chars(text->data() + colon + 1, text->data() + text->size(), minor);
  return {major, minor};
}

std::optional<Driver> driver_of(const std::string& device_dir, const std::string& sysfs_root) {
  auto name = sf::link_basename(device_dir + "/driver");
  if (!name) return std::nullopt;
  Driver d;
  d.name = zarv_base::lossy_utf8(*name);
  // The path passes through the driver link, so this reads the module link in the driver's own
  // directory. Without one, bundle_id and out_of_tree keep their defaults.
  if (auto module = sf::link_basename(device_dir + "/driver/module")) {
    d.bundle_id = zarv_base::lossy_utf8(*module);
    if (auto taint = sf::read_text(sysfs_root + "/module/" + *module + "/taint")) {
      d.out_of_tree = taint->find('O') != std::string::npos;
    }
  }
  return d;
}

// One tty class device as a node, or nothing when it does not count.
std::optional<SerialNode> describe(const Roots& roots, const std::string& real_root, const std::string& name) {
  const std::string class_dir = roots.sysfs + "/class/tty/" + name;
  if (!sf::exists(class_dir + "/device")) return std::nullopt;
  // serial-core registers ttyS0..N whether or not a UART exists; type 0 marks the empty ones.
  if (auto type = sf::read_dec(class_dir + "/type"); type && *type == 0) return std::nullopt;
  // The climb below cuts path components off as text, so it needs the resolved path; the parent of
  // the unresolved link would be the class directory.
  auto device = sf::real_path(class_dir + "/device");
  if (!device) return std::nullopt;

  SerialNode node;
  node.name = zarv_base::lossy_utf8(name);
  // A dev root of "/" becomes empty here, which gives "/ttyS0" rather than "//ttyS0".
  node.callout = (roots.dev == "/" ? "" : roots.dev) + "/" + name;
  node.driver = driver_of(*device, roots.sysfs);

  std::optional<std::string> interface;
  std::optional<UsbIdentity> identity;
  std::optional<std::string> usb_device;
  std::string dir = *device;
  // Climbs from the port towards the sysfs root, for at most 16 directories. For
  // ".../1-4/1-4:1.0/ttyUSB0" it notes the interface "1-4:1.0" and stops at the device "1-4". The
  // root must be resolved like the device path, or the prefix test would fail.
  for (int examined = 0; examined < 16 && within(dir, real_root); ++examined) {
    if (!interface && sf::is_usb_interface_dir(dir)) {
      interface = dir;
    } else if (sf::is_usb_device_dir(dir)) {
      identity = usb_identity(dir, interface ? &*interface : nullptr);
      if (!identity) return std::nullopt;  // a USB device without readable ids is left out
      usb_device = dir;
      break;
    }
    dir = sf::parent_dir(dir);
  }

  auto [major, minor] = dev_numbers(class_dir);
  if (identity) {
    uint64_t bus = sf::read_dec(*usb_device + "/busnum").value_or(identity->location >> 24);
    uint64_t devnum = sf::read_dec(*usb_device + "/devnum").value_or(0);
    uint64_t iface = identity->interface.value_or(0);
    // Bus in bits 56 to 63, device number in 40 to 55, interface in 32 to 39, minor below. Bus 1,
    // device 5, interface 0 and minor 0 give 0x0100050000000000. Linux assigns a new device number
    // on replugging, so the id is not stable across that.
    node.registry_id = ((bus & 0xFF) << 56) | ((devnum & 0xFFFF) << 40) | ((iface & 0xFF) << 32) | minor;
    // Moves the identity out, so the id above has to be computed first.
    node.transport = Usb{std::move(*identity)};
  } else {
    // For example, 4:64 gives 0x0000000400000040.
    node.registry_id = (uint64_t{major} << 32) | minor;
    bool bluetooth = node.name.find("Bluetooth") != std::string::npos ||
                     (node.driver && node.driver->name.find("Bluetooth") != std::string::npos);
    node.transport = bluetooth ? Transport{Bluetooth{}} : Transport{Builtin{}};
  }
  return node;
}

}  // namespace

zarv_base::Result<std::vector<SerialNode>> enumerate() { return enumerate(Roots::from_env()); }

zarv_base::Result<std::vector<SerialNode>> enumerate(const Roots& given) {
  Roots roots{sf::strip_trailing_slashes(given.sysfs), sf::strip_trailing_slashes(given.dev)};
  const std::string class_dir = roots.sysfs + "/class/tty";
  auto names = sf::list_dir(class_dir);
  if (!names) {
    // Relies on errno still holding the failure of list_dir().
    return zarv_base::fail(zarv_base::Error::from_errno(errno).add_context("cannot read " + class_dir));
  }
  std::string real_root = sf::real_path(roots.sysfs).value_or(roots.sysfs);
  std::vector<SerialNode> nodes;
  for (const std::string& name : *names) {
    // A device that describe() rejects is left out without failing the whole listing.
    if (auto node = describe(roots, real_root, name)) nodes.push_back(std::move(*node));
  }
  // Compares the paths as text, so ttyUSB10 sorts before ttyUSB2.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const SerialNode& a, const SerialNode& b) { return a.callout < b.callout; });
  return nodes;
}

// ---- topology snapshot ------------------------------------------------------------------

namespace {

// Location of port `port` of the hub at `hub`: the port goes into the first zero group
// below the bus byte; 0 when there is none or the port does not fit.
uint32_t child_location(uint32_t hub, uint64_t port) {
  if (hub == 0 || port < 1 || port > 15) return 0;
  // Port 4 of the root hub 0x01000000 gives 0x01400000, and port 2 of that hub gives 0x01420000. A
  // hub with all six groups in use has no room for a child.
  for (int shift = 20; shift >= 0; shift -= 4) {
    if (((hub >> shift) & 0xF) == 0) return hub | static_cast<uint32_t>(port << shift);
  }
  return 0;
}

}  // namespace

zarv_base::Result<UsbSnapshot> inspect_usb() { return inspect_usb(Roots::from_env()); }

// Visits each USB device once, recording it as a device and then looking through its interface
// directories for the ports it has as a hub.
zarv_base::Result<UsbSnapshot> inspect_usb(const Roots& given) {
  const std::string dir = sf::strip_trailing_slashes(given.sysfs) + "/bus/usb/devices";
  UsbSnapshot snap;
  auto names = sf::list_dir(dir);
  if (!names) {
    if (errno == ENOENT) return snap;  // no USB bus at all
    return zarv_base::fail(zarv_base::Error::from_errno(errno).add_context("cannot read " + dir));
  }
  for (const std::string& name : *names) {
    // Only a missing value is skipped. A device whose location is 0 is still listed, but its ports
    // are dropped further down.
    if (!location_from_sysfs_name(name)) continue;  // interfaces and ports
    auto real = sf::real_path(dir + "/" + name);
    if (!real || !sf::is_usb_device_dir(*real)) continue;
    auto id = usb_identity(*real, nullptr);
    // A device without readable ids is not listed, yet its ports still are, with an empty owner.
    if (id) snap.devices.push_back(*id);
    // Hub ports appear as "<hub>-portN" below the hub's interfaces.
    auto entries = sf::list_dir(*real);
    if (!entries) continue;
    for (const std::string& e : *entries) {
      // Only interface directories have a colon in their name, as in "1-4:1.0".
      if (e.find(':') == std::string::npos) continue;
      auto ports = sf::list_dir(*real + "/" + e);
      if (!ports) continue;
      for (const std::string& p : *ports) {
        size_t at = p.rfind("-port");
        if (at == std::string::npos) continue;
        // Skips the five characters of "-port": in "1-4-port2" the match is at 3, so the number
        // starts at 8.
        std::string_view num = std::string_view(p).substr(at + 5);
        auto n = zarv_base::digits_value<uint64_t>(num);
        if (!n) continue;
        uint32_t hub_loc = location_from_sysfs_name(name).value_or(0);
        UsbPort port;
        port.location = child_location(hub_loc, *n);
        if (port.location == 0) continue;  // not expressible as a location id
        port.owner = id;
        snap.ports.push_back(std::move(port));
      }
    }
  }
  auto by_loc = [](const auto& a, const auto& b) { return a.location < b.location; };
  // Devices with location 0 come first, in the order they were found.
  std::stable_sort(snap.devices.begin(), snap.devices.end(), by_loc);
  std::stable_sort(snap.ports.begin(), snap.ports.end(), by_loc);
  return snap;
}

}  // namespace zarv_serial::discovery
