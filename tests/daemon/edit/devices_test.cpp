// The device listing over fake devices and holders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "daemon/edit/devices.h"
#include "support.h"

namespace {

using namespace edit_test;
using zarv_proto::Reply;
namespace setup = zarv_daemon::setup;
namespace discovery = zarv_serial::discovery;
using zarv_serial::holders::Holder;

// Checks the device listing against a FakeHost whose nodes, running config and holders each test
// sets, then checks the real holder scan against a child process. The fixture's list() runs
// setup::devices and unpacks the reply, and the fake host records how often and for which paths
// holders were scanned. The last test goes past the fake: it starts sleep on a pseudo-terminal and
// polls scan_holders until the child shows up. This helper makes a USB node with a full identity,
// so two nodes from it differ in name and paths alone.
discovery::SerialNode usb(std::string name, std::string callout, std::optional<std::string> dialin = std::nullopt) {
  discovery::SerialNode n;
  n.name = std::move(name);
  n.callout = std::move(callout);
  n.dialin = std::move(dialin);
  n.driver = discovery::Driver{"ftdi_sio", std::string("ftdi_sio"), false};
  discovery::Usb u;
  u.identity.vid = 0x0403;
  u.identity.pid = 0x6001;
  u.identity.serial = "A1";
  u.identity.location = 0x14200000;
  u.identity.product = "FT232R USB UART";
  u.identity.manufacturer = "FTDI";
  n.transport = u;
  return n;
}

Holder holder(int32_t pid, int32_t ppid, std::string name, std::string path) {
  Holder h;
  h.pid = pid;
  h.ppid = ppid;
  h.name = std::move(name);
  h.path = std::move(path);
  return h;
}

struct DevicesTest : ::testing::Test {
  TempDir dir;
  FakeHost host{dir.path()};
  std::vector<zarv_proto::setup::DeviceInfo> list(bool holders) {
    auto r = run(setup::devices(host, holders));
    // std::get throws if the reply is of another kind, so an unexpected reply fails the test here.
    return std::get<Reply::Devices>(r.value).devices;
  }
};

TEST_F(DevicesTest, NoDevicesGiveAnEmptyList) { EXPECT_TRUE(list(true).empty()); }

TEST_F(DevicesTest, EachDeviceWithItsIdentityAndTheFirstPortThatMatchesIt) {
  discovery::SerialNode builtin;
  builtin.name = "ttyS0";
  builtin.callout = "/dev/ttyS0";
  builtin.transport = discovery::Builtin{};
  // Copying the built-in node keeps it without a driver as well; what differs is the name, the
  // path and the transport.
  discovery::SerialNode bt = builtin;
  bt.name = "rfcomm0";
  bt.callout = "/dev/rfcomm0";
  bt.transport = discovery::Bluetooth{};
  host.node_list = {usb("ttyUSB0", "/dev/ttyUSB0"), builtin, bt};
  // Alpha would sort before beta, as capitals come first in byte order, but its path ttyS9 fits no
  // device here. That leaves beta and zeta, which both match the USB node, and no port for ttyS0
  // or rfcomm0.
  auto cfg = zarv_daemon::config::Config::parse(
      "[ports.zeta]\nmatch = { serial = \"A1\" }\n[ports.beta]\nmatch = { vid = 0x0403 }\n"
      "[ports.Alpha]\nmatch = { path = \"ttyS9\" }\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  host.running = *cfg;

  auto ds = list(false);
  ASSERT_EQ(ds.size(), 3u);
  // Listing without holders must not scan for them at all.
  EXPECT_EQ(host.holder_scans, 0);
  const auto& d = ds[0];
  EXPECT_EQ(d.node, "/dev/ttyUSB0");
  EXPECT_EQ(d.name, "ttyUSB0");
  EXPECT_EQ(d.label, host.node_list[0].device_label());
  EXPECT_EQ(d.identity, host.node_list[0].identity_label());
  EXPECT_EQ(d.vid, 0x0403);
  EXPECT_EQ(d.pid, 0x6001);
  EXPECT_EQ(d.serial, "A1");
  EXPECT_EQ(d.location, 0x14200000u);
  EXPECT_EQ(d.product, "FT232R USB UART");
  EXPECT_EQ(d.manufacturer, "FTDI");
  EXPECT_EQ(d.driver, "ftdi_sio");
  EXPECT_EQ(d.port, "beta");  // beta and zeta match; beta sorts first
  EXPECT_FALSE(d.system);
  EXPECT_TRUE(d.holders.empty());
  // The built-in and Bluetooth nodes are marked as system devices, and the USB details they lack
  // stay unset instead of becoming zero or empty.
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(ds[i].system);
    EXPECT_EQ(ds[i].vid, std::nullopt);
    EXPECT_EQ(ds[i].serial, std::nullopt);
    EXPECT_EQ(ds[i].location, std::nullopt);
    EXPECT_EQ(ds[i].driver, std::nullopt);
    EXPECT_EQ(ds[i].port, std::nullopt);
  }
}

TEST_F(DevicesTest, HoldersAreListedUnderTheirDeviceButNeverTheDaemonItself) {
  host.node_list = {usb("ttyACM0", "/dev/ttyACM0"), usb("ttyUSB0", "/dev/ttyUSB0")};
  // The first holder carries this test's own pid, standing for the daemon, and must be missing
  // from the result.
  host.held = {
      holder(::getpid(), 1, "zarv", "/dev/ttyUSB0"),
      holder(4242, 1, "screen", "/dev/ttyUSB0"),
      holder(4243, 999, "screen", "/dev/ttyUSB0"),
      holder(77, 1, "minicom", "/dev/ttyACM0"),
  };
  auto ds = list(true);
  // One scan covers both devices, with their paths passed together.
  EXPECT_EQ(host.holder_scans, 1);
  EXPECT_EQ(host.scanned_paths,
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}));
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].holders, std::vector<std::string>{"minicom (pid 77)"});
  // The screen whose parent is pid 1 is marked detached, the one with parent 999 is not. The
  // minicom above also has parent 1 and isn't marked, so the parent alone doesn't decide it.
  EXPECT_EQ(ds[1].holders, (std::vector<std::string>{"screen (pid 4242), detached", "screen (pid 4243)"}));
}

// A real process holding a pseudo-terminal is found by the pool scan the daemon uses.
TEST(HolderScan, FindsAChildHoldingAPseudoTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname may return a static buffer that a later call overwrites, so the name is copied into a
  // string.
  std::string slave = ::ptsname(master);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The slave side is opened in the child, as its standard input. The parent never opens it and so
  // isn't a holder of that path itself.
  posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  // argv takes pointers to writable char, so the arguments are arrays and not string literals.
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  boost::asio::thread_pool pool(2);
  std::vector<Holder> found;
  bool seen = false;
  // The child may not be visible as sleep at the first scan, so the scan is repeated up to 50
  // times with 50 ms between, about 2.5 s of waiting. That stays well within the child's 30 s.
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    found = run(setup::scan_holders(pool, {slave}));
    for (const auto& h : found) seen = seen || (h.pid == child && h.name == "sleep" && h.path == slave);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(master);
  pool.join();
  EXPECT_TRUE(seen);
  for (const auto& h : found) EXPECT_NE(h.pid, ::getpid());
}

}  // namespace
