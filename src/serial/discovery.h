#pragma once
// Serial devices the system offers, read from sysfs (under /sys, or ZARV_SYSFS_ROOT) with
// their device nodes under /dev (or ZARV_DEV_ROOT). A plain synchronous layer: no state is
// kept between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace zarv_serial::discovery {

// The kernel driver a tty hangs under, and the module that provides it.
struct Driver {
  std::string name;                      // kernel driver name ("ftdi_sio", "cdc_acm")
  std::optional<std::string> bundle_id;  // the kernel module providing the driver; absent when built in
  bool out_of_tree = false;              // the module taints the kernel as out-of-tree

  // True for a driver that does not ship with the kernel (an out-of-tree module).
  bool is_third_party() const { return bundle_id.has_value() && out_of_tree; }

  bool operator==(const Driver&) const = default;
};

// Identity of a USB serial adapter. Texts are never empty (blank counts as absent).
struct UsbIdentity {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial;
  // Bus in bits 24..31, then one 4-bit group per hub port from the bus down, a zero
  // group ending the path; 0 when the path cannot be written that way.
  uint32_t location = 0;
  std::optional<uint8_t> interface;
  std::optional<std::string> product;
  std::optional<std::string> manufacturer;
  std::optional<uint64_t> session_id;

  bool operator==(const UsbIdentity&) const = default;
};

struct Usb {
  UsbIdentity identity;
  bool operator==(const Usb&) const = default;
};
struct Bluetooth {
  bool operator==(const Bluetooth&) const = default;
};
struct Builtin {
  bool operator==(const Builtin&) const = default;
};

// How a device is attached.
using Transport = std::variant<Usb, Bluetooth, Builtin>;

// The "kind" word of a transport: "usb", "bluetooth" or "builtin".
std::string_view transport_kind(const Transport& t);

// One serial device.
struct SerialNode {
  uint64_t registry_id = 0;  // packs bus, device number, interface and minor: changes on replug
  std::string name;          // kernel name: ttyUSB0, ttyACM0
  std::string callout;       // device node path: <dev root>/NAME
  std::optional<std::string> dialin;  // never present on Linux
  std::optional<Driver> driver;
  Transport transport = Builtin{};

  // The USB identity, or null for a node not on USB.
  const UsbIdentity* usb() const;

  // What the device is: "CP210x 10C4:EA60", "USB device 1234:00AB", "built-in", "Bluetooth".
  std::string device_label() const;
  // Which one it is: "serial A5069RR4", "loc 0x14200000 · no serial · if 2", or "—".
  std::string identity_label() const;
  // The callout path without a leading "/dev/".
  std::string_view short_callout() const;
  // Whether a user-given device name ("/dev/ttyUSB0", "ttyUSB0", "cu.X", "tty.X") denotes this node.
  bool matches(std::string_view given) const;

  bool operator==(const SerialNode&) const = default;
};

// The chip or board name of a USB vendor and product id pair, if the chip table has one.
std::optional<std::string_view> chip_name(uint16_t vid, uint16_t pid);

// Where the device layer reads sysfs and device nodes.
struct Roots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";

  // ZARV_SYSFS_ROOT and ZARV_DEV_ROOT when set and not empty, else /sys and /dev.
  static Roots from_env(const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
  bool operator==(const Roots&) const = default;
};

// Every serial device present, sorted by callout path (bytes compared). An empty list is a
// success; an error only when the tty class directory cannot be read at all. Blocking.
zarv_base::Result<std::vector<SerialNode>> enumerate();
zarv_base::Result<std::vector<SerialNode>> enumerate(const Roots& roots);

// The location id of a USB device from its sysfs name: "3-1.4.2" is bus 3, ports 1, 4, 2
// → 0x03142000; "usb3" (a root hub) → 0x03000000. Nothing when the name is not a USB
// device name; 0 when the path cannot be encoded (bus above 255, a port above 15, more
// than six levels).
std::optional<uint32_t> location_from_sysfs_name(std::string_view name);

// ---- USB topology snapshot --------------------------------------------------------------

// One downstream port of a hub.
struct UsbPort {
  uint32_t location = 0;
  std::optional<int64_t> port_status;      // not exposed by Linux sysfs: absent
  std::optional<int64_t> eof2_violations;  // no Linux counterpart: absent
  std::optional<UsbIdentity> owner;        // the hub whose port it is

  bool operator==(const UsbPort&) const = default;
};

// The USB tree at one moment.
struct UsbSnapshot {
  std::vector<UsbIdentity> devices;  // every USB device, hubs included, by location
  std::vector<UsbPort> ports;        // every hub port, by location
};

zarv_base::Result<UsbSnapshot> inspect_usb();
zarv_base::Result<UsbSnapshot> inspect_usb(const Roots& roots);

}  // namespace zarv_serial::discovery
