#pragma once
// The device back end: how the daemon finds, watches and resets the platform's devices (a
// port's actor opens and drives its own device through serial/port.h and serial/holders.h).
// One shared object; every operation blocks and belongs on a blocking thread (watch only
// registers and returns).
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "serial/discovery.h"
#include "serial/recovery.h"
#include "serial/watch.h"

namespace zarv_daemon::source {

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;

  // All serial devices present.
  virtual zarv_base::Result<std::vector<zarv_serial::discovery::SerialNode>> enumerate() = 0;

  // Calls `wake` on every change of the device set, from a thread of the watch; the
  // registration lasts as long as the handle. `wake` must only hand the news over (for
  // example post a notify to the io thread, which stores a wake-up when nobody waits).
  virtual zarv_base::Result<std::unique_ptr<zarv_serial::watch::Watch>> watch(std::function<void()> wake) = 0;

  // One USB power cycle of the configured hub port.
  virtual zarv_base::Result<zarv_serial::recovery::Outcome> recover_usb(
      const zarv_serial::recovery::UsbRecovery& recovery, std::shared_ptr<std::atomic<bool>> cancel) = 0;
};

// The Linux back end: sysfs and the dev root (ZARV_SYSFS_ROOT / ZARV_DEV_ROOT, read when
// made), uevents and inotify, usbfs. Holds nothing but the roots.
class SysfsSource final : public DeviceSource {
 public:
  explicit SysfsSource(zarv_serial::discovery::Roots roots = zarv_serial::discovery::Roots::from_env());

  zarv_base::Result<std::vector<zarv_serial::discovery::SerialNode>> enumerate() override;
  zarv_base::Result<std::unique_ptr<zarv_serial::watch::Watch>> watch(std::function<void()> wake) override;
  zarv_base::Result<zarv_serial::recovery::Outcome> recover_usb(
      const zarv_serial::recovery::UsbRecovery& recovery, std::shared_ptr<std::atomic<bool>> cancel) override;

  const zarv_serial::discovery::Roots& roots() const { return roots_; }

 private:
  zarv_serial::discovery::Roots roots_;
};

}  // namespace zarv_daemon::source
