/*
 * Checks the device source that the daemon uses over sysfs: listing ports, waking a watcher when a
 * device is plugged in, and answering a USB recovery request when no hub is there. A wake-up says
 * only that something changed, so the list is read again after it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fake_tree.h"
#include "serial/device_source.h"

namespace d = zarv_serial::discovery;
namespace r = zarv_serial::recovery;
using namespace std::chrono_literals;
using zarv_daemon::source::DeviceSource;
using zarv_daemon::source::SysfsSource;
using zarv_serial_test::FakeTree;

TEST(DeviceSource, EnumeratesAndWatchesItsRoots) {
  FakeTree tree;
  std::shared_ptr<DeviceSource> source = std::make_shared<SysfsSource>(tree.roots());
  auto none = source->enumerate();
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());

  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  // The callback may run on another thread, hence the lock. It uses `mu`, `cv` and `wakes` by
  // reference, so they are declared before the handle and outlive it.
  auto handle = source->watch([&] {
    std::lock_guard lock(mu);
    ++wakes;
    cv.notify_all();
  });
  ASSERT_TRUE(handle) << handle.error().display();
  tree.run({"plug", "--name", "ttyACM0", "--vid", "2e8a", "--pid", "0005", "--serial", "E6614103",
            "--tty", "/dev/null"});
  {
    std::unique_lock lock(mu);
    // One plug can cause several wakes, so the test asks for at least one. The predicate also
    // covers a wake that came before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return wakes >= 1; }));
  }
  auto nodes = source->enumerate();
  ASSERT_TRUE(nodes) << nodes.error().display();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->front().device_label(), "RP2040 MicroPython 2E8A:0005");
  EXPECT_EQ(nodes->front().identity_label(), "serial E6614103");
  EXPECT_EQ(nodes->front().callout, tree.dev() + "/ttyACM0");
}

TEST(DeviceSource, RecoverySkipsOrFailsWithoutHubs) {
  FakeTree tree;
  SysfsSource source(tree.roots());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto skipped = source.recover_usb(r::UsbRecovery{0x01100000, 0x01200000, 3}, cancel);
  ASSERT_TRUE(skipped) << skipped.error().display();
  // A missing hub is a successful result that carries a reason, not an error.
  ASSERT_TRUE(std::holds_alternative<r::Skipped>(*skipped));
  EXPECT_EQ(std::get<r::Skipped>(*skipped).reason, "expected hub at 0x01100000 is not uniquely present");

  // Both locations are the same here, which makes the request itself invalid and gives an error
  // instead of a skip.
  auto invalid = source.recover_usb(r::UsbRecovery{0x01100000, 0x01100000, 3}, nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), r::INVALID_RECOVERY_TEXT);
}
