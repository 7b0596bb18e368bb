/*
 * Pins the exact text of the doctor's checks, mostly by running one against made-up data and
 * comparing what it printed. Ports from the configuration are matched with serial nodes, and with
 * a snapshot of the USB devices when a node is missing; other checks cover adapters, programs
 * holding a port, Claude Code, remote access, sandbox settings and recordings. Checks print
 * through a `Report`, which marks lines with ✓, ! or · and counts the warnings. The storage tests
 * work on real files in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zarv/doctor/checks.h"
#include "support/temp_dir.h"

namespace zd = zarv::doctor;
using zarv_daemon::config::Match;
using zarv_daemon::config::PortConfig;
using ConfigPorts = zarv_daemon::config::Ports;  // plain `Ports` clashes with another test file of its unity batch
using zarv_serial::discovery::Driver;
using zarv_serial::discovery::SerialNode;
using zarv_serial::discovery::Usb;
using zarv_serial::discovery::UsbIdentity;
using zarv_serial::discovery::UsbPort;
using zarv_serial::discovery::UsbSnapshot;

namespace {

// Sets the four fields that the matches in these tests look at and leaves the rest of the identity
// at its defaults.
UsbIdentity device(uint16_t vid, uint16_t pid, std::optional<std::string> serial, uint32_t location) {
  UsbIdentity d;
  d.vid = vid;
  d.pid = pid;
  d.serial = std::move(serial);
  d.location = location;
  return d;
}

// A node without a driver is the default, as just the adapter notes need one.
SerialNode node(std::string name, UsbIdentity id, std::optional<Driver> driver = std::nullopt) {
  SerialNode n;
  n.name = name;
  n.callout = "/dev/" + name;
  n.driver = std::move(driver);
  n.transport = Usb{std::move(id)};
  return n;
}

// Collects what a report prints. The callback holds `this`, so a copied or moved object would go
// on writing into the first one's `out`; the tests build each in place and use a new one per
// check, which also starts the warning count at zero.
struct Printed {
  std::string out;
  zd::Report report{false, [this](std::string_view s) { out += s; }};
};

}  // namespace

// The diagnosis goes from the most to the least telling finding: a matching device that is
// present, another device at the wanted location, an empty USB port there, and then nothing at
// all. A match without USB details gets no diagnosis.
TEST(DoctorChecks, MissingUsbDevice) {
  UsbSnapshot snap;
  snap.devices = {device(0x0403, 0x6001, "A1", 0x01100000), device(0x05e3, 0x0610, std::nullopt, 0x01200000),
                  device(0x10c4, 0xea60, std::nullopt, 0x01300000)};
  UsbIdentity hub = device(0x05e3, 0x0610, std::nullopt, 0x01200000);
  // No device in the list sits at these three locations, so a match on one of them finds the port
  // alone. They differ in what is known: a hub without an EOF2 count, a hub with 3 violations, and
  // a count of 0 without a hub.
  snap.ports = {UsbPort{0x01240000, std::nullopt, std::nullopt, hub}, UsbPort{0x01250000, std::nullopt, 3, hub},
                UsbPort{0x01260000, std::nullopt, 0, std::nullopt}};
  // Expected where the device is not enumerated and no other device occupies its location.
  const std::string gone_fix =
      "if still plugged in, inspect the kernel log (`journalctl -k`) for babble/reset/enumeration failures. Zarv "
      "already rescans every 2 s; reopening the serial port cannot restore a missing USB device. Check the "
      "cable/socket or replug the adapter.";
  struct Case {
    const char* what;
    Match m;
    std::optional<std::pair<std::string, std::string>> result;
  };
  // A path or an interface number picks a serial node and does not say which USB device to look
  // for, so the result is empty.
  Match path_only;
  path_only.path = "ttyUSB0";
  Match iface_only;
  iface_only.interface = 1;
  Match by_serial;
  by_serial.serial = "A1";
  // The vendor agrees with the adapter A1 but the serial does not; the given fields must agree
  // together, so this device does not count as present.
  Match other_serial;
  other_serial.serial = "B2";
  other_serial.vid = 0x0403;
  Match serial_named_device_without;
  serial_named_device_without.vid = 0x10c4;
  serial_named_device_without.serial = "X";
  Match two_by_vid;
  two_by_vid.vid = 0x05e3;
  // 0x01300000 is held by 10C4:EA60 while the match asks for vendor 0403. The text names the
  // device found there, and the advice turns to the configuration instead of the cable.
  Match taken_location;
  taken_location.location = 0x01300000;
  taken_location.vid = 0x0403;
  Match hub_port;
  hub_port.location = 0x01240000;
  Match hub_port_eof2;
  hub_port_eof2.location = 0x01250000;
  // A count of 0 prints the same as no count, and without a known hub the text stops after the
  // port.
  Match root_port_eof2_zero;
  root_port_eof2_zero.location = 0x01260000;
  Match nowhere;
  nowhere.location = 0x01700000;
  const Case cases[] = {
      {"path alone is not diagnosed", path_only, std::nullopt},
      {"interface alone is not diagnosed", iface_only, std::nullopt},
      {"present without a node", by_serial,
       std::pair{"p: 1 matching USB device(s) present, but no serial node matches (" + by_serial.text() + ")",
                 std::string("check the serial driver and match.path/interface settings; the USB device itself is "
                             "still enumerated")}},
      {"counted", two_by_vid,
       std::pair{"p: 1 matching USB device(s) present, but no serial node matches (" + two_by_vid.text() + ")",
                 std::string("check the serial driver and match.path/interface settings; the USB device itself is "
                             "still enumerated")}},
      {"another serial", other_serial,
       std::pair{"p: no matching USB device is enumerated (" + other_serial.text() + ")", gone_fix}},
      {"a device without a serial never agrees with one", serial_named_device_without,
       std::pair{"p: no matching USB device is enumerated (" + serial_named_device_without.text() + ")", gone_fix}},
      {"another adapter at the location", taken_location,
       std::pair{"p: no matching USB device is enumerated (" + taken_location.text() +
                     "); that location has 10C4:EA60 instead",
                 std::string("check the configured USB identity and socket")}},
      {"the hub's port is there", hub_port,
       std::pair{"p: no matching USB device is enumerated (" + hub_port.text() +
                     "); the upstream USB port still exists on hub 05E3:0610 at 0x01200000",
                 gone_fix}},
      {"with EOF2 violations", hub_port_eof2,
       std::pair{"p: no matching USB device is enumerated (" + hub_port_eof2.text() +
                     "); the upstream USB port still exists on hub 05E3:0610 at 0x01200000; 3 historical EOF2 "
                     "violations (not proof of a current fault)",
                 gone_fix}},
      {"no hub known, no violations", root_port_eof2_zero,
       std::pair{"p: no matching USB device is enumerated (" + root_port_eof2_zero.text() +
                     "); the upstream USB port still exists",
                 gone_fix}},
      {"nothing at the location", nowhere,
       std::pair{"p: no matching USB device is enumerated (" + nowhere.text() + ")", gone_fix}},
  };
  // The match's own `text()` is put into the expected strings, so this pins the wording around it
  // and not how a match is described.
  for (const Case& c : cases) EXPECT_EQ(zd::missing_usb("p", c.m, snap), c.result) << c.what;
}

// Both nodes are 0403:6001 adapters and differ in serial and location. A serial therefore picks
// one of them, while the vendor alone fits both and is reported as ambiguous.
TEST(DoctorChecks, ConfiguredPortsAgainstTheNodes) {
  std::vector<SerialNode> nodes{node("ttyUSB0", device(0x0403, 0x6001, "A1", 0x01100000)),
                                node("ttyUSB1", device(0x0403, 0x6001, "A2", 0x01200000))};
  ConfigPorts ports;
  ports["a-one"].match.serial = "A1";
  ports["b-ftdi"].match.vid = 0x0403;
  ports["c-gone"].match.serial = "ZZ";
  ports["d-path"].match.path = "ttyUSB9";
  ports["e-recover"].match.serial = "A2";
  // Recovery adds an information line before the port's usual result and does not replace it.
  ports["e-recover"].usb_recovery = zarv_serial::recovery::UsbRecovery{0x01100000, 0x02100000, 4};
  // Two of these ports have no node, so a snapshot is worth taking.
  EXPECT_TRUE(zd::needs_snapshot(ports, nodes));
  ConfigPorts found_all;
  found_all["a"] = ports["a-one"];
  // With its one node found there is nothing to explain, and the same holds when no ports are
  // configured.
  EXPECT_FALSE(zd::needs_snapshot(found_all, nodes));
  EXPECT_FALSE(zd::needs_snapshot({}, nodes));

  const std::string no_node_fix =
      "check the connection and match settings; adapters without a serial number must use the configured USB socket. "
      "If it is plugged in, inspect the kernel log (`journalctl -k`).";
  {
    Printed p;
    // Without a snapshot a missing port gets the general advice, whatever its match contains.
    zd::port_checks(p.report, ports, nodes, std::nullopt);
    EXPECT_EQ(p.out, "  \u2713 a-one: ttyUSB0 (FT232R 0403:6001)\n"
                     "  ! b-ftdi: 2 devices match \u2014 ambiguous\n"
                     "    \u2192 make `match` more specific (serial number or location)\n"
                     "  ! c-gone: no serial node matches (serial ZZ)\n"
                     "    \u2192 " + no_node_fix + "\n"
                     "  ! d-path: no serial node matches (" + ports["d-path"].match.text() + ")\n"
                     "    \u2192 " + no_node_fix + "\n"
                     "  \u00b7 e-recover: USB recovery configured for hub pair 0x01100000/0x02100000, port 4; one attempt "
                     "per outage, no hub reset\n"
                     "  \u2713 e-recover: ttyUSB1 (FT232R 0403:6001)\n");
    // The three `!` lines count: b-ftdi, c-gone and d-path. Lines marked ✓ or · do not.
    EXPECT_EQ(p.report.warnings(), 3u);
  }
  {
    // With a snapshot the missing device is explained; a path match still is not.
    UsbSnapshot snap;
    // The serial ZZ is now on the USB bus but still has no node, so c-gone gets the diagnosis of
    // `missing_usb`. That gives no result for a path, and d-path falls back to the general text.
    snap.devices = {device(0x0403, 0x6001, "ZZ", 0x01300000)};
    Printed p;
    ConfigPorts two;
    two["c-gone"] = ports["c-gone"];
    two["d-path"] = ports["d-path"];
    zd::port_checks(p.report, two, nodes, snap);
    EXPECT_EQ(p.out, "  ! c-gone: 1 matching USB device(s) present, but no serial node matches (serial ZZ)\n"
                     "    \u2192 check the serial driver and match.path/interface settings; the USB device itself is "
                     "still enumerated\n"
                     "  ! d-path: no serial node matches (" + ports["d-path"].match.text() + ")\n"
                     "    \u2192 " + no_node_fix + "\n");
  }
}

// Notes are information, not warnings, and one adapter can get several: ttyACM0 has two. ttyACM1
// runs on cdc_acm and gets none.
TEST(DoctorChecks, AdapterNotesAndHolders) {
  std::vector<SerialNode> nodes{
      node("ttyACM0", device(0x1a86, 0x55d3, std::nullopt, 0x01100000), Driver{"ch343", "ch343", true}),
      node("ttyACM1", device(0x1a86, 0x7523, std::nullopt, 0x01200000), Driver{"cdc_acm", "cdc_acm", false}),
      node("ttyUSB0", device(0x0403, 0x6001, "A1", 0x01300000)),
      node("ttyUSB1", device(0x067b, 0x2303, std::nullopt, 0x01400000))};
  // A port without USB details set has to pass through the notes without printing anything.
  SerialNode builtin;
  builtin.name = "ttyS1";
  builtin.callout = "/dev/ttyS1";
  nodes.push_back(builtin);
  Printed p;
  zd::adapter_notes(p.report, nodes);
  EXPECT_EQ(p.out, "  \u00b7 ttyACM0: vendor driver ch343\n"
                   "  \u00b7 ttyACM0: CH343 has no driver of its own in the kernel; it runs on the generic CDC driver\n"
                   "  \u00b7 ttyUSB0: FTDI \u2014 about 16 ms receive latency (timestamps are that coarse)\n"
                   "  \u00b7 ttyUSB1: PL2303 \u2014 corrupted bytes have been reported with PL2303; if you see garbage "
                   "at high rates, an FTDI or CP2102N adapter avoids it (and has a serial number)\n");

  zarv_serial::holders::Holder daemon, cat;
  daemon.pid = 10;
  daemon.name = "zarv";
  daemon.path = "/dev/ttyUSB0";
  cat.pid = 11;
  cat.name = "cat";
  cat.path = "/dev/ttyUSB1";
  Printed held;
  // The third argument is the running daemon's process id. The daemon holding a port is normal, so
  // process 10 is left out and just cat is reported.
  zd::holder_checks(held.report, {daemon, cat}, 10u);
  EXPECT_EQ(held.out, "  ! /dev/ttyUSB1 is held by cat[11]\n    \u2192 zarv unstick\n");
  Printed daemon_not_running;
  // The same holder is reported once no daemon is known to run: the process id decides, not the
  // name zarv.
  zd::holder_checks(daemon_not_running.report, {daemon}, std::nullopt);
  EXPECT_EQ(daemon_not_running.out, "  ! /dev/ttyUSB0 is held by zarv[10]\n    \u2192 zarv unstick\n");
  Printed none;
  // Leaving out the daemon empties the list, which has to read as a good result and not as
  // silence.
  zd::holder_checks(none.report, {daemon}, 10u);
  EXPECT_EQ(none.out, "  \u2713 no other program holds a serial port\n");
}

TEST(DoctorChecks, ClaudeCodeFromItsAgentStatus) {
  struct Case {
    std::string state;
    // A note turns `connected` into a warning even when the skill is there, and an `outdated`
    // state without a note prints `needs update` in its place.
    std::optional<std::string> note;
    bool skill;
    std::string out;
    // Stands last with a default so that the rows can leave it out; the closing row alone sets it
    // to false, which changes `not connected` to `not installed`.
    bool installed = true;
  };
  const std::vector<Case> cases{
      {"connected", std::nullopt, true, "  \u2713 Claude Code is connected (MCP server + zarv-console skill)\n"},
      {"connected", std::nullopt, false, "  \u2713 Claude Code has the zarv MCP server\n"},
      {"connected", "turned off in Claude Code (/plugin to turn it on)", true,
       "  ! Claude Code: turned off in Claude Code (/plugin to turn it on)\n"
       "    \u2192 run /plugin in Claude Code to enable zarv\n"},
      {"outdated", "runs /old/zarv", false,
       "  ! Claude Code's zarv setup is outdated (runs /old/zarv)\n    \u2192 zarv agents connect claude-code\n"},
      {"outdated", std::nullopt, true,
       "  ! Claude Code's zarv setup is outdated (needs update)\n    \u2192 zarv agents connect claude-code\n"},
      // In the words of `zarv agents`.
      {"off", std::nullopt, false, "  \u00b7 Claude Code: not connected \u2014 zarv agents connect claude-code\n"},
      {"off", std::nullopt, false, "  \u00b7 Claude Code: not installed\n", false},
  };
  for (const Case& c : cases) {
    zarv::ai_tools::Status s;
    s.state = c.state;
    s.note = c.note;
    s.skill = c.skill;
    s.installed = c.installed;
    Printed p;
    zd::claude_code_check(p.report, s);
    EXPECT_EQ(p.out, c.out) << c.state << " " << c.note.value_or("-");
    // The expected count is read off the expected text: a `!` occurs there just as the mark of a
    // warning, so wording with another `!` would upset this.
    EXPECT_EQ(p.report.warnings(), c.out.find('!') != std::string::npos ? 1u : 0u);
  }
}

TEST(DoctorChecks, Rfc2217BeyondLoopbackHasNoCredentialCheck) {
  struct Case {
    std::optional<std::string> bind;
    std::string out;
  };
  const std::string fix = "    \u2192 set [remote] rfc2217_bind = \"127.0.0.1\" and reach it over SSH\n";
  const std::vector<Case> cases{
      {std::nullopt, ""},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"0.0.0.0",
       "  ! RFC 2217 for board listens on 0.0.0.0:4000 with no credential check: anyone who reaches that address can "
       "use the port\n" + fix},
      {"fd00::5",
       "  ! RFC 2217 for board listens on [fd00::5]:4000 with no credential check: anyone who reaches that address can "
       "use the port\n" + fix},
  };
  for (const Case& c : cases) {
    zarv_daemon::config::RemoteConfig remote;
    remote.rfc2217_bind = c.bind;
    // A port is configured in each case, so silence comes from the address and not from an empty
    // list.
    remote.rfc2217["board"] = 4000;
    Printed p;
    zd::rfc2217_checks(p.report, remote);
    EXPECT_EQ(p.out, c.out) << c.bind.value_or("-");
  }
}

TEST(DoctorChecks, SandboxSettings) {
  const std::string sock = "/h/run/agent/agent.sock";
  std::string snippet = zd::sandbox_snippet(sock);
  // The whole text is compared, comment lines and indentation included, so a change to the snippet
  // has to be made here too.
  EXPECT_EQ(snippet, R"(// Merge into ~/.claude/settings.json (or managed settings, so repositories can't loosen it).
// Sandboxed Bash can then reach zarv only through the agent socket: no human socket,
// no raw /dev/ttyUSB* or /dev/ttyACM* — the agent API's limits become a hard boundary.
{
  "sandbox": {
    "enabled": true,
    "failIfUnavailable": true,
    "allowUnsandboxedCommands": false,
    "network": {
      "allowUnixSockets": [
        "/h/run/agent/agent.sock"
      ]
    },
    "filesystem": {
      "denyRead": [
        "/dev/ttyUSB*",
        "/dev/ttyACM*"
      ]
    }
  }
}
)");
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The leading `//` lines are not JSON, so the text is cut from the first brace; those lines must
  // therefore contain no brace themselves.
  const std::string json = snippet.substr(snippet.find('{'));
  // Takes raw JSON fragments rather than values, so a case can put a wrong type in any of the
  // three places, such as the string "true" for the boolean.
  auto with = [](std::string enabled, std::string sockets, std::string deny) {
    return R"({"sandbox": {"enabled": )" + enabled + R"(, "network": {"allowUnixSockets": )" + sockets +
           R"(}, "filesystem": {"denyRead": )" + deny + "}}}";
  };
  // Three things must hold together: `enabled` is the boolean true, the agent socket is in a list
  // of sockets, and a ttyUSB or ttyACM device is denied. One of the two device families is enough.
  // The pattern `/dev/tty*` does not count although it covers both, and the number 5 beside it
  // must not upset the reading; unreadable text gives false.
  const Case cases[] = {
      {"what the snippet prints", json, true},
      {"ACM alone", with("true", R"(["/h/run/agent/agent.sock"])", R"(["/dev/ttyACM0"])"), true},
      {"enabled as a string", with(R"("true")", R"(["/h/run/agent/agent.sock"])", R"(["/dev/ttyUSB*"])"), false},
      {"disabled", with("false", R"(["/h/run/agent/agent.sock"])", R"(["/dev/ttyUSB*"])"), false},
      {"another socket", with("true", R"(["/h/run/human/human.sock"])", R"(["/dev/ttyUSB*"])"), false},
      {"sockets not a list", with("true", R"("/h/run/agent/agent.sock")", R"(["/dev/ttyUSB*"])"), false},
      {"no device denied", with("true", R"(["/h/run/agent/agent.sock"])", R"(["/dev/tty*", 5])"), false},
      {"empty", "", false},
      {"not JSON", "{", false},
      {"not an object", "[1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zd::sandbox_settings_ok(c.text, sock), c.ok) << c.what;
}

TEST(DoctorChecks, WalkSizeCountsFilesAndLinksNotWhatTheyPointTo) {
  zarv_test::TempDir tmp("zdwalk");
  const std::filesystem::path& dir = tmp.path();
  // A missing directory is size 0 and not an error.
  EXPECT_EQ(zd::walk_size(dir / "missing"), 0u);
  // The directory's own size is left out, so an empty one gives 0 whatever the file system reports
  // for it.
  EXPECT_EQ(zd::walk_size(dir), 0u);
  std::filesystem::create_directories(dir / "a" / "b");
  // The unnamed stream is closed at the end of the statement, so the bytes are in the file before
  // the walk.
  std::ofstream(dir / "a" / "one") << std::string(1000, 'x');
  std::ofstream(dir / "a" / "b" / "two") << std::string(24, 'y');
  std::string target = (dir / "a").string();  // a link into the tree is counted by its own size
  std::filesystem::create_symlink(target, dir / "loop");
  // A symbolic link's size is the length of the path it holds, so a target of 20 characters would
  // give 1044. Following the link would count the 1024 bytes under `a` a second time.
  EXPECT_EQ(zd::walk_size(dir), 1000u + 24u + target.size());
}

// A healthy port gets no line of its own. Each stopped one gives a warning with its reason and the
// advice, and a single one is enough to turn the closing total from ✓ to ·.
TEST(DoctorChecks, RecordingsAreFineOnlyWhileEveryPortRecords) {
  // A `recording_stopped` without a value means that the port is recording; otherwise it holds the
  // reason that is printed.
  auto port = [](std::string name, std::optional<std::string> stopped) {
    zarv_proto::PortInfo p;
    p.name = std::move(name);
    p.recording_stopped = std::move(stopped);
    return p;
  };
  const std::string full = "writing the recording: No space left on device (os error 28)";
  const std::string fix =
      "    \u2192 free space on the disk of /h/ports (or mend what the reason names); recording resumes by itself, "
      "what the port printed meanwhile is lost\n";
  struct Case {
    const char* what;
    std::vector<zarv_proto::PortInfo> ports;
    std::string out;
    uint64_t warnings;
  };
  const std::vector<Case> cases{
      {"no daemon", {}, "  \u2713 recordings: 1.5 MiB in /h/ports\n", 0},
      {"every port records", {port("a", std::nullopt), port("b", std::nullopt)},
       "  \u2713 recordings: 1.5 MiB in /h/ports\n", 0},
      {"a full disk stopped one", {port("a", std::nullopt), port("b", full)},
       "  ! b: recording stopped: " + full + "\n" + fix + "  \u00b7 recordings: 1.5 MiB in /h/ports\n", 1},
      {"and another", {port("a", "Input/output error (os error 5)"), port("b", full)},
       "  ! a: recording stopped: Input/output error (os error 5)\n" + fix + "  ! b: recording stopped: " + full +
           "\n" + fix + "  \u00b7 recordings: 1.5 MiB in /h/ports\n",
       2},
  };
  for (const Case& c : cases) {
    Printed p;
    // 3 * 1048576 / 2 is 1572864 bytes, which prints as 1.5 MiB and so shows that a fraction is
    // kept.
    zd::storage_checks(p.report, c.ports, 3 * 1048576 / 2, "/h/ports");
    EXPECT_EQ(p.out, c.out) << c.what;
    EXPECT_EQ(p.report.warnings(), c.warnings) << c.what;
  }
}

// What keeps a port from recording, or every daemon from starting, is named with what to do;
// a port moved elsewhere and linked back is fine.
TEST(DoctorChecks, OddPortDirectoriesAndLockAreNamed) {
  // Of the four entries under `ports`, the plain directory and the link to an own directory are
  // accepted. The file and the link to another user's directory are named.
  zarv_test::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  const auto ports = dir / "ports";
  std::filesystem::create_directories(ports / "plain");
  std::filesystem::create_directories(dir / "bigger");
  std::filesystem::create_symlink(dir / "bigger", ports / "moved");
  std::filesystem::create_directories(dir / "theirs");
  // Giving a directory to another user needs root rights; without them the test stops here, as
  // `taken` would then point to an own directory and prove nothing.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(dir / "theirs", ports / "taken");
  std::ofstream(ports / "file") << "x";
  // Neither path exists yet, as before a first start, and that is nothing odd.
  EXPECT_TRUE(zd::odd_storage(dir / "none", dir / "daemon.lock").empty());
  std::ofstream(dir / "daemon.lock") << "";
  // Sets the mode whatever the umask was, so the lock is an ordinary private file and must add no
  // entry to the list below.
  ASSERT_EQ(::chmod((dir / "daemon.lock").c_str(), 0600), 0);

  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& o : zd::odd_storage(ports, dir / "daemon.lock")) out.push_back(o.text + " | " + o.fix);
    return out;
  };
  const std::string p = ports.string();
  // The order is compared too. A directory is read in no fixed order, so `odd_storage` has to put
  // the entries in order by name.
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "port file: " + p + "/file is not a directory: the port cannot record there | move " + p +
                             "/file away (or link it to a directory of yours); the daemon records anew",
                         "port taken: " + p + "/taken is a link to something that is not a directory of yours: the "
                             "port cannot record there | move " + p +
                             "/taken away (or link it to a directory of yours); the daemon records anew",
                     }));

  // Creating a link fails while its name is taken, so the ordinary lock has to go first.
  std::filesystem::remove(dir / "daemon.lock");
  // The target does not exist, so the check has to look at the link itself; following it would
  // make the lock seem to be absent.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "daemon.lock");
  auto odd = zd::odd_storage(dir / "none", dir / "daemon.lock");
  // Stops the test before the first element of an empty list is read.
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].text, "daemon lock " + (dir / "daemon.lock").string() + " is a symbolic link: no daemon can start");
  EXPECT_EQ(odd[0].fix, "remove it (with no daemon running) and start the daemon again");

  // Listed before the recordings, which are then no longer ✓.
  Printed printed;
  // No port has stopped here and the size is 0, so the odd lock alone causes the · in front of the
  // total.
  zd::storage_checks(printed.report, {}, 0, ports, odd);
  EXPECT_EQ(printed.out, "  ! " + odd[0].text + "\n    \u2192 " + odd[0].fix + "\n  \u00b7 recordings: 0.0 MiB in " +
                             p + "\n");
}
