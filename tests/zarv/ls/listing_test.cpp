/*
 * Checks the complete output of the listing, as text and as JSON, from hand-built sets of nodes,
 * holders and ports. The helpers fill in one item each, and bench combines them into a scene in
 * which most kinds of row and note appear at once. The listing joins the three sets by device
 * path: a port belongs to the node it names, a holder to the node it has open, and whatever finds
 * no node goes to the absent ports or the orphans. Expected texts are compared whole, so a change
 * in spacing, order or wording shows up here.
 */
#include <gtest/gtest.h>

#include "zarv/ls/listing.h"

namespace zls = zarv::ls;
using zarv_serial::discovery::Bluetooth;
using zarv_serial::discovery::Builtin;
using zarv_serial::discovery::Driver;
using zarv_serial::discovery::SerialNode;
using zarv_serial::discovery::Usb;

namespace {

// Without a serial the identity cell falls back to the location, 0x01200000, which the JSON writes
// in decimal as 18874368. The registry id is the same for the nodes made here, so it cannot tell
// them apart.
SerialNode usb(std::string name, uint16_t vid, uint16_t pid, std::optional<std::string> serial, std::string driver,
               bool vendor = false) {
  SerialNode n;
  n.registry_id = 7;
  n.name = name;
  n.callout = "/dev/" + name;
  n.driver = Driver{driver, driver, vendor};
  Usb u;
  u.identity.vid = vid;
  u.identity.pid = pid;
  u.identity.serial = std::move(serial);
  u.identity.location = 0x01200000;
  n.transport = u;
  return n;
}

SerialNode system_port(std::string name, bool bluetooth) {
  SerialNode n;
  n.name = name;
  n.callout = "/dev/" + name;
  // The Bluetooth node gets no driver, which lets the --all case show a dash in that column beside
  // a named driver.
  if (bluetooth) {
    n.transport = Bluetooth{};
  } else {
    n.transport = Builtin{};
    n.driver = Driver{"serial8250", std::nullopt, false};
  }
  return n;
}

// The default parent 300 keeps a holder from being labelled detached; pass 1 for that. The path
// must equal a node's callout for the holder to appear in that node's row.
zls::Holder holder(std::string name, int32_t pid, std::string path, int32_t ppid = 300,
                  std::optional<std::string> command = std::nullopt) {
  zls::Holder h;
  h.name = std::move(name);
  h.pid = pid;
  h.ppid = ppid;
  h.path = std::move(path);
  h.command = std::move(command);
  h.uid = 1000;
  h.fds = {3};
  return h;
}

zarv_proto::PortInfo port(std::string name, std::optional<std::string> node, zarv_proto::PortState state,
                          uint32_t clients = 0) {
  zarv_proto::PortInfo p;
  p.name = std::move(name);
  p.configured = true;
  p.node = std::move(node);
  p.state = std::move(state);
  p.clients = clients;
  // This reads p.name because the argument was moved from above and no longer has a known value.
  p.identity = "serial " + p.name;
  return p;
}

// Two adapters (one held by a detached screen, one by the daemon), a built-in UART, a
// configured port whose device is away, and a process still holding an unplugged adapter.
zls::Found bench() {
  zls::Found f;
  f.nodes = {usb("ttyACM0", 0x1a86, 0x55d3, std::nullopt, "ch343", true),
             usb("ttyUSB0", 0x0403, 0x6001, "A5069RR4", "ftdi_sio"), system_port("ttyS1", false)};
  // The second holder has the daemon's pid, the third names a device that is not among the nodes,
  // and the fourth sits on a built-in port that is hidden by default. Changing a path or pid here
  // moves the holder to another part of the listing.
  f.holders = {holder("screen", 41, "/dev/ttyACM0", 1), holder("zarv", 9, "/dev/ttyUSB0"),
               holder("picocom", 77, "/dev/ttyUSB3"), holder("getty", 5, "/dev/ttyS1")};
  f.ports = std::vector<zarv_proto::PortInfo>{port("board", "/dev/ttyUSB0", zarv_proto::PortState::Open{}, 1),
                                              port("spare", std::nullopt, zarv_proto::PortState::Absent{})};
  f.daemon_pid = 9;
  return f;
}

}  // namespace

TEST(LsListing, TableWithAbsentPortsOrphansAndHiddenSystemPorts) {
  // The daemon holds ttyUSB0, but the cell shows a dash, as it is not counted among other
  // programs. The port without a node follows the nodes, then come the orphan, the hidden count
  // and the hint, which the screen on ttyACM0 calls for.
  EXPECT_EQ(zls::listing_text(bench(), false, false),
            "PORT   NODE     DEVICE            IDENTITY                    DRIVER          STATE              HELD BY\n"
            "\u2014      ttyACM0  CH343 1A86:55D3   loc 0x01200000 \u00b7 no serial  ch343 (vendor)  \u2014                  screen[41] detached\n"
            "board  ttyUSB0  FT232R 0403:6001  serial A5069RR4             ftdi_sio        open \u00b7 1 attached  \u2014\n"
            "spare  \u2014        \u2014                 serial spare                \u2014               absent             \u2014\n"
            "! ttyUSB3 is gone but still held by picocom[77]\n"
            "(1 system port hidden \u2014 `zarv ls --all`)\n"
            "Ports held by other programs can be freed with `zarv unstick`.\n");
}

TEST(LsListing, FooterLines) {
  struct Case {
    const char* what;
    zls::Found found;
    // With skipped set, the note about root takes the place of the one saying that the daemon is
    // not running.
    bool all, skipped;
    std::string text;
  };
  // An empty value has no port list at all, which the text reports as no running daemon; an empty
  // port list would be a different input.
  zls::Found nothing;
  zls::Found two_system;
  two_system.nodes = {system_port("rfcomm0", true), system_port("ttyS1", false)};
  zls::Found one_system;
  one_system.nodes = {system_port("ttyS1", false)};
  // No daemon pid is set here, so the holder is recognised by its command line. Its cell must
  // therefore stay a dash, and the hint about freeing ports must not appear.
  zls::Found daemon_by_command = two_system;
  daemon_by_command.nodes.push_back(usb("ttyUSB0", 0x0403, 0x6001, "A1", "ftdi_sio"));
  daemon_by_command.holders = {holder("zarv", 9, "/dev/ttyUSB0", 1, "/usr/bin/zarv daemon run --log-file x")};
  // The built-in port is hidden without --all, so its holder must neither show in a row nor bring
  // up the hint.
  zls::Found hidden_holder = one_system;
  hidden_holder.holders = {holder("getty", 5, "/dev/ttyS1")};
  const std::string usb_row =
      "PORT  NODE     DEVICE            IDENTITY   DRIVER    STATE  HELD BY\n"
      "\u2014     ttyUSB0  FT232R 0403:6001  serial A1  ftdi_sio  \u2014      \u2014\n";
  const Case cases[] = {
      {"nothing, no daemon", nothing, false, false,
       "No USB serial devices.\n(daemon not running \u2014 `zarv attach PORT` starts it)\n"},
      {"nothing, root met a daemon it could not talk to", nothing, false, true,
       "No USB serial devices.\n(running as root \u2014 daemon port details are skipped)\n"},
      {"two system ports", two_system, false, false,
       "No USB serial devices.\n(2 system ports hidden \u2014 `zarv ls --all`)\n"
       "(daemon not running \u2014 `zarv attach PORT` starts it)\n"},
      {"one system port", one_system, false, false,
       "No USB serial devices.\n(1 system port hidden \u2014 `zarv ls --all`)\n"
       "(daemon not running \u2014 `zarv attach PORT` starts it)\n"},
      {"--all shows them", two_system, true, false,
       "PORT  NODE     DEVICE     IDENTITY  DRIVER      STATE  HELD BY\n"
       "\u2014     rfcomm0  Bluetooth  \u2014         \u2014           \u2014      \u2014\n"
       "\u2014     ttyS1    built-in   \u2014         serial8250  \u2014      \u2014\n"
       "(daemon not running \u2014 `zarv attach PORT` starts it)\n"},
      {"the daemon known by its command line", daemon_by_command, false, false,
       usb_row + "(2 system ports hidden \u2014 `zarv ls --all`)\n(daemon not running \u2014 `zarv attach PORT` starts it)\n"},
      {"a hidden port's holder is no reason for the hint", hidden_holder, false, false,
       "No USB serial devices.\n(1 system port hidden \u2014 `zarv ls --all`)\n"
       "(daemon not running \u2014 `zarv attach PORT` starts it)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(zls::listing_text(c.found, c.all, c.skipped), c.text) << c.what;
}

TEST(LsListing, JsonKeepsNodeKeysFlatThenPortAndHolders) {
  zls::Found f = bench();
  // Drops the built-in node, and the next line drops its holder with it; left in, that holder
  // would have no node and would be listed as orphaned.
  f.nodes.resize(2);
  f.holders.resize(3);
  f.ports->at(0).baud = 115200;
  // Leaves out the spare port, so absent_ports comes out empty.
  f.ports->resize(1);
  // Numbers are decimal here, so vendor 0x1a86 reads 6790, while missing values are written as
  // null rather than left out. The daemon is absent from the holders of ttyUSB0, as in the table.
  EXPECT_EQ(zls::listing_json(f, false), R"({
  "nodes": [
    {
      "registry_id": 7,
      "name": "ttyACM0",
      "callout": "/dev/ttyACM0",
      "dialin": null,
      "driver": {
        "name": "ch343",
        "bundle_id": "ch343"
      },
      "transport": {
        "kind": "usb",
        "vid": 6790,
        "pid": 21971,
        "serial": null,
        "location": 18874368,
        "interface": null,
        "product": null,
        "manufacturer": null,
        "session_id": null
      },
      "port": null,
      "holders": [
        {
          "pid": 41,
          "ppid": 1,
          "uid": 1000,
          "name": "screen",
          "command": null,
          "path": "/dev/ttyACM0",
          "fds": [
            3
          ],
          "started": null
        }
      ]
    },
    {
      "registry_id": 7,
      "name": "ttyUSB0",
      "callout": "/dev/ttyUSB0",
      "dialin": null,
      "driver": {
        "name": "ftdi_sio",
        "bundle_id": "ftdi_sio"
      },
      "transport": {
        "kind": "usb",
        "vid": 1027,
        "pid": 24577,
        "serial": "A5069RR4",
        "location": 18874368,
        "interface": null,
        "product": null,
        "manufacturer": null,
        "session_id": null
      },
      "port": {
        "name": "board",
        "configured": true,
        "state": {
          "state": "open"
        },
        "node": "/dev/ttyUSB0",
        "identity": "serial board",
        "baud": 115200,
        "clients": 1,
        "head": 0,
        "context": "unknown",
        "mode": {
          "kind": "shared"
        },
        "frozen": false,
        "lent": false
      },
      "holders": []
    }
  ],
  "absent_ports": [],
  "orphaned": [
    {
      "pid": 77,
      "ppid": 300,
      "uid": 1000,
      "name": "picocom",
      "command": null,
      "path": "/dev/ttyUSB3",
      "fds": [
        3
      ],
      "started": null
    }
  ]
}
)");
  zls::Found none;
  // Missing ports still give an empty array, so a reader of the JSON finds the same three keys
  // even when nothing was found.
  EXPECT_EQ(zls::listing_json(none, true), "{\n  \"nodes\": [],\n  \"absent_ports\": [],\n  \"orphaned\": []\n}\n");
}
