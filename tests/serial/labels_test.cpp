/*
 * Checks the text and number forms that serial nodes are turned into: device and identity labels,
 * short paths, name matching, USB location numbers, recovery settings and JSON. Nearly all of it
 * is table driven: a row gives the inputs and the wanted result, and a loop builds a fresh node or
 * setting per row, so no state passes between rows. Nodes are built in memory and no device is
 * opened. USB nodes come from one helper and are then adjusted through a reference to their
 * identity; a default-constructed node stands for a built-in port.
 */
#include <gtest/gtest.h>

#include "serial/discovery.h"
#include "serial/usb_recovery.h"

namespace d = zarv_serial::discovery;
namespace r = zarv_serial::recovery;

namespace {

// Leaves the serial, location, interface and text fields of the identity at their defaults; a test
// sets the ones it needs through ident().
d::SerialNode usb_node(uint16_t vid, uint16_t pid) {
  d::SerialNode n;
  n.name = "ttyUSB0";
  n.callout = "/dev/ttyUSB0";
  d::UsbIdentity id;
  id.vid = vid;
  id.pid = pid;
  n.transport = d::Usb{id};
  return n;
}

// Returns a reference into the node's transport variant, so writes change the node itself. The
// node must hold d::Usb: std::get throws std::bad_variant_access for another alternative.
// Assigning a new transport ends the reference's validity.
d::UsbIdentity& ident(d::SerialNode& n) { return std::get<d::Usb>(n.transport).identity; }

}  // namespace

// The name is chosen in order: chip table, product string, manufacturer, then "USB device". So
// 0403:6015 with product "Some FTDI" still reads "FT-X", while 0403:6002 has no table name and
// takes "Product P" ahead of "Maker". The ids follow as four upper-case hex digits each,
// zero-padded: 0x00AB prints as 00AB.
TEST(DeviceLabel, ChipTableRowsAndFallbacks) {
  struct Case {
    uint16_t vid, pid;
    std::optional<std::string> product, manufacturer;
    std::string want;
  };
  const Case cases[] = {
      {0x0403, 0x6001, std::nullopt, std::nullopt, "FT232R 0403:6001"},
      {0x0403, 0x6010, std::nullopt, std::nullopt, "FT2232 0403:6010"},
      {0x0403, 0x6011, std::nullopt, std::nullopt, "FT4232 0403:6011"},
      {0x0403, 0x6014, std::nullopt, std::nullopt, "FT232H 0403:6014"},
      {0x0403, 0x6015, "Some FTDI", std::nullopt, "FT-X 0403:6015"},
      {0x0403, 0x6002, "Product P", "Maker", "Product P 0403:6002"},
      {0x10C4, 0xEA60, std::nullopt, std::nullopt, "CP210x 10C4:EA60"},
      {0x10C4, 0xEA70, std::nullopt, std::nullopt, "CP2105 10C4:EA70"},
      {0x10C4, 0xEA71, std::nullopt, std::nullopt, "CP2108 10C4:EA71"},
      {0x1A86, 0x7523, std::nullopt, std::nullopt, "CH340 1A86:7523"},
      {0x1A86, 0x55D3, std::nullopt, std::nullopt, "CH343 1A86:55D3"},
      {0x1A86, 0x55D4, std::nullopt, std::nullopt, "CH9102 1A86:55D4"},
      {0x067B, 0x2303, std::nullopt, std::nullopt, "PL2303 067B:2303"},
      {0x067B, 0x23A3, std::nullopt, std::nullopt, "PL2303GC 067B:23A3"},
      {0x067B, 0x23C3, std::nullopt, std::nullopt, "PL2303GT 067B:23C3"},
      {0x067B, 0x23D3, std::nullopt, std::nullopt, "PL2303GL 067B:23D3"},
      {0x303A, 0x1001, std::nullopt, std::nullopt, "ESP32 USB-Serial-JTAG 303A:1001"},
      {0x2E8A, 0x0005, std::nullopt, std::nullopt, "RP2040 MicroPython 2E8A:0005"},
      {0x2E8A, 0x000A, std::nullopt, std::nullopt, "RP2040 (pico-sdk) 2E8A:000A"},
      {0x2E8A, 0x0009, std::nullopt, std::nullopt, "RP2350 (pico-sdk) 2E8A:0009"},
      {0x0483, 0x374B, std::nullopt, std::nullopt, "ST-LINK/V2-1 0483:374B"},
      {0x0483, 0x3752, std::nullopt, std::nullopt, "ST-LINK/V2-1 0483:3752"},
      {0x0483, 0x374E, std::nullopt, std::nullopt, "ST-LINK/V3 0483:374E"},
      {0x0483, 0x374F, std::nullopt, std::nullopt, "ST-LINK/V3 0483:374F"},
      {0x0483, 0x5740, std::nullopt, std::nullopt, "STM32 VCP 0483:5740"},
      {0x0D28, 0x0204, std::nullopt, std::nullopt, "DAPLink 0D28:0204"},
      {0x1915, 0x520F, std::nullopt, std::nullopt, "nRF52 Connect 1915:520F"},
      {0x1366, 0x0105, "J-Link OB", std::nullopt, "SEGGER J-Link 1366:0105"},
      {0x2341, 0x0043, "Uno", std::nullopt, "Arduino 2341:0043"},
      {0x239A, 0x8014, std::nullopt, std::nullopt, "Adafruit 239A:8014"},
      {0x1234, 0x00AB, std::nullopt, "Maker Inc", "Maker Inc 1234:00AB"},
      {0x1234, 0x00AB, std::nullopt, std::nullopt, "USB device 1234:00AB"},
      {0x0483, 0x3748, std::nullopt, std::nullopt, "USB device 0483:3748"},
  };
  for (const Case& c : cases) {
    d::SerialNode n = usb_node(c.vid, c.pid);
    ident(n).product = c.product;
    ident(n).manufacturer = c.manufacturer;
    EXPECT_EQ(n.device_label(), c.want);
  }
  // The other transports carry no ids, so their label is a fixed word.
  d::SerialNode bt;
  bt.transport = d::Bluetooth{};
  EXPECT_EQ(bt.device_label(), "Bluetooth");
  d::SerialNode builtin;
  EXPECT_EQ(builtin.device_label(), "built-in");
}

// The serial wins over the location, which appears only when there is no serial, as eight
// lower-case hex digits: 0x1420 gives 0x00001420. The interface is added in decimal only when it
// is present and not 0, so a missing interface and interface 0 read the same.
TEST(IdentityLabel, SerialLocationAndInterface) {
  struct Case {
    std::optional<std::string> serial;
    uint32_t location;
    std::optional<uint8_t> interface;
    std::string want;
  };
  const Case cases[] = {
      {"A5069RR4", 0x14200000, 0, "serial A5069RR4"},
      {"A5069RR4", 0x14200000, std::nullopt, "serial A5069RR4"},
      {"A5069RR4", 0x14200000, 1, "serial A5069RR4 \u00b7 if 1"},
      {std::nullopt, 0x14200000, 2, "loc 0x14200000 \u00b7 no serial \u00b7 if 2"},
      {std::nullopt, 0x1420, std::nullopt, "loc 0x00001420 \u00b7 no serial"},
      {std::nullopt, 0, 0, "loc 0x00000000 \u00b7 no serial"},
      {std::nullopt, 0xABCDEF01, 255, "loc 0xabcdef01 \u00b7 no serial \u00b7 if 255"},
  };
  for (const Case& c : cases) {
    // The ids are arbitrary here, since no wanted text contains them.
    d::SerialNode n = usb_node(1, 2);
    ident(n).serial = c.serial;
    ident(n).location = c.location;
    ident(n).interface = c.interface;
    EXPECT_EQ(n.identity_label(), c.want);
  }
  // Without a USB identity there is nothing to tell devices apart by, so the label is a lone dash.
  d::SerialNode builtin;
  EXPECT_EQ(builtin.identity_label(), "\u2014");
  builtin.transport = d::Bluetooth{};
  EXPECT_EQ(builtin.identity_label(), "\u2014");
}

// Only a leading "/dev/" is cut, and only once: "/dev/dev/x" gives "dev/x". "/dev" lacks the final
// slash and stays whole.
TEST(ShortCallout, StripsOneDevPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/cu.usbmodem1", "cu.usbmodem1"}, {"/dev/ttyUSB0", "ttyUSB0"}, {"/dev", "/dev"},
      {"/dev/", ""}, {"/tmp/x/dev/ttyUSB0", "/tmp/x/dev/ttyUSB0"}, {"/dev/dev/x", "dev/x"},
  };
  for (const auto& [callout, want] : cases) {
    d::SerialNode n;
    n.callout = callout;
    EXPECT_EQ(n.short_callout(), want) << callout;
  }
}

// The given text loses at most one "/dev/" and then at most one "cu." or "tty."; the rest must
// equal the name, case included. The name itself is not stripped: "/dev/cu.usbmodem1" reduces to
// "usbmodem1", which differs from a node named "cu.usbmodem1". "ttyUSB0" keeps its "tty" because
// no dot follows.
TEST(Matches, PrefixForms) {
  struct Case {
    std::string name, given;
    bool want;
  };
  const Case cases[] = {
      {"usbserial-110", "/dev/cu.usbserial-110", true},
      {"usbserial-110", "/dev/tty.usbserial-110", true},
      {"usbserial-110", "/dev/usbserial-110", true},
      {"usbserial-110", "cu.usbserial-110", true},
      {"usbserial-110", "tty.usbserial-110", true},
      {"usbserial-110", "usbserial-110", true},
      {"usbserial-110", "/dev/cu.cu.usbserial-110", false},
      {"usbserial-110", "/dev//dev/usbserial-110", false},
      {"usbserial-110", "USBSERIAL-110", false},
      {"usbmodem1", "/dev/cu.usbmodem1", true},
      {"cu.usbmodem1", "/dev/cu.usbmodem1", false},
      {"ttyUSB0", "/dev/ttyUSB0", true},
      {"ttyUSB0", "ttyUSB0", true},
      {"ttyUSB0", "ttyUSB1", false},
      {"", "", true},
      {"", "cu.", true},
      {"x", "", false},
      {"", "/dev/", true},
      {"/dev", "/dev", true},
  };
  for (const Case& c : cases) {
    d::SerialNode n;
    n.name = c.name;
    EXPECT_EQ(n.matches(c.given), c.want) << c.name << " vs " << c.given;
  }
}

// Both a bundle id and the set flag are needed: serial8250 has the flag but no id, so it does not
// count.
TEST(Driver, ThirdParty) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_FALSE((d::Driver{"ftdi_sio", std::nullopt, false}.is_third_party()));
  EXPECT_FALSE((d::Driver{"ftdi_sio", "ftdi_sio", false}.is_third_party()));
  EXPECT_TRUE((d::Driver{"ch34x", "ch34x", true}.is_third_party()));
  EXPECT_FALSE((d::Driver{"serial8250", std::nullopt, true}.is_third_party()));
}

// The two hub locations must differ, and the port must be 1 to 15 to fit one hex digit. Each hub
// needs at least one port digit after the bus byte, no gap between digits (0x14101000 fails) and a
// free last digit for the port (0x14123456 fails, 0x14123450 passes).
TEST(UsbRecoverySetting, ValidateAndDeviceLocation) {
  struct Case {
    uint32_t usb2, usb3;
    uint8_t port;
    bool ok;
  };
  const Case cases[] = {
      {0x14100000, 0x14200000, 3, true},   {0x14100000, 0x14100000, 3, false},
      {0x14100000, 0x14200000, 0, false},  {0x14100000, 0x14200000, 16, false},
      {0x14000000, 0x14200000, 1, false},  {0x14123456, 0x14200000, 1, false},
      {0x14101000, 0x14200000, 1, false},  {0x14100000, 0x14123456, 1, false},
      {0x14123450, 0x14223450, 15, true},  {0x14100000, 0x14200000, 15, true},
  };
  for (const Case& c : cases) {
    r::UsbRecovery rec{c.usb2, c.usb3, c.port};
    auto v = rec.validate();
    // The cast makes the port print as a number, as a uint8_t would print as a character. std::hex
    // applies to it as well.
    EXPECT_EQ(v.has_value(), c.ok) << std::hex << c.usb2 << " " << c.usb3 << " " << int(c.port);
    if (!v) {
      EXPECT_EQ(v.error().display(), r::INVALID_RECOVERY_TEXT);
    }
  }
  // The port goes into the first zero digit after the usb2 hub's path: 0x14100000 with port 3
  // gives 0x14130000.
  EXPECT_EQ((r::UsbRecovery{0x14100000, 0x14200000, 3}.device_location()), 0x14130000u);
  EXPECT_EQ((r::UsbRecovery{0x14130000, 0x14200000, 2}.device_location()), 0x14132000u);
  EXPECT_EQ((r::UsbRecovery{0x14123450, 0x14200000, 15}.device_location()), 0x1412345Fu);
}

// The bus number fills the top byte and each port one hex digit below it, from the left: "3-1.4.2"
// gives 0x03142000. A well-formed name that cannot be packed gives 0: a seventh port, port 0 or
// 16, bus 256. A name of another form, such as the interface "1-1:1.0", gives nullopt.
TEST(Location, FromSysfsName) {
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"usb1", 0x01000000},  {"usb3", 0x03000000},   {"1-1", 0x01100000},
      {"3-1.4.2", 0x03142000}, {"1-1.2.3.4.5.6", 0x01123456}, {"1-1.2.3.4.5.6.7", 0},
      {"1-16", 0},           {"256-1", 0},          {"1-0", 0},
      {"1-1:1.0", std::nullopt}, {"usb", std::nullopt}, {"1-", std::nullopt},
      {"ttyUSB0", std::nullopt}, {"1-1-port1", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(d::location_from_sysfs_name(name), want) << name;
}

#include "serial/json.h"

// Whole strings are compared, so key order counts too. Numbers are decimal: 0x0403 becomes 1027
// and 0x01120000 becomes 17956864. Interface 0 is written as 0, not null, and the driver's
// third-party flag is left out.
TEST(NodeJson, EveryKeyInOrderWithNulls) {
  d::SerialNode n = usb_node(0x0403, 0x6001);
  n.registry_id = 42;
  n.name = "ttyUSB0";
  n.callout = "/dev/ttyUSB0";
  n.driver = d::Driver{"ftdi_sio", "ftdi_sio", false};
  ident(n).serial = "A5069RR4";
  ident(n).location = 0x01120000;
  ident(n).interface = 0;
  EXPECT_EQ(zarv_serial::to_json(n),
            R"({"registry_id":42,"name":"ttyUSB0","callout":"/dev/ttyUSB0","dialin":null,)"
            R"("driver":{"name":"ftdi_sio","bundle_id":"ftdi_sio"},)"
            R"("transport":{"kind":"usb","vid":1027,"pid":24577,"serial":"A5069RR4","location":17956864,)"
            R"("interface":0,"product":null,"manufacturer":null,"session_id":null}})");
  d::SerialNode b;
  b.name = "ttyS1";
  b.callout = "/dev/ttyS1";
  EXPECT_EQ(zarv_serial::to_json(b),
            R"({"registry_id":0,"name":"ttyS1","callout":"/dev/ttyS1","dialin":null,"driver":null,)"
            R"("transport":{"kind":"builtin"}})");
  b.transport = d::Bluetooth{};
  EXPECT_NE(zarv_serial::to_json(b).find(R"("transport":{"kind":"bluetooth"})"), std::string::npos);
}

// An unset uid is written as 4294967295, the largest 32-bit value, whereas an unset command or
// start time becomes null. A ppid of 0 stays a number.
TEST(HolderJson, EveryKeyInOrderWithNulls) {
  zarv_serial::holders::Holder h;
  h.pid = 4242;
  h.ppid = 0;
  h.name = "pid 4242";
  h.path = "/dev/ttyUSB0";
  h.fds = {3, 7};
  EXPECT_EQ(zarv_serial::to_json(h),
            R"({"pid":4242,"ppid":0,"uid":4294967295,"name":"pid 4242","command":null,)"
            R"("path":"/dev/ttyUSB0","fds":[3,7],"started":null})");
  h.command = "picocom /dev/ttyUSB0";
  h.started = 1700000000;
  h.uid = 1000;
  EXPECT_EQ(zarv_serial::to_json(h),
            R"({"pid":4242,"ppid":0,"uid":1000,"name":"pid 4242","command":"picocom /dev/ttyUSB0",)"
            R"("path":"/dev/ttyUSB0","fds":[3,7],"started":1700000000})");
}
