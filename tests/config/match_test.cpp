// Device matches: selecting discovered nodes, building a match from a node, the text and
// TOML forms, new port tables, and TOML strings that read back as written (checked with our
// own reader and with Python's tomllib).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/match.h"
#include "serial/discovery.h"
#include "test_paths.h"

using zarv_daemon::config::Config;
using zarv_daemon::config::Match;
using zarv_daemon::config::port_block;
using zarv_daemon::config::toml_string;
namespace disc = zarv_serial::discovery;

// Matches are written with designated initializers naming only the fields that are set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The device path is the name with /dev/ in front. An interface left out stays unset, which is not
// the same as interface 0.
disc::SerialNode usb_node(std::string name, uint16_t vid, uint16_t pid, std::optional<std::string> serial,
                          uint32_t location, std::optional<uint8_t> interface = std::nullopt) {
  disc::SerialNode n;
  n.name = name;
  n.callout = "/dev/" + name;
  disc::UsbIdentity id;
  id.vid = vid;
  id.pid = pid;
  id.serial = std::move(serial);
  id.location = location;
  id.interface = interface;
  n.transport = disc::Usb{id};
  return n;
}

// A node with no USB identity, built in unless another transport is given. Only a path can select
// it.
disc::SerialNode plain_node(std::string name, disc::Transport t = disc::Builtin{}) {
  disc::SerialNode n;
  n.name = name;
  n.callout = "/dev/" + name;
  n.transport = t;
  return n;
}

// Every field that is set must agree with the node, and a match with no field set selects nothing
// rather than everything.
TEST(MatchSelects, Nodes) {
  auto ftdi = usb_node("ttyUSB0", 0x0403, 0x6001, "A1", 0x14100000);
  auto ftdi2 = usb_node("ttyUSB1", 0x0403, 0x6001, "B2", 0x14200000);
  auto noserial = usb_node("ttyUSB2", 0x0403, 0x6001, std::nullopt, 0x14300000, 0);
  auto composite = usb_node("ttyACM0", 0x0403, 0x6010, std::nullopt, 0x14400000, 2);
  auto bt = plain_node("usbserial-1410", disc::Bluetooth{});
  auto builtin = plain_node("ttyS0");
  // Has the same name as the Bluetooth node, so a case with a path and a vid can be decided only
  // by the USB identity.
  auto usb_named = usb_node("usbserial-1410", 0x1a86, 0x7523, std::nullopt, 0x14500000);

  struct Case {
    const char* name;
    Match m;
    // Refers to the nodes above, which have to outlive the table.
    const disc::SerialNode& node;
    bool want;
  };
  // A path is compared without its /dev/ and cu. prefixes: "/dev/cu.usbserial-1410" selects the
  // node named "usbserial-1410". Serial is compared exactly, case included. Zero is a value like
  // any other, so location 0 still asks for a USB node and interface 0 needs a node that reports
  // one.
  const Case cases[] = {
      {"empty selects nothing", Match{}, ftdi, false},
      {"empty selects no builtin", Match{}, builtin, false},
      {"vid and pid", Match{.vid = 0x0403, .pid = 0x6001}, ftdi, true},
      {"vid and pid, second adapter", Match{.vid = 0x0403, .pid = 0x6001}, ftdi2, true},
      {"other pid", Match{.vid = 0x0403, .pid = 0x6010}, ftdi, false},
      {"serial tells adapters apart", Match{.serial = "A1", .vid = 0x0403, .pid = 0x6001}, ftdi2, false},
      {"serial is case-sensitive", Match{.serial = "a1"}, ftdi, false},
      {"serial on a node without one", Match{.serial = "A1", .vid = 0x0403, .pid = 0x6001}, noserial, false},
      {"location", Match{.location = 0x14300000}, noserial, true},
      {"other location", Match{.location = 0x14300001}, noserial, false},
      {"interface 0 without one reported", Match{.interface = 0}, ftdi, false},
      {"interface 0 reported", Match{.interface = 0}, noserial, true},
      {"interface 2", Match{.vid = 0x0403, .interface = 2}, composite, true},
      {"interface differs", Match{.interface = 1}, composite, false},
      {"path of a bluetooth node", Match{.path = "cu.usbserial-1410"}, bt, true},
      {"path of a usb node", Match{.path = "/dev/cu.usbserial-1410"}, usb_named, true},
      {"path plus vid on bluetooth", Match{.vid = 0x1a86, .path = "cu.usbserial-1410"}, bt, false},
      {"path plus vid on usb", Match{.vid = 0x1a86, .path = "usbserial-1410"}, usb_named, true},
      {"path with a wrong name", Match{.path = "ttyS1"}, builtin, false},
      {"path /dev form", Match{.path = "/dev/ttyS0"}, builtin, true},
      {"usb field on a builtin", Match{.location = 0}, builtin, false},
      {"serial on a builtin", Match{.serial = "ttyS0"}, builtin, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.matches(c.node), c.want) << c.name;
}

// The match takes as few fields as identify the device: vid and pid with the serial if there is
// one, otherwise with the location. An interface is kept only when it is not 0.
TEST(MatchFromNode, IdentifiesTheDevice) {
  // Both the location and interface 0 are left out, since the serial is known; the match still
  // holds when the adapter moves to another socket.
  EXPECT_EQ(Match::from_node(usb_node("ttyUSB0", 0x0403, 0x6001, "A1", 0x14100000, 0)),
            (Match{.serial = "A1", .vid = 0x0403, .pid = 0x6001}));
  EXPECT_EQ(Match::from_node(usb_node("ttyUSB0", 0x0403, 0x6001, std::nullopt, 0x14100000)),
            (Match{.vid = 0x0403, .pid = 0x6001, .location = 0x14100000}));
  EXPECT_EQ(Match::from_node(usb_node("ttyACM0", 0x0403, 0x6010, std::nullopt, 0x14400000, 2)),
            (Match{.vid = 0x0403, .pid = 0x6010, .location = 0x14400000, .interface = 2}));
  // A serial names the device, not one of its ports, so interface 3 is kept beside it.
  EXPECT_EQ(Match::from_node(usb_node("ttyACM0", 0x0403, 0x6010, "S", 0, 3)),
            (Match{.serial = "S", .vid = 0x0403, .pid = 0x6010, .interface = 3}));
  // Without a USB identity the name is all there is, stored without /dev/.
  EXPECT_EQ(Match::from_node(plain_node("ttyS0")), (Match{.path = "ttyS0"}));
  EXPECT_EQ(Match::from_node(plain_node("rfcomm0", disc::Bluetooth{})), (Match{.path = "rfcomm0"}));

  // Every node selects itself through the match built from it.
  for (const auto& node : {usb_node("a", 1, 2, "S", 3, 4), usb_node("b", 1, 2, std::nullopt, 3), plain_node("c")}) {
    // A match that came out empty would fail here too, as it selects nothing.
    EXPECT_TRUE(Match::from_node(node).matches(node)) << node.name;
  }
}

// The text leaves out what it cannot show well: vid or pid alone gives nothing, and both together
// give upper-case hex, after a chip or maker name if one is known. The TOML keeps every set field,
// in lower-case hex with 0x, and puts vid and pid before the serial.
TEST(MatchForms, TextAndToml) {
  struct Case {
    Match m;
    std::string text;
    std::string toml;
  };
  // Hex is padded to the field's width: pid 0x43 becomes 0x0043 and location 0x1420 becomes
  // 0x00001420. An interface is decimal, and 0 is written because it is set. A path appears as
  // given, prefix included.
  const Case cases[] = {
      {Match{}, "", "{  }"},
      {Match{.serial = "A1", .vid = 0x0403, .pid = 0x6001}, "FT232R 0403:6001 \u00b7 serial A1",
       "{ vid = 0x0403, pid = 0x6001, serial = \"A1\" }"},
      {Match{.vid = 0x1234, .pid = 0xabcd}, "1234:ABCD", "{ vid = 0x1234, pid = 0xabcd }"},
      {Match{.vid = 0x2341, .pid = 0x0043}, "Arduino 2341:0043", "{ vid = 0x2341, pid = 0x0043 }"},
      {Match{.vid = 0x0403}, "", "{ vid = 0x0403 }"},
      {Match{.pid = 0x6001, .interface = 0}, "if 0", "{ pid = 0x6001, interface = 0 }"},
      {Match{.location = 0x1420}, "loc 0x00001420", "{ location = 0x00001420 }"},
      {Match{.serial = "x", .vid = 0x10c4, .pid = 0xea60, .location = 0x14100000, .interface = 2, .path = "ttyUSB0"},
       "CP210x 10C4:EA60 \u00b7 serial x \u00b7 loc 0x14100000 \u00b7 if 2 \u00b7 ttyUSB0",
       "{ vid = 0x10c4, pid = 0xea60, serial = \"x\", location = 0x14100000, interface = 2, path = \"ttyUSB0\" }"},
      {Match{.path = "/dev/cu.usbserial-1410"}, "/dev/cu.usbserial-1410", "{ path = \"/dev/cu.usbserial-1410\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.text(), c.text);
    EXPECT_EQ(c.m.to_toml_inline(), c.toml);
  }
}

// The block starts with an empty line and ends with a line feed, so it can be appended to a file
// that already has other tables.
TEST(PortBlock, Text) {
  EXPECT_EQ(port_block("lab", Match{.serial = "A1", .vid = 0x0403, .pid = 0x6001}, 115200, true),
            "\n[ports.\"lab\"]\nmatch = { vid = 0x0403, pid = 0x6001, serial = \"A1\" }\nbaud = 115200\n"
            "autostart = true\n");
  // The quotes around the name are needed: a bare x.y would be a table y inside a table x.
  EXPECT_EQ(port_block("x.y", Match{.path = "ttyS0"}, 9600, false),
            "\n[ports.\"x.y\"]\nmatch = { path = \"ttyS0\" }\nbaud = 9600\nautostart = false\n");
}

// Runs Python's tomllib over a text; the JSON it prints.
boost::json::value python_read(const std::string& text) {
  // A writable array, because mkstemp puts the real name in place of the six X characters; the
  // later uses of tmpl depend on that.
  char tmpl[] = "/tmp/zarv-cfg-XXXXXX";
  int fd = mkstemp(tmpl);
  // The null returned here fails the caller's is_object check.
  if (fd < 0) return nullptr;
  {
    // The inner scope closes the stream, so the whole text is written before Python opens the
    // file.
    std::ofstream out(tmpl, std::ios::binary);
    out << text;
  }
  close(fd);
  std::string cmd = std::string("'" ZARV_PYTHON "' ") + ZARV_SOURCE_DIR + "/tests/config/toml_read.py < " + tmpl;
  std::string json;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) json.append(buf, n);
    // The exit status is not looked at: a script that fails without printing JSON is caught by the
    // parse below. The call also waits for the script to end, so the file can be removed next.
    pclose(p);
  }
  unlink(tmpl);
  // With an error code the parser does not throw, so the failure can be reported along with the
  // text that caused it.
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec) ADD_FAILURE() << "tomllib did not read: " << text;
  return ec ? boost::json::value(nullptr) : v;
}

TEST(TomlForms, StringsReadBackByUsAndByTomllib) {
  // Each text stresses the quoting in its own way, with quotes, a final backslash, controls or
  // non-ASCII letters. The explicit length 10 keeps what follows the NUL, down to the byte 7f.
  const std::string texts[] = {
      "plain",
      "",
      "with \"double\" quotes",
      "back\\slash",
      "it's \"both\"",
      "line\nbreak",
      "tab\there",
      "cr\rlf\n",
      std::string("nul\0and\x01\x1f\x7f", 10),
      "caf\u00e9 \u2603 \U0001F600",
      "'single'",
      "trailing\\",
  };
  std::string python_doc;
  for (size_t i = 0; i < std::size(texts); ++i) {
    const auto& s = texts[i];
    // Ours: as a description and as a match path.
    std::string doc = "[ports.lab]\nmatch = { path = " + toml_string(s) + " }\ndescription = " + toml_string(s) + "\n";
    auto c = Config::parse(doc);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->ports.at("lab").description, s);
    // Comparing the optional with a string also requires it to be set, so the empty text must come
    // back as an empty path and not as no path.
    EXPECT_EQ(c->ports.at("lab").match.path, s);
    // All strings go into one document under k0, k1 and so on, so Python runs once for the whole
    // list.
    python_doc += "k" + std::to_string(i) + " = " + toml_string(s) + "\n";
  }
  // tomllib's.
  auto v = python_read(python_doc);
  // Has to stop the test, because as_object throws on the null that a failed read returns.
  ASSERT_TRUE(v.is_object());
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(std::string(v.as_object().at("k" + std::to_string(i)).as_string()), texts[i]) << toml_string(texts[i]);
  }
  // A plain text is a basic string, unchanged inside.
  EXPECT_EQ(toml_string("lab-1.x_y"), "\"lab-1.x_y\"");
  // Bytes that are not UTF-8 cannot be held by a TOML file: they are replaced.
  EXPECT_EQ(toml_string("a\xff"), "\"a\xef\xbf\xbd\"");
}

TEST(TomlForms, PortBlocksReadBackByUsAndByTomllib) {
  // The third match sets every field, with the largest vid, location and interface, a pid of 0,
  // and quotes and a backslash in its strings. The first is empty: its block is valid TOML, but
  // the configuration refuses it.
  const Match matches[] = {
      Match{},
      Match{.serial = "A1", .vid = 0x0403, .pid = 0x6001},
      Match{.serial = "we\"ird\\", .vid = 0xffff, .pid = 0, .location = 0xffffffff, .interface = 255, .path = "it's"},
      Match{.location = 0x00001420},
  };
  struct Block {
    std::string name;
    // Points into the matches array, which outlives the blocks.
    const Match* match;
    bool autostart;
  };
  std::vector<Block> blocks;
  std::string all = "[defaults]\nbaud = 9600\n";
  for (const auto& m : matches) {
    for (bool autostart : {true, false}) {
      // The count of blocks so far makes each name unique, port.with.dots-0 to port.with.dots-7,
      // as TOML does not allow a table to be defined twice. The dots test that the name is quoted.
      Block b{"port.with.dots-" + std::to_string(blocks.size()), &m, autostart};
      std::string block = port_block(b.name, m, 57600, autostart);
      all += block;
      blocks.push_back(b);

      // Each block is parsed alone, since one with an empty match would make the configuration
      // refuse all the others with it. tomllib knows no such rule and gets them together.
      auto c = Config::parse("[defaults]\nbaud = 9600\n" + block);
      if (m.empty()) {
        EXPECT_EQ(c.error(), "port `" + b.name + "`: `match` must name at least one field");
        continue;
      }
      ASSERT_TRUE(c) << c.error();
      // Dots that split the name into nested tables would show up here or in the lookup by full
      // name.
      ASSERT_EQ(c->ports.size(), 1u);
      const auto& p = c->ports.at(b.name);
      EXPECT_EQ(p.match, m);
      // Differs from the default of 9600, so a baud that was lost on the way would be noticed.
      EXPECT_EQ(p.baud, 57600u);
      EXPECT_EQ(p.autostart, autostart);
    }
  }

  auto v = python_read(all);
  ASSERT_TRUE(v.is_object());
  for (const auto& b : blocks) {
    const Match& m = *b.match;
    const auto& port = v.at("ports").as_object().at(b.name).as_object();
    EXPECT_EQ(port.at("baud").as_int64(), 57600);
    EXPECT_EQ(port.at("autostart").as_bool(), b.autostart);
    const auto& pm = port.at("match").as_object();
    // The number of keys must equal the number of fields set, which rules out extra ones; the
    // checks below then compare the values. For the empty match both sides are 0.
    EXPECT_EQ(pm.size(), size_t(m.serial.has_value() + m.vid.has_value() + m.pid.has_value() + m.location.has_value() +
                                 m.interface.has_value() + m.path.has_value()));
    if (m.serial) {
      EXPECT_EQ(std::string(pm.at("serial").as_string()), *m.serial);
    }
    if (m.vid) {
      EXPECT_EQ(pm.at("vid").as_int64(), *m.vid);
    }
    // Tests whether the field is set, not its value, so the pid of 0 is compared as well.
    if (m.pid) {
      EXPECT_EQ(pm.at("pid").as_int64(), *m.pid);
    }
    if (m.location) {
      // The largest location, 0xffffffff, must read as 4294967295 and not as a negative number.
      EXPECT_EQ(pm.at("location").as_int64(), *m.location);
    }
    if (m.interface) {
      EXPECT_EQ(pm.at("interface").as_int64(), *m.interface);
    }
    if (m.path) {
      EXPECT_EQ(std::string(pm.at("path").as_string()), *m.path);
    }
  }
}

}  // namespace
