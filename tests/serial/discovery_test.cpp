/*
 * Checks how a sysfs tree is turned into a sorted list of serial ports and into a picture of USB
 * devices and hub ports. A FakeTree is filled by plug, hub and builtin commands, its roots go to
 * enumerate() or inspect_usb(), and the result is compared with what the commands planted. A few
 * tests do without it, to cover a missing root, the host's own sysfs, a tree with no USB and roots
 * taken from the environment. Throughout, "nothing found" is a success with an empty list, and
 * absent attributes are empty optionals.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_tree.h"
#include "serial/discovery.h"

namespace d = zarv_serial::discovery;
using zarv_serial_test::FakeTree;

namespace {

// Returns a pointer into `nodes`, valid only while that vector lives unchanged, or nullptr when
// the name is absent.
const d::SerialNode* find(const std::vector<d::SerialNode>& nodes, const std::string& name) {
  for (const auto& n : nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

}  // namespace

TEST(Discovery, EmptyTreeIsAnEmptySuccess) {
  FakeTree tree;  // console, tty, tty0 (no device link) and a type-0 ttyS0 placeholder
  auto nodes = d::enumerate(tree.roots());
  ASSERT_TRUE(nodes) << nodes.error().display();
  EXPECT_TRUE(nodes->empty());
}

TEST(Discovery, UnreadableRootIsAnError) {
  // A root that does not exist must not look like a machine without ports, so this is an error
  // that names the directory it tried.
  auto nodes = d::enumerate(d::Roots{"/nonexistent-zarv-sysfs", "/dev"});
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(), "cannot read /nonexistent-zarv-sysfs/class/tty");
  EXPECT_EQ(nodes.error().kind(), zarv_base::ErrorKind::NotFound);
}

TEST(Discovery, RealSysfsListsOnlyRealDevices) {
  // This reads the host's own tree, so it can check only what holds on any machine, including one
  // with no serial ports at all.
  auto nodes = d::enumerate(d::Roots{});
  ASSERT_TRUE(nodes) << nodes.error().display();
  for (const auto& n : *nodes) {
    EXPECT_FALSE(n.name.empty());
    EXPECT_EQ(n.callout, "/dev/" + n.name);
    // usb() gives null for ports that are not on USB.
    if (n.usb()) {
      EXPECT_FALSE(n.device_label().empty());
    }
  }
}

TEST(Discovery, UsbSerialAdapterWithFullIdentity) {
  FakeTree tree({
      {"plug", "--name", "ttyUSB0", "--vid", "0403", "--pid", "6001", "--serial", " A5069RR4 ", "--product", "FT232R USB UART", "--manufacturer", "FTDI", "--location", "0x01120000", "--tty", "/dev/null"},
  });
  auto nodes = d::enumerate(tree.roots());
  ASSERT_TRUE(nodes) << nodes.error().display();
  ASSERT_EQ(nodes->size(), 1u);
  const d::SerialNode& n = nodes->front();
  EXPECT_EQ(n.name, "ttyUSB0");
  EXPECT_EQ(n.callout, tree.dev() + "/ttyUSB0");
  EXPECT_FALSE(n.dialin);
  ASSERT_TRUE(n.driver);
  EXPECT_EQ(*n.driver, (d::Driver{"ftdi_sio", "ftdi_sio", false}));
  EXPECT_FALSE(n.driver->is_third_party());
  ASSERT_NE(n.usb(), nullptr);
  d::UsbIdentity want;
  want.vid = 0x0403;
  want.pid = 0x6001;
  // The planted serial has a space on each side; they are trimmed away.
  want.serial = "A5069RR4";
  want.location = 0x01120000;
  // The plug command names no interface, and the result is 0 rather than an absent value.
  want.interface = 0;
  want.product = "FT232R USB UART";
  want.manufacturer = "FTDI";
  EXPECT_EQ(*n.usb(), want);
  // The label has a short chip name, not the full product string. The ids follow as four
  // upper-case hex digits each.
  EXPECT_EQ(n.device_label(), "FT232R 0403:6001");
  EXPECT_EQ(n.identity_label(), "serial A5069RR4");
  EXPECT_NE(n.registry_id, 0u);
  EXPECT_EQ(n.registry_id & 0xFFFFFFFF, 0u);        // minor 0
  // The bus is the top byte of the location: 0x01120000 >> 24 = 1.
  EXPECT_EQ(n.registry_id >> 56, 1u);               // bus 1
}

TEST(Discovery, BlankAndMissingAttributes) {
  FakeTree tree({
      // Blank serial and product: absent; the label falls back to the manufacturer.
      {"plug", "--name", "ttyACM0", "--vid", "1234", "--pid", "00ab", "--serial", "  \t", "--product", " ",
       "--manufacturer", "Maker", "--location", "0x01300000", "--interface", "2", "--tty", "/dev/null"},
      // No vendor id at all: left out.
      {"plug", "--name", "ttyUSB7", "--pid", "6001", "--location", "0x01400000", "--tty", "/dev/null"},
      // No product id: left out.
      {"plug", "--name", "ttyUSB8", "--vid", "0403", "--location", "0x01500000", "--tty", "/dev/null"},
      // Nothing but ids.
      {"plug", "--name", "ttyUSB9", "--vid", "0403", "--pid", "6002", "--location", "0x01600000", "--no-node"},
  });
  auto nodes = d::enumerate(tree.roots());
  ASSERT_TRUE(nodes) << nodes.error().display();
  // Four devices were planted; the two that lack a vendor or product id are dropped without
  // failing the listing.
  ASSERT_EQ(nodes->size(), 2u);
  const d::SerialNode* acm = find(*nodes, "ttyACM0");
  ASSERT_NE(acm, nullptr);
  ASSERT_NE(acm->usb(), nullptr);
  // The planted serial is only blanks and a tab, and must read as absent rather than as an empty
  // string.
  EXPECT_FALSE(acm->usb()->serial);
  EXPECT_FALSE(acm->usb()->product);
  EXPECT_EQ(acm->usb()->interface, 2);
  EXPECT_EQ(acm->driver->name, "cdc_acm");
  EXPECT_EQ(acm->device_label(), "Maker 1234:00AB");
  // Without a serial, the location has to tell devices apart. The interface is added here because
  // it is 2; the adapter below, planted without one, shows no such part.
  EXPECT_EQ(acm->identity_label(), "loc 0x01300000 \u00b7 no serial \u00b7 if 2");
  const d::SerialNode* bare = find(*nodes, "ttyUSB9");
  ASSERT_NE(bare, nullptr);
  // With no product, no manufacturer and no known name for 0403:6002, a general label is left.
  EXPECT_EQ(bare->device_label(), "USB device 0403:6002");
  EXPECT_EQ(bare->identity_label(), "loc 0x01600000 \u00b7 no serial");
  EXPECT_FALSE(bare->usb()->manufacturer);
}

TEST(Discovery, BuiltinUartAndOutOfTreeDriver) {
  FakeTree tree({
      {"builtin", "--name", "ttyS1", "--no-node"},
      {"builtin", "--name", "Bluetooth-Incoming-Port", "--no-node"},
      {"plug", "--name", "ttyUSB0", "--vid", "1a86", "--pid", "7523", "--driver", "ch34x", "--out-of-tree", "--location", "0x02100000", "--tty", "/dev/null"},
  });
  auto nodes = d::enumerate(tree.roots());
  ASSERT_TRUE(nodes) << nodes.error().display();
  ASSERT_EQ(nodes->size(), 3u);
  const d::SerialNode* bt = find(*nodes, "Bluetooth-Incoming-Port");
  ASSERT_NE(bt, nullptr);
  // This port is planted by the same command as ttyS1 and differs only in its name, so the name
  // decides the transport.
  EXPECT_TRUE(std::holds_alternative<d::Bluetooth>(bt->transport));
  EXPECT_EQ(bt->device_label(), "Bluetooth");
  // A port without USB identity shows a dash instead of an empty text.
  EXPECT_EQ(bt->identity_label(), "\u2014");
  const d::SerialNode* s1 = find(*nodes, "ttyS1");
  ASSERT_NE(s1, nullptr);
  EXPECT_TRUE(std::holds_alternative<d::Builtin>(s1->transport));
  EXPECT_EQ(s1->device_label(), "built-in");
  EXPECT_EQ(s1->identity_label(), "\u2014");
  ASSERT_TRUE(s1->driver);
  // The second field is empty here, while the USB adapter's driver above has "ftdi_sio" in it.
  EXPECT_EQ(*s1->driver, (d::Driver{"serial8250", std::nullopt, false}));
  // With no USB bus the top byte stays 0: 4 in the upper half and minor 1 below give
  // 0x0000000400000001.
  EXPECT_EQ(s1->registry_id, (uint64_t{4} << 32) | 1);
  const d::SerialNode* ch = find(*nodes, "ttyUSB0");
  ASSERT_NE(ch, nullptr);
  // No product string was planted, so the chip name comes from the ids 1a86:7523.
  EXPECT_EQ(ch->device_label(), "CH340 1A86:7523");
  EXPECT_TRUE(ch->driver->is_third_party());
  // Location 0x02100000 has 2 in its top byte, so the id carries bus 2.
  EXPECT_EQ(ch->registry_id >> 56, 2u);
}

TEST(Discovery, SortedByCalloutBytes) {
  std::vector<FakeTree::Command> plugs;
  for (const char* name : {"ttyUSB2", "ttyUSB10", "ttyACM0", "ttyUSB1"}) {
    // All four share the same ids and have no serial, so nothing but their place in the tree can
    // tell them apart.
    plugs.push_back({"plug", "--name", name, "--vid", "0403", "--pid", "6001", "--tty", "/dev/null"});
  }
  FakeTree tree(plugs);
  auto nodes = d::enumerate(tree.roots());
  ASSERT_TRUE(nodes) << nodes.error().display();
  std::vector<std::string> names;
  for (const auto& n : *nodes) names.push_back(n.name);
  // The order is by bytes, not by number: "ttyUSB10" comes before "ttyUSB2" because '1' is less
  // than '2', and after "ttyUSB1", which is its prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyUSB1", "ttyUSB10", "ttyUSB2"}));
  // Every node is told apart by its registry id.
  std::vector<uint64_t> ids;
  for (const auto& n : *nodes) ids.push_back(n.registry_id);
  std::sort(ids.begin(), ids.end());
  // After sorting, equal ids would be neighbours, so finding no equal pair means that all are
  // different.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(Discovery, UnplugRemovesTheNode) {
  FakeTree tree({
      {"plug", "--name", "ttyUSB0", "--vid", "0403", "--pid", "6001", "--tty", "/dev/null"},
      {"plug", "--name", "ttyUSB1", "--vid", "0403", "--pid", "6001", "--tty", "/dev/null"},
      {"unplug", "--name", "ttyUSB0"},
  });
  auto nodes = d::enumerate(tree.roots());
  ASSERT_TRUE(nodes) << nodes.error().display();
  ASSERT_EQ(nodes->size(), 1u);
  // The two adapters have the same ids, so this also shows that the right one was removed.
  EXPECT_EQ(nodes->front().name, "ttyUSB1");
}

TEST(Discovery, RootsFromEnvironment) {
  // The lookup is passed in as a function, so the test never touches the real environment of the
  // process.
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ZARV_SYSFS_ROOT") return std::string("/tmp/x/sys/");
    if (name == "ZARV_DEV_ROOT") return std::string("");
    return std::nullopt;
  };
  // The trailing slash is cut off, and a variable that is set but empty counts as unset, so /dev
  // is used.
  EXPECT_EQ(d::Roots::from_env(env), (d::Roots{"/tmp/x/sys", "/dev"}));
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(d::Roots::from_env(none), (d::Roots{"/sys", "/dev"}));
}

TEST(UsbSnapshot, DevicesAndPortsByLocation) {
  FakeTree tree({
      {"hub", "--location", "0x01100000", "--vid", "05e3", "--pid", "0610", "--ports", "2"},
      {"plug", "--name", "ttyUSB0", "--vid", "0403", "--pid", "6001", "--location", "0x01120000", "--tty", "/dev/null"},
      {"plug", "--name", "ttyUSB1", "--pid", "6001", "--location", "0x01200000", "--tty", "/dev/null"},
  });
  auto snap = d::inspect_usb(tree.roots());
  ASSERT_TRUE(snap) << snap.error().display();
  std::vector<uint32_t> locs;
  for (const auto& dev : snap->devices) {
    locs.push_back(dev.location);
    // These entries describe whole devices, so they carry no interface number.
    EXPECT_FALSE(dev.interface);
  }
  // The root hub, the hub, the adapter; the adapter without a vendor id is left out.
  EXPECT_EQ(locs, (std::vector<uint32_t>{0x01000000, 0x01100000, 0x01120000}));
  std::vector<std::pair<uint32_t, uint32_t>> ports;  // (port, owner location)
  for (const auto& p : snap->ports) {
    // The owner is dereferenced on the next line, so a port without one must end the test here.
    ASSERT_TRUE(p.owner);
    ports.emplace_back(p.location, p.owner->location);
    // These two values must be absent, not reported as zero.
    EXPECT_FALSE(p.port_status);
    EXPECT_FALSE(p.eof2_violations);
  }
  // A port's location is its hub's with the port number in the next hex digit: ports 1 and 2 of
  // the hub at 0x01100000 are 0x01110000 and 0x01120000. Port 0x01200000 is listed although the
  // adapter in it was left out of the devices.
  EXPECT_EQ(ports, (std::vector<std::pair<uint32_t, uint32_t>>{{0x01100000, 0x01000000},
                                                                 {0x01110000, 0x01100000},
                                                                 {0x01120000, 0x01100000},
                                                                 {0x01200000, 0x01000000},
                                                                 {0x01300000, 0x01000000},
                                                                 {0x01400000, 0x01000000}}));
}

TEST(UsbSnapshot, NoUsbBusIsAnEmptySuccess) {
  zarv_serial_test::TempDir dir;
  auto snap = d::inspect_usb(d::Roots{dir.path(), dir.path()});
  // An empty directory is enough for success here, whereas enumerate() fails when class/tty is
  // missing.
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_TRUE(snap->devices.empty());
  EXPECT_TRUE(snap->ports.empty());
}
