#pragma once
// Power-cycling the hub port of a vanished USB device: the port is switched off on the USB 2
// hub and its USB 3 companion for 15 s and on again, with guards before the cut (one cycle
// at a time, the expected topology, ready port status twice) and a restore guard after it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "serial/discovery.h"
#include "serial/usb_recovery.h"

namespace zarv_serial::recovery {

// Power control of one hub port.
class PortPower {
 public:
  virtual ~PortPower() = default;
  // wPortStatus as a USB hub reports it.
  virtual zarv_base::Result<uint16_t> status() = 0;
  virtual zarv_base::Status power(bool on) = 0;
};

// An opened hub with the downstream port in question.
class HubPort : public PortPower {
 public:
  // Nothing, or an error when the hub does not advertise individual port power switching.
  virtual zarv_base::Status descriptor(uint8_t type) = 0;
};

// A hub opened through the C exports; closed when dropped.
class Hub final : public HubPort {
 public:
  static zarv_base::Result<std::unique_ptr<Hub>> open(const discovery::UsbIdentity& hub, uint8_t port);
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  zarv_base::Status descriptor(uint8_t type) override;
  zarv_base::Result<uint16_t> status() override;
  zarv_base::Status power(bool on) override;

 private:
  Hub(void* handle, uint8_t port) : handle_(handle), port_(port) {}
  void* handle_;
  uint8_t port_;
};

// Whether a hub descriptor reply allows switching `port` on its own.
bool descriptor_ok(const unsigned char* reply, uint32_t done, uint8_t port, uint8_t type);

// Promises to switch both ports back on: dropped while still armed, it tries once more.
class Restore {
 public:
  Restore(PortPower& usb2, PortPower& usb3) : usb2_(usb2), usb3_(usb3) {}
  ~Restore();
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

  // Up to 3 attempts per port; stays armed only when it failed.
  zarv_base::Status restore();
  bool armed() const { return armed_; }

 private:
  PortPower& usb2_;
  PortPower& usb3_;
  bool armed_ = true;
};

struct Cycled {
  bool operator==(const Cycled&) const = default;
};
struct Skipped {
  std::string reason;
  bool operator==(const Skipped&) const = default;
};
using Outcome = std::variant<Cycled, Skipped>;

// One cycle at a time in the process; never waited for.
extern std::mutex CYCLE_LOCK;

inline constexpr uint16_t USB2_READY_MASK = 0x010F, USB2_READY = 0x0101, USB2_POWER = 0x0100;
inline constexpr uint16_t USB3_READY_MASK = 0x020B, USB3_READY = 0x0200, USB3_POWER = 0x0200;

// Nothing for 0, else "USB hub request failed: IOReturn 0x…".
zarv_base::Status check(int32_t code);

// Nothing, or why the snapshot's devices rule out a cycle.
std::optional<std::string> topology(const UsbRecovery& recovery, const std::vector<discovery::UsbIdentity>& devices);

using Sleep = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

// Off, verify, up to 15 s (cancel checked before each 100 ms sleep), then restore.
zarv_base::Status cycle(PortPower& usb2, PortPower& usb3, const std::atomic<bool>& cancel,
                        const Sleep& sleep = real_sleep);

// What a recovery needs of the system; the real one reads sysfs and opens hubs via usbfs.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual zarv_base::Result<discovery::UsbSnapshot> snapshot() = 0;
  virtual zarv_base::Result<std::unique_ptr<HubPort>> open_hub(const discovery::UsbIdentity& hub, uint8_t port) = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The platform under the current roots.
std::unique_ptr<Platform> system_platform();

// One guarded power cycle of the configured hub port. Blocks up to about 15 s.
zarv_base::Result<Outcome> recover(const UsbRecovery& recovery, const std::atomic<bool>& cancel);
zarv_base::Result<Outcome> recover(const UsbRecovery& recovery, const std::atomic<bool>& cancel, Platform& platform);

}  // namespace zarv_serial::recovery
