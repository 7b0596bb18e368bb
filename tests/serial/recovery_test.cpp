/*
 * Tests the power cycling of a USB port that is reached through a USB 2 hub and its USB 3
 * companion. The whole recovery runs on a fake platform, which hands out scripted snapshots and
 * opens scripted ports; platform and ports write to one shared log, so the order of requests can
 * be compared exactly. The cut and the guard that restores power are also driven directly with two
 * such ports. The last tests call the exported hub functions, some of them on a fake device tree,
 * where control requests are refused.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>

#include "fake_tree.h"
#include "serial/hub.h"
#include "serial/recovery.h"

namespace d = zarv_serial::discovery;
namespace r = zarv_serial::recovery;
namespace hub = zarv_serial::hub;
using zarv_base::ErrorKind;
using zarv_serial_test::FakeTree;

namespace {

// Everything the fakes were asked, in order.
using Log = std::vector<std::string>;

// One scripted hub port: statuses are taken from the front of a queue (the last one
// repeats); power requests succeed unless scripted to fail, and change the power bit.
class FakePort final : public r::HubPort {
 public:
  // The log is held by reference, so it has to outlive the port. The name in front of each entry
  // tells the two ports apart in it.
  FakePort(std::string name, uint16_t power_bit, Log& log) : name_(std::move(name)), bit_(power_bit), log_(log) {}

  std::deque<zarv_base::Result<uint16_t>> statuses;  // when empty: the live status word
  uint16_t word = 0;
  std::deque<bool> power_fails;  // front: whether the next power request fails
  bool keep_power_on = false;    // the hub ignores "off"
  bool never_on = false;         // the hub ignores "on"
  bool descriptor_fails = false;

  // The type is logged in decimal, so 0x29 shows up as 41 and 0x2A as 42.
  zarv_base::Status descriptor(uint8_t type) override {
    log_.push_back(name_ + " descriptor " + std::to_string(type));
    if (descriptor_fails) return zarv_base::fail(ErrorKind::Other, "hub does not advertise individual power switching for this port");
    return {};
  }
  zarv_base::Result<uint16_t> status() override {
    log_.push_back(name_ + " status");
    // Scripted answers are used up one per call, and after that the live word answers. With
    // {0x0101, 0x0103} the third call returns whatever the word holds by then.
    if (!statuses.empty()) {
      auto s = statuses.front();
      statuses.pop_front();
      return s;
    }
    return word;
  }
  // A request is logged before its outcome is decided, so counts of log entries include failed
  // attempts. A scripted failure leaves the word as it was, while an ignored request reports
  // success and can only be noticed by reading the status.
  zarv_base::Status power(bool on) override {
    log_.push_back(name_ + (on ? " on" : " off"));
    bool fail = false;
    if (!power_fails.empty()) {
      fail = power_fails.front();
      power_fails.pop_front();
    }
    if (fail) return zarv_base::fail(ErrorKind::Other, "USB hub request failed: IOReturn 0xe00002ed");
    if (on && !never_on) word |= bit_;
    // The complement is computed as an int and has to be cut back to 16 bits. For bit 0x0100 the
    // mask is 0xfeff, which turns 0x0101 into 0x0001.
    if (!on && !keep_power_on) word &= static_cast<uint16_t>(~bit_);
    return {};
  }

 private:
  std::string name_;
  uint16_t bit_;
  Log& log_;
};

// The ids are the same for each device made here, so the topology tests depend on locations alone.
d::UsbIdentity device(uint32_t location) {
  d::UsbIdentity id;
  id.vid = 0x05e3;
  id.pid = 0x0610;
  id.location = location;
  return id;
}

// The port number fills the first free hex digit of a hub's location. Port 3 therefore means
// 0x14130000 behind the first hub and 0x14230000 behind the second, and these are the places that
// must be empty.
const r::UsbRecovery SETTING{0x14100000, 0x14200000, 3};

class FakePlatform final : public r::Platform {
 public:
  Log log;
  std::deque<zarv_base::Result<d::UsbSnapshot>> snapshots;
  // Runs inside the second snapshot call, before its result is returned, so a test can change
  // something between the first checks and the cut.
  std::function<void()> on_second_snapshot;
  std::function<void(int)> on_sleep;
  int sleeps = 0;
  bool open_fails = false;
  FakePort* usb2 = nullptr;  // owned by the recovery once opened
  FakePort* usb3 = nullptr;
  // Called when a port is opened, because the recovery creates the ports itself and a test cannot
  // reach them earlier.
  std::function<void(FakePort&)> setup2, setup3;

  FakePlatform() {
    // By default: both hubs present, nothing behind the port, both ports ready.
    d::UsbSnapshot s;
    // The device at 0x14140000 sits on port 4 of the first hub. It is there to show that a
    // neighbour of the target port does not stop a recovery.
    s.devices = {device(0x14000000), device(0x14100000), device(0x14200000), device(0x14140000)};
    snapshots = {s, s};
    setup2 = [](FakePort& p) { p.word = 0x0101; };
    setup3 = [](FakePort& p) { p.word = 0x0200; };
  }

  zarv_base::Result<d::UsbSnapshot> snapshot() override {
    log.push_back("snapshot");
    // The old value is kept, so n is 0 in the first call and 1 in the second.
    int n = snapshot_calls_++;
    if (n == 1 && on_second_snapshot) on_second_snapshot();
    if (snapshots.empty()) return zarv_base::fail(ErrorKind::Other, "no snapshot");
    auto s = snapshots.front();
    // The last snapshot is never removed, so it answers all later calls. A list of one serves both
    // looks at the tree.
    if (snapshots.size() > 1) snapshots.pop_front();
    return s;
  }
  zarv_base::Result<std::unique_ptr<r::HubPort>> open_hub(const d::UsbIdentity& hub, uint8_t port) override {
    // A location other than the USB 2 hub's is taken for the USB 3 hub; the fake does not check it
    // further.
    bool is2 = hub.location == SETTING.usb2_hub;
    log.push_back(std::string("open ") + (is2 ? "usb2" : "usb3") + " port " + std::to_string(port));
    if (open_fails) return zarv_base::fail(ErrorKind::Other, "USB hub request failed: IOReturn 0xe00002c0");
    auto p = std::make_unique<FakePort>(is2 ? "usb2" : "usb3", is2 ? r::USB2_POWER : r::USB3_POWER, log);
    (is2 ? setup2 : setup3)(*p);
    (is2 ? usb2 : usb3) = p.get();
    return std::unique_ptr<r::HubPort>(std::move(p));
  }
  // No time passes here. The recovery has to wait in slices of 100 ms, and the number of slices
  // stands for the length of the wait.
  void sleep(std::chrono::milliseconds d) override {
    EXPECT_EQ(d, std::chrono::milliseconds(100));
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }

 private:
  int snapshot_calls_ = 0;
};

// Folds the three possible outcomes into one string, so that a table can hold them in one column:
// an error with its text, the reason for a skip, or "cycled".
std::string skip_reason(const zarv_base::Result<r::Outcome>& res) {
  if (!res) return "error: " + res.error().display();
  if (auto* s = std::get_if<r::Skipped>(&*res)) return s->reason;
  return "cycled";
}

size_t count(const Log& log, const std::string& entry) { return std::count(log.begin(), log.end(), entry); }

}  // namespace

TEST(Recovery, CheckTexts) {
  EXPECT_TRUE(r::check(0));
  auto e = r::check(hub::IO_RETURN_NO_DEVICE);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "USB hub request failed: IOReturn 0xe00002c0");
  // The signed code is printed as its 32-bit pattern, so -1 becomes 0xffffffff.
  EXPECT_EQ(r::check(-1).error().display(), "USB hub request failed: IOReturn 0xffffffff");
}

TEST(Recovery, Topology) {
  struct Case {
    std::vector<uint32_t> locations;
    std::optional<std::string> want;
  };
  // No text means that the recovery may go on. A device deeper in the tree is reported by the
  // target it sits behind: 0x14131234 agrees with 0x14130000 in all digits down to the port, so
  // the text names 0x14130000. Ports 4 and 0 of the same hub are not a match. Each hub has to
  // occur exactly once, so a duplicate is refused like a missing one.
  const Case cases[] = {
      {{0x14100000, 0x14200000}, std::nullopt},
      {{0x14100000, 0x14200000, 0x14140000, 0x14230000}, "USB device already enumerated at or below 0x14230000"},
      {{0x14100000, 0x14200000, 0x14130000}, "USB device already enumerated at or below 0x14130000"},
      {{0x14100000, 0x14200000, 0x14131000}, "USB device already enumerated at or below 0x14130000"},
      {{0x14100000, 0x14200000, 0x14131234}, "USB device already enumerated at or below 0x14130000"},
      {{0x14100000, 0x14200000, 0x14140000, 0x14030000}, std::nullopt},
      {{0x14200000}, "expected hub at 0x14100000 is not uniquely present"},
      {{0x14100000, 0x14100000, 0x14200000}, "expected hub at 0x14100000 is not uniquely present"},
      {{0x14100000}, "expected hub at 0x14200000 is not uniquely present"},
      {{0x14100000, 0x14200000, 0x14200000}, "expected hub at 0x14200000 is not uniquely present"},
  };
  for (const Case& c : cases) {
    std::vector<d::UsbIdentity> devices;
    for (uint32_t l : c.locations) devices.push_back(device(l));
    EXPECT_EQ(r::topology(SETTING, devices), c.want);
  }
  // A target whose lowest group is the last one compares the whole location.
  r::UsbRecovery deep{0x14123450, 0x14223450, 15};
  // Port 15 fills the last digit here, giving 0x1412345f as the target, with no digits left below
  // it. Port 14 at 0x1412345e differs in that digit and does not count.
  EXPECT_EQ(r::topology(deep, {device(0x14123450), device(0x14223450), device(0x1412345F)}),
            "USB device already enumerated at or below 0x1412345f");
  EXPECT_EQ(r::topology(deep, {device(0x14123450), device(0x14223450), device(0x1412345E)}), std::nullopt);
}

TEST(Recovery, CyclesWithTheFullSequence) {
  FakePlatform p;
  std::atomic<bool> cancel{false};
  auto res = r::recover(SETTING, cancel, p);
  EXPECT_EQ(skip_reason(res), "cycled");
  // 150 slices of 100 ms make an off period of 15 seconds.
  EXPECT_EQ(p.sleeps, 150);
  // The snapshot and both statuses are taken twice, so that a change after the ports were opened
  // is caught before the first "off". Both ports are switched off before either status is read
  // back, but on the way up each port is confirmed before the next one is handled.
  Log want = {"snapshot", "open usb2 port 3", "open usb3 port 3", "usb2 descriptor 41", "usb3 descriptor 42",
              "usb2 status", "usb3 status", "snapshot", "usb2 status", "usb3 status",
              "usb2 off", "usb3 off", "usb2 status", "usb3 status",
              "usb2 on", "usb2 status", "usb3 on", "usb3 status"};
  EXPECT_EQ(p.log, want);
}

// Each row changes the ready default platform in one respect and names the text expected from it.
// Rows that end before the cut must not have sent a power request.
TEST(Recovery, SkipsAndErrorsBeforeTheCut) {
  struct Case {
    std::string what;
    std::function<void(FakePlatform&, std::atomic<bool>&)> setup;
    std::string want;
  };
  // Builds the setup for a row from the two status words. They are captured by value because the
  // inner functions run later, when the ports are opened.
  auto ready_words = [](uint16_t w2, uint16_t w3) {
    return [w2, w3](FakePlatform& p, std::atomic<bool>&) {
      p.setup2 = [w2](FakePort& x) { x.word = w2; };
      p.setup3 = [w3](FakePort& x) { x.word = w3; };
    };
  };
  const std::string not_ready =
      "port is unplugged, enabled, unpowered, suspended, overcurrent, or its companion is occupied";
  const Case cases[] = {
      {"invalid setting", nullptr, "error: use two distinct USB hub locations with room for a downstream port (1..15)"},
      {"snapshot fails", [](FakePlatform& p, std::atomic<bool>&) { p.snapshots = {zarv_base::fail(ErrorKind::Other, "cannot read /sys/bus/usb/devices")}; },
       "error: cannot read /sys/bus/usb/devices"},
      {"hub missing", [](FakePlatform& p, std::atomic<bool>&) {
         d::UsbSnapshot s;
         s.devices = {device(0x14100000)};
         p.snapshots = {s};
       }, "expected hub at 0x14200000 is not uniquely present"},
      {"device behind target", [](FakePlatform& p, std::atomic<bool>&) {
         d::UsbSnapshot s;
         s.devices = {device(0x14100000), device(0x14200000), device(0x14131000)};
         p.snapshots = {s};
       }, "USB device already enumerated at or below 0x14130000"},
      {"open fails", [](FakePlatform& p, std::atomic<bool>&) { p.open_fails = true; },
       "error: USB hub request failed: IOReturn 0xe00002c0"},
      {"no power switching", [](FakePlatform& p, std::atomic<bool>&) {
         p.setup3 = [](FakePort& x) { x.word = 0x0200; x.descriptor_fails = true; };
       }, "error: hub does not advertise individual power switching for this port"},
      {"status fails", [](FakePlatform& p, std::atomic<bool>&) {
         p.setup2 = [](FakePort& x) { x.statuses = {zarv_base::fail(ErrorKind::Other, "short USB port status response")}; };
       }, "error: short USB port status response"},
      {"usb2 enabled", ready_words(0x0103, 0x0200), not_ready},
      {"usb2 suspended", ready_words(0x0105, 0x0200), not_ready},
      {"usb2 unpowered", ready_words(0x0001, 0x0200), not_ready},
      {"usb2 over-current", ready_words(0x0109, 0x0200), not_ready},
      {"usb2 empty", ready_words(0x0100, 0x0200), not_ready},
      {"usb3 occupied", ready_words(0x0101, 0x0201), not_ready},
      {"usb3 unpowered", ready_words(0x0101, 0x0000), not_ready},
      {"other bits ignored", ready_words(0x0111 | 0x0040, 0x0200 | 0x0010), "cycled"},
      {"second snapshot", [](FakePlatform& p, std::atomic<bool>&) {
         d::UsbSnapshot ok;
         ok.devices = {device(0x14100000), device(0x14200000)};
         d::UsbSnapshot arrived = ok;
         arrived.devices.push_back(device(0x14230000));
         p.snapshots = {ok, arrived};
       }, "USB device already enumerated at or below 0x14230000"},
      {"cancel before the cut", [](FakePlatform& p, std::atomic<bool>& cancel) {
         // The flag is raised after the first round of checks has passed, so it must be noticed
         // just before the cut. At that point nothing has been switched off, and the result is a
         // skip.
         p.on_second_snapshot = [&cancel] { cancel = true; };
       }, "cancelled"},
      {"status changed", [](FakePlatform& p, std::atomic<bool>&) {
         // The first word passes the readiness check and the second answers the repeated read
         // before the cut. Going from 0x0101 to 0x0103 is enough to stop the recovery.
         p.setup2 = [](FakePort& x) { x.word = 0x0101; x.statuses = {uint16_t{0x0101}, uint16_t{0x0103}}; };
       }, "port status changed before recovery"},
  };
  for (const Case& c : cases) {
    FakePlatform p;
    std::atomic<bool> cancel{false};
    r::UsbRecovery setting = SETTING;
    // A row without a setup function stands for the invalid setting: port 0 lies outside 1 to 15.
    if (!c.setup) {
      setting.port = 0;
    } else {
      c.setup(p, cancel);
    }
    auto res = r::recover(setting, cancel, p);
    EXPECT_EQ(skip_reason(res), c.want) << c.what;
    if (c.want != "cycled") {
      EXPECT_EQ(count(p.log, "usb2 off") + count(p.log, "usb3 off") + count(p.log, "usb2 on") + count(p.log, "usb3 on"), 0u)
          << c.what;
    }
    // The lock is free again.
    std::unique_lock lock(r::CYCLE_LOCK, std::try_to_lock);
    // The lock is let go at the end of each round; if it were kept, the next row would report that
    // another recovery is running.
    EXPECT_TRUE(lock.owns_lock()) << c.what;
  }
}

TEST(Recovery, SecondRecoveryIsSkippedWithoutRequests) {
  std::unique_lock held(r::CYCLE_LOCK);
  FakePlatform p;
  std::atomic<bool> cancel{false};
  EXPECT_EQ(skip_reason(r::recover(SETTING, cancel, p)), "another USB recovery is running");
  // The empty log shows that the lock is tried before the first snapshot is taken.
  EXPECT_TRUE(p.log.empty());
}

TEST(Recovery, CancelDuringTheOffPeriodRestoresAndCounts) {
  FakePlatform p;
  std::atomic<bool> cancel{false};
  // Cancelling on the third slice ends the wait after 3 of 150. Power is already off by then, so
  // both ports are still switched on again and the result counts as a cycle, not as cancelled.
  p.on_sleep = [&cancel](int n) {
    if (n == 3) cancel = true;
  };
  EXPECT_EQ(skip_reason(r::recover(SETTING, cancel, p)), "cycled");
  EXPECT_EQ(p.sleeps, 3);
  EXPECT_EQ(count(p.log, "usb2 on"), 1u);
  EXPECT_EQ(count(p.log, "usb3 on"), 1u);
}

TEST(Cycle, FailedUsb2OffLeavesUsb3AloneAndStillRestores) {
  Log log;
  FakePort usb2("usb2", r::USB2_POWER, log), usb3("usb3", r::USB3_POWER, log);
  usb2.word = 0x0101;
  usb3.word = 0x0200;
  usb2.power_fails = {true};
  std::atomic<bool> cancel{false};
  int sleeps = 0;
  auto st = r::cycle(usb2, usb3, cancel, [&](std::chrono::milliseconds) { ++sleeps; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "USB hub request failed: IOReturn 0xe00002ed");
  EXPECT_EQ(sleeps, 0);
  // After the failed "off" there is no request to cut USB 3 and no status check of the cut. The
  // restore still covers both ports, including the one that was never switched off.
  EXPECT_EQ(log, (Log{"usb2 off", "usb2 on", "usb2 status", "usb3 on", "usb3 status"}));
}

TEST(Cycle, PowerBitNotCleared) {
  Log log;
  FakePort usb2("usb2", r::USB2_POWER, log), usb3("usb3", r::USB3_POWER, log);
  usb2.word = 0x0101;
  usb3.word = 0x0200;
  // The hub accepts the request but leaves the bit set, which only the status read afterwards
  // reveals. The wait is then skipped and power is restored right away.
  usb3.keep_power_on = true;
  std::atomic<bool> cancel{false};
  int sleeps = 0;
  auto st = r::cycle(usb2, usb3, cancel, [&](std::chrono::milliseconds) { ++sleeps; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "hub did not clear both port power bits");
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(count(log, "usb2 on"), 1u);
}

TEST(Cycle, RestoreRetries) {
  {
    // First attempt fails, second succeeds: success.
    Log log;
    FakePort usb2("usb2", r::USB2_POWER, log), usb3("usb3", r::USB3_POWER, log);
    usb2.word = 0x0101;
    usb3.word = 0x0200;
    usb2.power_fails = {false, true, false};  // off ok, first on fails, second on ok
    // Cancelled from the start: this shortens the wait, but the cut and the restore still take
    // place.
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(r::cycle(usb2, usb3, cancel, [](std::chrono::milliseconds) {}));
    EXPECT_EQ(count(log, "usb2 on"), 2u);
  }
  {
    // USB 3 never comes back: three attempts, the guard's three more, and the text.
    Log log;
    FakePort usb2("usb2", r::USB2_POWER, log), usb3("usb3", r::USB3_POWER, log);
    usb2.word = 0x0101;
    usb3.word = 0x0200;
    usb3.never_on = true;
    std::atomic<bool> cancel{true};
    auto st = r::cycle(usb2, usb3, cancel, [](std::chrono::milliseconds) {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "could not restore USB power: hub did not restore its port power bit");
    EXPECT_EQ(count(log, "usb3 on"), 6u);
    // USB 2 comes back on the first attempt in both rounds, so it gets one request from each and
    // is not repeated along with USB 3.
    EXPECT_EQ(count(log, "usb2 on"), 2u);
  }
  {
    // Both fail: texts joined, USB 2 first; a remembered error gives way to the restore's.
    Log log;
    FakePort usb2("usb2", r::USB2_POWER, log), usb3("usb3", r::USB3_POWER, log);
    usb2.word = 0x0101;
    usb3.word = 0x0200;
    usb2.never_on = true;
    usb3.keep_power_on = true;
    // The first entry belongs to the "off", which succeeds but leaves the bit set. That error is
    // remembered, and the next three entries then use up the attempts to switch on, whose text is
    // the one reported.
    usb3.power_fails = {false, true, true, true};
    std::atomic<bool> cancel{true};
    auto st = r::cycle(usb2, usb3, cancel, [](std::chrono::milliseconds) {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(),
              "could not restore USB power: hub did not restore its port power bit; "
              "USB hub request failed: IOReturn 0xe00002ed");
  }
}

TEST(Restore, ArmedUntilItSucceeds) {
  Log log;
  FakePort usb2("usb2", r::USB2_POWER, log), usb3("usb3", r::USB3_POWER, log);
  {
    // The guard lives in an inner scope so that its destructor has run before the log is counted.
    r::Restore guard(usb2, usb3);
    EXPECT_TRUE(guard.armed());
    EXPECT_TRUE(guard.restore());
    EXPECT_FALSE(guard.armed());
  }
  EXPECT_EQ(count(log, "usb2 on"), 1u);  // a disarmed guard does nothing when dropped
}

TEST(Restore, DescriptorAcceptance) {
  unsigned char ok[64] = {9, 0x29, 4, 0x01, 0, 0, 0};
  EXPECT_TRUE(r::descriptor_ok(ok, 9, 3, 0x29));
  // These calls vary one argument at a time: 7 received bytes are enough and 6 are not, and port 4
  // is accepted against the 4 in the third byte while port 5 is refused.
  EXPECT_TRUE(r::descriptor_ok(ok, 7, 4, 0x29));
  EXPECT_FALSE(r::descriptor_ok(ok, 6, 3, 0x29));   // too short
  EXPECT_FALSE(r::descriptor_ok(ok, 9, 5, 0x29));   // fewer ports
  EXPECT_FALSE(r::descriptor_ok(ok, 9, 3, 0x2A));   // other descriptor type
  unsigned char ganged[64] = {9, 0x29, 4, 0x00, 0, 0, 0};
  EXPECT_FALSE(r::descriptor_ok(ganged, 9, 3, 0x29));
  unsigned char none[64] = {9, 0x29, 4, 0x02, 0, 0, 0};
  EXPECT_FALSE(r::descriptor_ok(none, 9, 3, 0x29));
  // A fourth byte of 0x09 is accepted like 0x01, although 0x00 and 0x02 are refused above.
  unsigned char ss[64] = {12, 0x2A, 4, 0x09, 0, 0, 0};
  EXPECT_TRUE(r::descriptor_ok(ss, 12, 4, 0x2A));
}

TEST(HubExports, VisibleInTheDynamicSymbolTable) {
  for (const char* sym : {"zarv_hub_open", "zarv_hub_close", "zarv_hub_request"}) {
    // The lookup goes through the running program's global symbols, so null means that the name
    // was linked in without being exported, or not at all.
    EXPECT_NE(::dlsym(RTLD_DEFAULT, sym), nullptr) << sym;
  }
}

TEST(HubExports, OpenFindsExactlyOneHubAtTheLocation) {
  FakeTree tree({
      {"hub", "--location", "0x01100000", "--vid", "05e3", "--pid", "0610"},
      {"hub", "--location", "0x01200000", "--vid", "05e3", "--pid", "0620"},
      {"plug", "--name", "ttyUSB0", "--vid", "0403", "--pid", "6001", "--location", "0x01300000", "--no-node"},
      {"plug", "--name", "ttyUSB1", "--vid", "0403", "--pid", "6001", "--location", "0x01110000", "--no-node"},
  });
  ::setenv("ZARV_SYSFS_ROOT", tree.sys().c_str(), 1);
  ::setenv("ZARV_DEV_ROOT", tree.dev().c_str(), 1);
  struct Case {
    uint32_t location;
    uint16_t vid, pid;
    int32_t want;
  };
  const Case cases[] = {
      {0x01100000, 0x05e3, 0x0610, 0},
      {0x01400000, 0x05e3, 0x0610, hub::IO_RETURN_NO_DEVICE},  // nothing there
      {0x01100000, 0x05e3, 0x0611, hub::IO_RETURN_NO_DEVICE},  // other product
      {0x01100000, 0x05e4, 0x0610, hub::IO_RETURN_NO_DEVICE},  // other vendor
      {0x01300000, 0x0403, 0x6001, hub::IO_RETURN_NO_DEVICE},  // not a hub
  };
  for (const Case& c : cases) {
    // Starts out non-null, so the check below proves that a failed open clears the handle.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(zarv_hub_open(c.location, c.vid, c.pid, &h), c.want) << std::hex << c.location;
    if (c.want != 0) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    // The fake usbfs node is a plain file: a control request is refused, and the count is 0.
    unsigned char buf[4] = {};
    // 77 is a value the call would not produce by itself; finding 0 afterwards shows that the
    // count is written on failure too.
    uint32_t done = 77;
    EXPECT_EQ(zarv_hub_request(h, 0xA3, 0, 0, 1, buf, 4, &done), hub::IO_RETURN_UNSUPPORTED);
    EXPECT_EQ(done, 0u);
    done = 77;
    // A request without data passes a null buffer with length 0. It gets as far as the one before
    // and is not turned away as a bad argument.
    EXPECT_EQ(zarv_hub_request(h, 0x23, 1, 8, 1, nullptr, 0, &done), hub::IO_RETURN_UNSUPPORTED);
    EXPECT_EQ(done, 0u);
    zarv_hub_close(h);
  }
  // Through the recovery's hub wrapper, a refused request is its error text.
  auto opened = r::Hub::open(device(0x01100000), 1);
  ASSERT_TRUE(opened) << opened.error().display();
  auto st = (*opened)->status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "USB hub request failed: IOReturn 0xe00002c7");

  // A whole recovery on this tree gets through the topology checks and fails at the first
  // hub request.
  std::atomic<bool> cancel{false};
  // Without a platform argument the recovery works on the tree set up above. Port 2 means
  // 0x01120000 and 0x01220000, where nothing is plugged in, whereas port 1 is taken by ttyUSB1 at
  // 0x01110000.
  auto res = r::recover(r::UsbRecovery{0x01100000, 0x01200000, 2}, cancel);
  EXPECT_EQ(skip_reason(res), "error: USB hub request failed: IOReturn 0xe00002c7");
  // With a device behind the port there is nothing to recover.
  EXPECT_EQ(skip_reason(r::recover(r::UsbRecovery{0x01100000, 0x01200000, 1}, cancel)),
            "USB device already enumerated at or below 0x01110000");
  ::unsetenv("ZARV_SYSFS_ROOT");
  ::unsetenv("ZARV_DEV_ROOT");
  // A null place for the handle is reported as a bad argument and not as a missing device.
  EXPECT_EQ(zarv_hub_open(0x01100000, 0x05e3, 0x0610, nullptr), hub::IO_RETURN_BAD_ARGUMENT);
}

TEST(HubExports, ErrnoMapping) {
  EXPECT_EQ(hub::io_return_from_errno(0), 0);
  EXPECT_EQ(hub::io_return_from_errno(ENODEV), hub::IO_RETURN_NO_DEVICE);
  EXPECT_EQ(hub::io_return_from_errno(ETIMEDOUT), hub::IO_RETURN_TIMEOUT);
  EXPECT_EQ(hub::io_return_from_errno(EPIPE), hub::IO_USB_PIPE_STALLED);
  EXPECT_EQ(hub::io_return_from_errno(EACCES), hub::IO_RETURN_NOT_PRIVILEGED);
  // EIO has no code of its own in this table and comes out as the general error.
  EXPECT_EQ(hub::io_return_from_errno(EIO), hub::IO_RETURN_ERROR);
}
