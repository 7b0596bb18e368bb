/*
 * Checks the steps around freeing held serial ports: turning port names into device paths,
 * grouping and describing the processes that hold them, reading a yes or no answer, and reporting
 * outcomes as text or JSON. Two helpers build nodes and holders in memory, and the tests pass
 * these in directly together with ports, a configuration and a fixed clock. Texts are compared
 * whole, so a change of wording or spacing in the tested functions has to be made here too.
 */
#include <gtest/gtest.h>

#include "zarv/ls/unstick_plan.h"

namespace zls = zarv::ls;
using zarv_serial::discovery::SerialNode;
using zarv_serial::discovery::Usb;
using zarv_serial::holders::StopOutcome;

namespace {

// The vid and pid are the same for each node, so only the serial tells two adapters apart when a
// configuration matches on it. No dialin path is set; a test that needs a second node adds it
// afterwards.
SerialNode adapter(std::string name, std::string serial) {
  SerialNode n;
  n.name = name;
  n.callout = "/dev/" + name;
  Usb u;
  u.identity.vid = 0x0403;
  u.identity.pid = 0x6001;
  u.identity.serial = std::move(serial);
  n.transport = u;
  return n;
}

// Fields not set here keep their defaults, which the JSON test relies on. The default parent pid
// is simply something other than 1, because a screen process with parent 1 is described as
// detached.
zls::Holder held_by(std::string name, int32_t pid, std::string path, int32_t ppid = 300) {
  zls::Holder h;
  h.name = std::move(name);
  h.pid = pid;
  h.ppid = ppid;
  h.path = std::move(path);
  return h;
}

}  // namespace

TEST(Unstick, WantedPaths) {
  std::vector<SerialNode> nodes{adapter("ttyUSB0", "A1"), adapter("ttyUSB1", "B2")};
  nodes[1].dialin = "/dev/cu.ttyUSB1";  // a second node of one device is freed with it
  zarv_proto::PortInfo board;
  board.name = "board";
  board.node = "/dev/ttyUSB1";
  zarv_proto::PortInfo away;
  away.name = "away";
  auto config = zarv_daemon::config::Config::parse("[ports.lab]\nmatch = { serial = \"A1\" }\n");
  ASSERT_TRUE(config) << config.error();

  using Paths = std::optional<std::vector<std::string>>;
  // The result has three shapes: an empty optional means no restriction to particular devices, a
  // list names the paths to free, and a failure says which name found nothing.
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<zarv_proto::PortInfo> ports;
    bool with_config;
    zarv_base::Result<Paths> result;
  };
  const auto no_match = [](const char* name) {
    return zarv_base::Result<Paths>(zarv_base::fail(zarv_base::ErrorKind::NotFound,
                                                    std::string("no serial device matches `") + name +
                                                        "` (see `zarv ls`)"));
  };
  // Paths follow the order of the names and duplicates stay: ttyUSB0 and /dev/ttyUSB0 give the
  // same path twice.
  const Case cases[] = {
      {"no names: every device", {}, {board}, true, Paths()},
      {"node names in every form", {"ttyUSB0", "/dev/ttyUSB0"}, {}, false,
       Paths(std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB0"})},
      {"the daemon's port, with its second node", {"board"}, {board, away}, true,
       Paths(std::vector<std::string>{"/dev/ttyUSB1", "/dev/cu.ttyUSB1"})},
      {"a port of the daemon without a node", {"away"}, {board, away}, true, no_match("away")},
      {"the configuration while the daemon has no ports", {"lab"}, {}, true,
       Paths(std::vector<std::string>{"/dev/ttyUSB0"})},
      {"the configuration is not read while the daemon has ports", {"lab"}, {board}, true, no_match("lab")},
      {"no configuration", {"lab"}, {}, false, no_match("lab")},
      {"an unplugged adapter's node", {"/dev/ttyUSB7"}, {}, false, Paths(std::vector<std::string>{"/dev/ttyUSB7"})},
      {"an unplugged ACM node", {"/dev/ttyACM3"}, {}, false, Paths(std::vector<std::string>{"/dev/ttyACM3"})},
      {"never another kind of terminal", {"/dev/tty1"}, {}, false, no_match("/dev/tty1")},
      {"never the controlling terminal", {"/dev/tty"}, {}, false, no_match("/dev/tty")},
      {"nor a node outside the dev root", {"/tmp/ttyUSB0"}, {}, false, no_match("/tmp/ttyUSB0")},
      {"nor the kernel's name of a removed node", {"/dev/ttyUSB7 (deleted)"}, {}, false,
       no_match("/dev/ttyUSB7 (deleted)")},
      {"the first name that finds nothing ends it", {"ttyUSB0", "nope"}, {}, false, no_match("nope")},
  };
  // Dereferencing config is valid because the assertion above ends the test when parsing fails. A
  // null pointer stands for having no configuration.
  for (const Case& c : cases)
    EXPECT_EQ(zls::wanted_paths(c.names, nodes, c.ports, c.with_config ? &*config : nullptr, "/dev"), c.result)
        << c.what;
}

TEST(Unstick, ProcessesAreDescribedOnceWithAllTheirPaths) {
  // Holders a and c share pid 30 on different ports, so they must end up in one group.
  zls::Holder a = held_by("picocom", 30, "/dev/ttyUSB1"), b = held_by("screen", 12, "/dev/ttyUSB0", 1),
             c = held_by("picocom", 30, "/dev/ttyUSB2"), d = held_by("screen", 13, "/dev/ttyACM0", 400);
  a.started = 1000;
  a.command = "picocom -b 115200 /dev/ttyUSB1\x1b[2J";
  b.started = 1000 + 3600 * 25;
  // Groups come back by ascending pid, 12, 13, 30, although pid 30 is passed first. They hold
  // pointers to these locals, which must outlive them.
  auto groups = zls::by_process({&a, &b, &c, &d});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (std::vector<const zls::Holder*>{&b}));
  EXPECT_EQ(groups[1], (std::vector<const zls::Holder*>{&d}));
  EXPECT_EQ(groups[2], (std::vector<const zls::Holder*>{&a, &c}));

  // Process 30 started at 1000 and is 26 h 2 min old, shown as 1d 2h; process 12 started 25 hours
  // later and shows 1h 2m. Process 13 has no start time, so its text has no uptime.
  const uint64_t now = 1000 + 3600 * 26 + 120;
  EXPECT_EQ(zls::describe_process(groups[0], now), "ttyUSB0 \u2190 screen[12], a detached screen session, up 1h 2m\n");
  EXPECT_EQ(zls::describe_process(groups[1], now),
            "ttyACM0 \u2190 screen[13], attached \u2014 possibly open in one of your terminals\n");
  // The escape byte in the command becomes U+FFFD while the printable rest of the sequence stays,
  // so a command line cannot drive the terminal it is printed on.
  EXPECT_EQ(zls::describe_process(groups[2], now),
            "ttyUSB1, ttyUSB2 \u2190 picocom[30], up 1d 2h\n  $ picocom -b 115200 /dev/ttyUSB1\uFFFD[2J\n");
}

TEST(Unstick, AnswersOutcomesAndJson) {
  struct Answer {
    const char* text;
    bool yes;
  };
  // Surrounding blanks are dropped, but a blank inside is not. Case is free for the single letter
  // only: Y is a yes, YES is not.
  for (Answer a : {Answer{"y", true}, Answer{"Y", true}, Answer{"yes", true}, Answer{"  yes \t", true},
                   Answer{"Yes", false}, Answer{"YES", false}, Answer{"n", false}, Answer{"", false},
                   Answer{"yy", false}, Answer{"y es", false}})
    EXPECT_EQ(zls::is_yes(a.text), a.yes) << a.text;

  EXPECT_EQ(zls::outcome_line(StopOutcome::Terminated), "stopped.");
  EXPECT_EQ(zls::outcome_line(StopOutcome::Killed), "didn't exit on SIGTERM; killed.");
  EXPECT_EQ(zls::outcome_line(StopOutcome::Stuck),
            "STILL ALIVE after SIGKILL: it is wedged in the kernel (its close of the port is draining output forever). "
            "Unplug the adapter to free the port.");
  EXPECT_EQ(zls::outcome_line(StopOutcome::Gone), "already gone.");
  EXPECT_EQ(zls::outcome_line(StopOutcome::NotPermitted),
            "not permitted (another user's process) \u2014 try `sudo zarv unstick`.");

  EXPECT_EQ(zls::unstick_json({}, {}, {}), "{\n  \"holders\": [],\n  \"stopped\": [],\n  \"still_held\": []\n}\n");
  zls::Holder h = held_by("cat", 5, "/dev/ttyUSB0");
  // Stopped entries are pairs of pid and outcome and need no matching holder, as pid 6 shows. An
  // unset uid prints as 4294967295, while an unset command or start time prints as null.
  EXPECT_EQ(zls::unstick_json({&h}, {{5, StopOutcome::Killed}, {6, StopOutcome::NotPermitted}}, {}),
            R"({
  "holders": [
    {
      "pid": 5,
      "ppid": 300,
      "uid": 4294967295,
      "name": "cat",
      "command": null,
      "path": "/dev/ttyUSB0",
      "fds": [],
      "started": null
    }
  ],
  "stopped": [
    [
      5,
      "killed"
    ],
    [
      6,
      "not_permitted"
    ]
  ],
  "still_held": []
}
)");
}
