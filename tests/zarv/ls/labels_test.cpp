/*
 * Checks the small pieces of text that make up the port listing: short paths, holder and state
 * labels, driver cells, ages and the aligned table. The tests hand plain values to the functions
 * and compare whole strings, mostly from tables of cases, so no device or daemon is needed.
 * Control characters that come from outside, such as in a process name, must show as U+FFFD, and a
 * missing value shows as a dash.
 */
#include <gtest/gtest.h>

#include "zarv/ls/labels.h"

namespace zls = zarv::ls;
using zarv_serial::discovery::Driver;
using zarv_serial::discovery::SerialNode;

namespace {

// The default parent is 100 rather than 1, because a screen whose parent is process 1 is labelled
// detached.
zls::Holder holder(std::string name, int32_t pid, int32_t ppid = 100, std::optional<std::string> command = std::nullopt,
                  std::string path = "/dev/ttyUSB0") {
  zls::Holder h;
  h.name = std::move(name);
  h.pid = pid;
  h.ppid = ppid;
  h.command = std::move(command);
  h.path = std::move(path);
  return h;
}

}  // namespace

TEST(LsLabels, ShortPathsAndHolderLabels) {
  // The prefix is removed just at the very start and with its closing slash, so the last two paths
  // stay whole.
  EXPECT_EQ(zls::short_text("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(zls::short_text("/dev/"), "");
  EXPECT_EQ(zls::short_text("/tmp/dev/ttyUSB0"), "/tmp/dev/ttyUSB0");
  EXPECT_EQ(zls::short_text("/devttyUSB0"), "/devttyUSB0");

  struct Case {
    zls::Holder h;
    const char* label;
  };
  // Detached needs both the exact lower-case name screen and parent 1: parent 2 or the name SCREEN
  // gives the plain label. The escape and bell bytes are replaced one for one.
  const Case cases[] = {
      {holder("picocom", 42), "picocom[42]"},
      {holder("screen", 7, 1), "screen[7] detached"},
      {holder("screen", 7, 2), "screen[7]"},
      {holder("SCREEN", 7, 1), "SCREEN[7]"},
      {holder("evil\x1b]2;x\a", 9), "evil\uFFFD]2;x\uFFFD[9]"},
  };
  for (const Case& c : cases) EXPECT_EQ(zls::holder_label(c.h), c.label) << c.label;

  // The list takes pointers, so the holders are named variables that outlive the calls.
  zls::Holder a = holder("cat", 1), b = holder("screen", 2, 1);
  EXPECT_EQ(zls::holders_label({}), "\u2014");
  EXPECT_EQ(zls::holders_label({&a}), "cat[1]");
  EXPECT_EQ(zls::holders_label({&a, &b}), "cat[1], screen[2] detached");
}

TEST(LsLabels, StatesAndDrivers) {
  zarv_proto::PortInfo p;
  p.state = zarv_proto::PortState::Open{};
  EXPECT_EQ(zls::state_label(p), "open");
  p.clients = 2;
  EXPECT_EQ(zls::state_label(p), "open \u00b7 2 attached");
  // The client count is shown when it is above zero, so it is set back before the busy state is
  // tried.
  p.clients = 0;
  p.state = zarv_proto::PortState::Busy{{"picocom[4]", "cat[5]"}};
  EXPECT_EQ(zls::state_label(p), "busy (picocom[4], cat[5])");

  SerialNode n;
  EXPECT_EQ(zls::driver_cell(n), "\u2014");
  n.driver = Driver{"ftdi_sio", "ftdi_sio", false};
  EXPECT_EQ(zls::driver_cell(n), "ftdi_sio");
  // A driver without a second name still shows its first; the vendor mark depends on the last flag
  // alone.
  n.driver = Driver{"serial8250", std::nullopt, false};
  EXPECT_EQ(zls::driver_cell(n), "serial8250");
  n.driver = Driver{"ch343", "ch343", true};
  EXPECT_EQ(zls::driver_cell(n), "ch343 (vendor)");
}

TEST(LsLabels, TheDaemonAmongHolders) {
  struct Case {
    const char* name;
    std::optional<std::string> command;
    int32_t pid;
    std::optional<uint32_t> daemon_pid;
    bool daemon;
  };
  // A matching pid is enough whatever the name. Otherwise the process name must be zarv and the
  // command must start with a program whose last path part is zarv, followed by the words daemon
  // and run with single blanks. More arguments may follow, but "runner" and "run-it" are different
  // words.
  const Case cases[] = {
      {"anything", std::nullopt, 50, 50u, true},
      {"zarv", "zarv daemon run", 51, 50u, true},
      {"zarv", "zarv daemon run", 51, std::nullopt, true},
      {"zarv", "/usr/local/bin/zarv daemon run --log-file /tmp/x", 51, std::nullopt, true},
      {"zarv", "zarv daemon runner", 51, std::nullopt, false},
      {"zarv", "zarv daemon run-it", 51, std::nullopt, false},
      {"zarv", "zarv attach board", 51, std::nullopt, false},
      {"zarv", "xzarv daemon run", 51, std::nullopt, false},
      {"zarv", "/bin/notzarv daemon run", 51, std::nullopt, false},
      {"zarv", "zarv  daemon run", 51, std::nullopt, false},
      {"zarv", "zarv log daemon run", 51, std::nullopt, false},
      {"zarv", std::nullopt, 51, std::nullopt, false},
      {"python3", "zarv daemon run", 51, std::nullopt, false},
  };
  for (const Case& c : cases) {
    zls::Holder h = holder(c.name, c.pid, 1, c.command);
    EXPECT_EQ(zls::is_zarv_daemon(h, c.daemon_pid), c.daemon) << c.name << " " << c.command.value_or("-");
  }
}

TEST(LsLabels, Ages) {
  struct Case {
    uint64_t started, now;
    const char* text;
  };
  // Ages are cut, not rounded: 3599 s is still 59m, and from an hour up two units are shown,
  // dropping the rest. A start later than now gives 0s instead of wrapping around in unsigned
  // arithmetic.
  const Case cases[] = {
      {1000, 1000, "0s"},   {1000, 1059, "59s"},          {1000, 1060, "1m"},         {1000, 4599, "59m"},
      {1000, 4600, "1h 0m"}, {1000, 4600 + 61, "1h 1m"},  {0, 86399, "23h 59m"},      {0, 86400, "1d 0h"},
      {0, 3 * 86400 + 7 * 3600 + 59, "3d 7h"}, {2000, 1000, "0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(zls::age_since(c.started, c.now), c.text) << c.started << "/" << c.now;
}

TEST(LsLabels, TableColumnsCountCharactersAndLinesEndWithoutBlanks) {
  std::vector<zls::Row> rows{
      {"PORT", "NODE", "DEVICE", "IDENTITY", "DRIVER", "STATE", "HELD BY"},
      {"board", "ttyUSB0", "FT232R 0403:6001", "serial A1", "ftdi_sio", "open \u00b7 1 attached", "\u2014"},
      {"\u2014", "ttyACM0", "dev", "loc 0x01100000 \u00b7 no serial", "\u2014", "\u2014", "cat[1]"},
      {"x\ty", "a", "b", "c", "d", "e", ""},
  };
  // A dash takes three bytes but one column, so padding by bytes would shift the cells after it.
  // Columns are two blanks apart, and the empty last cell of the final row leaves no blanks
  // behind.
  EXPECT_EQ(zls::table(rows),
            "PORT   NODE     DEVICE            IDENTITY                    DRIVER    STATE              HELD BY\n"
            "board  ttyUSB0  FT232R 0403:6001  serial A1                   ftdi_sio  open \u00b7 1 attached  \u2014\n"
            "\u2014      ttyACM0  dev               loc 0x01100000 \u00b7 no serial  \u2014         \u2014                  cat[1]\n"
            "x\uFFFDy    a        b                 c                           d         e\n");
  EXPECT_EQ(zls::table({}), "");
}
