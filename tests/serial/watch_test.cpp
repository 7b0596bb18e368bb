/*
 * Checks that the device watch calls back once for a plugged or unplugged serial device and stays
 * silent after it is dropped. The callback arrives on another thread, where a recorder lists the
 * devices again and stores how many it found; the test thread waits on the recorder's condition
 * variable. The filter for kernel event messages is tested separately on literal strings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_tree.h"
#include "serial/discovery.h"
#include "serial/watch.h"

namespace d = zarv_serial::discovery;
namespace w = zarv_serial::watch;
using namespace std::chrono_literals;
using zarv_serial_test::FakeTree;

namespace {

// Counts callbacks and remembers what discovery saw inside each.
struct Recorder {
  // Guards the call count and the list of sizes, which the watching thread writes and the test
  // reads.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::vector<size_t> seen;

  void on_change(const d::Roots& roots) {
    auto nodes = d::enumerate(roots);
    std::lock_guard lock(mu);
    ++calls;
    // 999 marks a failed listing, so it shows up in the final comparison and cannot pass for a
    // real count.
    seen.push_back(nodes ? nodes->size() : 999);
    cv.notify_all();
  }
  bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    // The condition is checked before waiting, so a callback that came earlier is not missed. More
    // calls than asked for also satisfy it, which is why the tests compare the exact count
    // afterwards.
    return cv.wait_for(lock, limit, [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

}  // namespace

TEST(DeviceWatch, OneCallbackPerPlugAndUnplug) {
  FakeTree tree({
      {"plug", "--name", "ttyUSB0", "--vid", "0403", "--pid", "6001", "--tty", "/dev/null"},
  });
  Recorder rec;
  // The callback refers to this variable and to the recorder, so both are declared before the
  // handle and outlive it.
  d::Roots roots = tree.roots();
  auto handle = w::watch([&] { rec.on_change(roots); }, roots);
  ASSERT_TRUE(handle) << handle.error().display();

  // The device already present causes no call.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.count(), 0);

  tree.run({"plug", "--name", "ttyACM0", "--vid", "2e8a", "--pid", "000a", "--tty", "/dev/null"});
  ASSERT_TRUE(rec.wait_for(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.count(), 1);

  tree.run({"unplug", "--name", "ttyUSB0"});
  ASSERT_TRUE(rec.wait_for(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.count(), 2);

  // Each call saw the finished change: the node is created last and removed last.
  std::lock_guard lock(rec.mu);
  // Two devices after ttyACM0 joined ttyUSB0, then one after ttyUSB0 left.
  EXPECT_EQ(rec.seen, (std::vector<size_t>{2, 1}));
}

TEST(DeviceWatch, StopsWhenDropped) {
  FakeTree tree;
  Recorder rec;
  d::Roots roots = tree.roots();
  auto handle = w::watch([&] { rec.on_change(roots); }, roots);
  ASSERT_TRUE(handle) << handle.error().display();
  handle->reset();
  tree.run({"plug", "--name", "ttyUSB0", "--vid", "0403", "--pid", "6001", "--tty", "/dev/null"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.count(), 0);
}

TEST(DeviceWatch, MissingDevRootIsAnError) {
  auto handle = w::watch([] {}, d::Roots{"/sys", "/nonexistent-zarv-dev"});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "cannot watch /nonexistent-zarv-dev");
}

TEST(DeviceWatch, UeventFilter) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs that separate the fields; a plain literal would be cut at the
  // first one.
  EXPECT_TRUE(w::is_tty_change("add@/devices/x/ttyUSB0\0ACTION=add\0DEVPATH=/devices/x\0SUBSYSTEM=tty\0"s));
  EXPECT_TRUE(w::is_tty_change("remove@/x\0ACTION=remove\0SUBSYSTEM=tty\0DEVNAME=ttyACM0\0"s));
  EXPECT_FALSE(w::is_tty_change("change@/x\0ACTION=change\0SUBSYSTEM=tty\0"s));
  EXPECT_FALSE(w::is_tty_change("add@/x\0ACTION=add\0SUBSYSTEM=usb\0"s));
  // The value has to match as a whole, so "ttyx" is not accepted for "tty".
  EXPECT_FALSE(w::is_tty_change("add@/x\0ACTION=add\0SUBSYSTEM=ttyx\0"s));
  EXPECT_FALSE(w::is_tty_change(""));
  EXPECT_FALSE(w::is_tty_change("ACTION=add SUBSYSTEM=tty"));
}
