// The short texts people see for a device, and whether a typed name denotes it.
#include <array>
#include <cstdio>

#include "serial/discovery.h"

namespace zarv_serial::discovery {

namespace {

// One row of the lookup table. A row without a pid matches the whole vendor, so a row for a single
// product of that vendor has to stand before it to be found.
struct ChipRow {
  uint16_t vid;
  std::optional<uint16_t> pid;  // absent: every product of the vendor
  std::string_view name;
};

// The one table of chip names in the system.
constexpr std::array<ChipRow, 29> CHIPS{{
    {0x0403, 0x6001, "FT232R"},
    {0x0403, 0x6010, "FT2232"},
    {0x0403, 0x6011, "FT4232"},
    {0x0403, 0x6014, "FT232H"},
    {0x0403, 0x6015, "FT-X"},
    {0x10C4, 0xEA60, "CP210x"},
    {0x10C4, 0xEA70, "CP2105"},
    {0x10C4, 0xEA71, "CP2108"},
    {0x1A86, 0x7523, "CH340"},
    {0x1A86, 0x55D3, "CH343"},
    {0x1A86, 0x55D4, "CH9102"},
    {0x067B, 0x2303, "PL2303"},
    {0x067B, 0x23A3, "PL2303GC"},
    {0x067B, 0x23C3, "PL2303GT"},
    {0x067B, 0x23D3, "PL2303GL"},
    {0x303A, 0x1001, "ESP32 USB-Serial-JTAG"},
    {0x2E8A, 0x0005, "RP2040 MicroPython"},
    {0x2E8A, 0x000A, "RP2040 (pico-sdk)"},
    {0x2E8A, 0x0009, "RP2350 (pico-sdk)"},
    {0x0483, 0x374B, "ST-LINK/V2-1"},
    {0x0483, 0x3752, "ST-LINK/V2-1"},
    {0x0483, 0x374E, "ST-LINK/V3"},
    {0x0483, 0x374F, "ST-LINK/V3"},
    {0x0483, 0x5740, "STM32 VCP"},
    {0x0D28, 0x0204, "DAPLink"},
    {0x1915, 0x520F, "nRF52 Connect"},
    {0x1366, std::nullopt, "SEGGER J-Link"},
    {0x2341, std::nullopt, "Arduino"},
    {0x239A, std::nullopt, "Adafruit"},
}};

bool starts_with_at_least(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace

// Scans the table in order and returns the first match. 2341:0043 gives "Arduino" through the
// vendor-wide row, while 0403:6002 matches no row and gives nullopt, since the rows for 0403 each
// name a product.
std::optional<std::string_view> chip_name(uint16_t vid, uint16_t pid) {
  for (const ChipRow& row : CHIPS) {
    if (row.vid == vid && (!row.pid || *row.pid == pid)) return row.name;
  }
  return std::nullopt;
}

// Anything that is neither USB nor Bluetooth counts as "builtin", so a further transport type
// would need its own test here.
std::string_view transport_kind(const Transport& t) {
  if (std::holds_alternative<Usb>(t)) return "usb";
  if (std::holds_alternative<Bluetooth>(t)) return "bluetooth";
  return "builtin";
}

// The pointer leads into this node's transport and is valid only while the node lives and its
// transport is not replaced.
const UsbIdentity* SerialNode::usb() const {
  if (const Usb* u = std::get_if<Usb>(&transport)) return &u->identity;
  return nullptr;
}

// For USB the name is the first one available: chip table, product string, manufacturer string,
// then a fixed text. The ids always follow, so 1A86:7523 reads "CH340 1A86:7523".
std::string SerialNode::device_label() const {
  if (std::holds_alternative<Bluetooth>(transport)) return "Bluetooth";
  const UsbIdentity* id = usb();
  if (!id) return "built-in";
  std::string name;
  if (auto chip = chip_name(id->vid, id->pid)) {
    name = *chip;
  } else if (id->product) {
    name = *id->product;
  } else if (id->manufacturer) {
    name = *id->manufacturer;
  } else {
    name = "USB device";
  }
  // A space, two groups of four hex digits, a colon and the terminator take 11 bytes.
  char ids[16];
  std::snprintf(ids, sizeof ids, " %04X:%04X", unsigned{id->vid}, unsigned{id->pid});
  return name + ids;
}

std::string SerialNode::identity_label() const {
  const UsbIdentity* id = usb();
  if (!id) return "\u2014";
  std::string out;
  // The serial number is preferred; without one the location stands in, padded to eight digits, so
  // 0x1200000 reads "loc 0x01200000".
  if (id->serial) {
    out = "serial " + *id->serial;
  } else {
    char loc[16];
    std::snprintf(loc, sizeof loc, "%08x", unsigned{id->location});
    out = std::string("loc 0x") + loc + " \u00b7 no serial";
  }
  // Interface 0 is left out just like an absent one, so only the further ports of a multi-port
  // device carry the suffix; interface 2 adds "if 2".
  if (id->interface && *id->interface != 0) {
    out += " \u00b7 if " + std::to_string(unsigned{*id->interface});
  }
  return out;
}

// Returns a view into callout, not a copy, so it must not outlive the node or a change to that
// field.
std::string_view SerialNode::short_callout() const {
  std::string_view c = callout;
  if (starts_with_at_least(c, "/dev/")) c.remove_prefix(5);
  return c;
}

// Reduces the typed text to the bare name before an exact, case-sensitive comparison.
// "/dev/cu.usbmodem1", "tty.usbmodem1" and "usbmodem1" all denote the node named "usbmodem1". Only
// one of the two prefixes is removed, so "cu.tty.x" is compared as "tty.x".
bool SerialNode::matches(std::string_view given) const {
  if (given.size() > 4 && given.starts_with("/dev/")) given.remove_prefix(5);
  if (given.starts_with("cu.")) {
    given.remove_prefix(3);
  } else if (given.starts_with("tty.")) {
    given.remove_prefix(4);
  }
  return given == name;
}

}  // namespace zarv_serial::discovery
