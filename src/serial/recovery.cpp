/*
 * Power-cycles one port that appears on two hubs, a USB 2 and a USB 3 one, to bring back a device
 * that no longer enumerates. recover does the checking: it takes the process-wide lock, examines
 * the device tree, opens both hubs, and reads descriptors and port status, then repeats the tree
 * and status checks just before cycle cuts the power. From then on a Restore guard is responsible
 * for switching both sides on again. Skipped means the power was never touched, and errors travel
 * as Status or Result.
 */
#include "serial/recovery.h"

#include <cstdio>
#include <thread>

#include "serial/hub.h"

namespace zarv_serial::recovery {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::Result;
using zarv_base::Status;

// Held by recover from before the first snapshot until it returns, so two recoveries in this
// process cannot overlap.
std::mutex CYCLE_LOCK;

namespace {

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::unexpected<Error> failure(std::string text) { return zarv_base::fail(ErrorKind::Other, std::move(text)); }

constexpr const char* NOT_READY =
    "port is unplugged, enabled, unpowered, suspended, overcurrent, or its companion is occupied";

}  // namespace

Status check(int32_t code) {
  if (code == 0) return {};
  // The cast prints the negative code in its usual form: -536870208 appears as 0xe00002c0.
  return failure("USB hub request failed: IOReturn 0x" + hex8(static_cast<uint32_t>(code)));
}

// ---- hubs ---------------------------------------------------------------------------------

bool descriptor_ok(const unsigned char* reply, uint32_t done, uint8_t port, uint8_t type) {
  // The reply must be long enough to hold the fields read here, be of the requested type, count at
  // least as many ports as the one wanted, and have 01 in the low two bits of byte 3, which stands
  // for per-port power switching. A byte of 0x09 passes; 0x00 means ports switched together and
  // fails.
  return done >= 7 && reply[1] == type && reply[2] >= port && (reply[3] & 0x03) == 0x01;
}

Result<std::unique_ptr<Hub>> Hub::open(const discovery::UsbIdentity& hub, uint8_t port) {
  void* handle = nullptr;
  if (auto st = check(zarv_hub_open(hub.location, hub.vid, hub.pid, &handle)); !st) return std::unexpected(st.error());
  if (!handle) return failure("null USB hub interface");
  // The new Hub owns the handle and closes it in its destructor; the port is kept for the later
  // requests.
  return std::unique_ptr<Hub>(new Hub(handle, port));
}

Hub::~Hub() { zarv_hub_close(handle_); }

Status Hub::descriptor(uint8_t type) {
  unsigned char buf[64] = {};
  uint32_t done = 0;
  // The descriptor type goes in the high byte of wValue, so 0x29 is sent as 0x2900.
  if (auto st = check(zarv_hub_request(handle_, 0xA0, 6, static_cast<uint16_t>(type << 8), 0, buf, 64, &done)); !st) {
    return st;
  }
  if (!descriptor_ok(buf, done, port_, type)) return failure("hub does not advertise individual power switching for this port");
  return {};
}

Result<uint16_t> Hub::status() {
  unsigned char buf[4] = {};
  uint32_t done = 0;
  if (auto st = check(zarv_hub_request(handle_, 0xA3, 0, 0, port_, buf, 4, &done)); !st) {
    return std::unexpected(st.error());
  }
  // The reply is two 16-bit words, and a shorter one is rejected even if the first word arrived.
  if (done != 4) return failure("short USB port status response");
  // Little-endian: bytes 03 01 give 0x0103. The second word, which records changes, is ignored.
  return static_cast<uint16_t>(buf[0] | (buf[1] << 8));
}

Status Hub::power(bool on) {
  unsigned char dummy = 0;
  uint32_t done = 0;
  // Request 3 sets and request 1 clears feature 8, the port's power. No data stage follows, hence
  // the length 0.
  return check(zarv_hub_request(handle_, 0x23, on ? 3 : 1, 8, port_, &dummy, 0, &done));
}

// ---- restore guard ------------------------------------------------------------------------

Status Restore::restore() {
  std::vector<std::string> kept;
  // Both ports are handled even if the first one fails, so one bad hub does not leave the other
  // side without power.
  for (auto [port, bit] : {std::pair<PortPower*, uint16_t>{&usb2_, USB2_POWER}, {&usb3_, USB3_POWER}}) {
    std::optional<std::string> last;
    // Up to three attempts per port, and an attempt counts only when the status read back shows
    // the power bit. last keeps the latest failure and is emptied by a success.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto st = port->power(true); !st) {
        last = st.error().display();
        continue;
      }
      auto status = port->status();
      if (!status) {
        last = status.error().display();
        continue;
      }
      if ((*status & bit) == 0) {
        last = "hub did not restore its port power bit";
        continue;
      }
      last.reset();
      break;
    }
    if (last) kept.push_back(std::move(*last));
  }
  // Stays armed after a failure, so the destructor tries once more; after a full success the
  // destructor does nothing.
  armed_ = !kept.empty();
  if (kept.empty()) return {};
  std::string text = kept[0];
  for (size_t i = 1; i < kept.size(); ++i) text += "; " + kept[i];
  return failure(std::move(text));
}

Restore::~Restore() {
  // Covers exits that skip the explicit restore, such as an exception from the sleep. A destructor
  // has nobody to report to, so the result is dropped.
  if (armed_) (void)restore();
}

// ---- topology and the cycle ---------------------------------------------------------------

std::optional<std::string> topology(const UsbRecovery& r, const std::vector<discovery::UsbIdentity>& devices) {
  // Each hub must be seen exactly once; with none or two at a location the request could go to the
  // wrong device.
  for (uint32_t hub : {r.usb2_hub, r.usb3_hub}) {
    size_t n = 0;
    for (const auto& d : devices) n += d.location == hub ? 1 : 0;
    if (n != 1) return "expected hub at 0x" + hex8(hub) + " is not uniquely present";
  }
  for (uint32_t hub : {r.usb2_hub, r.usb3_hub}) {
    uint32_t target = port_location(hub, r.port);
    uint32_t keep = 0xFFFFFFFFu;
    // The lowest non-zero hex digit of the target marks its depth, and the mask keeps that digit
    // and those above it. For target 0x14230000 the shift stops at 16 and keep is 0xFFFF0000, so
    // 0x14230000 and 0x14231000 both match, but 0x14240000 does not.
    for (unsigned shift = 0; shift < 32; shift += 4) {
      if (((target >> shift) & 0xF) != 0) {
        keep = shift == 0 ? 0xFFFFFFFFu : ~((1u << shift) - 1);
        break;
      }
    }
    for (const auto& d : devices) {
      if ((d.location & keep) == target) return "USB device already enumerated at or below 0x" + hex8(target);
    }
  }
  return std::nullopt;
}

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Switches both sides off, confirms it, waits and restores. A failure on the way is remembered
// instead of returned, so every such path still reaches the restore.
Status cycle(PortPower& usb2, PortPower& usb3, const std::atomic<bool>& cancel, const Sleep& sleep) {
  // Created before the first power-off, so no exit can bypass it.
  Restore guard(usb2, usb3);
  std::optional<Error> remembered;
  if (auto st = usb2.power(false); !st) {
    // If the first side fails, the second is not switched off, though restore still sends power-on
    // to both.
    remembered = st.error();
  } else if (auto st3 = usb3.power(false); !st3) {
    remembered = st3.error();
  }
  if (!remembered) {
    for (auto [port, bit] : {std::pair<PortPower*, uint16_t>{&usb2, USB2_POWER}, {&usb3, USB3_POWER}}) {
      auto status = port->status();
      if (!status) {
        remembered = status.error();
        break;
      }
      // A hub may accept the request and keep the power on; waiting would then achieve nothing.
      if (*status & bit) {
        remembered = Error(ErrorKind::Other, "hub did not clear both port power bits");
        break;
      }
    }
  }
  if (!remembered) {
    // 150 steps of 100 ms make 15 seconds without power. Cancelling ends the wait within about one
    // step but is not an error: power is restored and the cycle counts as done.
    for (int i = 0; i < 150; ++i) {
      if (cancel.load()) break;
      sleep(std::chrono::milliseconds(100));
    }
  }
  // A failed restore outranks the remembered error, since the port may be left without power.
  if (auto st = guard.restore(); !st) return failure("could not restore USB power: " + st.error().display());
  if (remembered) return zarv_base::fail(std::move(*remembered));
  return {};
}

namespace {

class SystemPlatform final : public Platform {
 public:
  Result<discovery::UsbSnapshot> snapshot() override { return discovery::inspect_usb(); }
  Result<std::unique_ptr<HubPort>> open_hub(const discovery::UsbIdentity& hub, uint8_t port) override {
    auto h = Hub::open(hub, port);
    if (!h) return std::unexpected(h.error());
    return std::unique_ptr<HubPort>(std::move(*h));
  }
  void sleep(std::chrono::milliseconds d) override { real_sleep(d); }
};

// The pointer leads into the snapshot's device list, so the snapshot must outlive its use.
const discovery::UsbIdentity* device_at(const discovery::UsbSnapshot& snap, uint32_t location) {
  for (const auto& d : snap.devices) {
    if (d.location == location) return &d;
  }
  return nullptr;
}

// The masked bits must equal the expected pattern exactly, so an unwanted bit inside the mask
// fails the test just as a missing one does.
bool ready(uint16_t usb2, uint16_t usb3) {
  return (usb2 & USB2_READY_MASK) == USB2_READY && (usb3 & USB3_READY_MASK) == USB3_READY;
}

}  // namespace

std::unique_ptr<Platform> system_platform() { return std::make_unique<SystemPlatform>(); }

Result<Outcome> recover(const UsbRecovery& recovery, const std::atomic<bool>& cancel) {
  auto platform = system_platform();
  return recover(recovery, cancel, *platform);
}

Result<Outcome> recover(const UsbRecovery& recovery, const std::atomic<bool>& cancel, Platform& platform) {
  if (auto st = recovery.validate(); !st) return std::unexpected(st.error());
  // Does not wait: a second caller is turned away at once. As the lock is declared before the
  // hubs, they are closed before it is released.
  std::unique_lock lock(CYCLE_LOCK, std::try_to_lock);
  if (!lock.owns_lock()) return Skipped{"another USB recovery is running"};

  auto snap = platform.snapshot();
  if (!snap) return std::unexpected(snap.error());
  if (auto reason = topology(recovery, snap->devices)) return Skipped{*reason};

  // topology() made sure both hubs are present exactly once.
  auto usb2 = platform.open_hub(*device_at(*snap, recovery.usb2_hub), recovery.port);
  if (!usb2) return std::unexpected(usb2.error());
  auto usb3 = platform.open_hub(*device_at(*snap, recovery.usb3_hub), recovery.port);
  if (!usb3) return std::unexpected(usb3.error());
  // Each hub is asked for its own descriptor type, 0x29 on the USB 2 side and 0x2A on the USB 3
  // side, so swapped hubs are caught here.
  if (auto st = (*usb2)->descriptor(0x29); !st) return std::unexpected(st.error());
  if (auto st = (*usb3)->descriptor(0x2A); !st) return std::unexpected(st.error());

  auto s2 = (*usb2)->status();
  if (!s2) return std::unexpected(s2.error());
  auto s3 = (*usb3)->status();
  if (!s3) return std::unexpected(s3.error());
  if (!ready(*s2, *s3)) return Skipped{NOT_READY};

  // Opening and querying the hubs takes time, in which a device may have appeared below the port.
  // Looking again keeps a working device from losing its power.
  auto again = platform.snapshot();
  if (!again) return std::unexpected(again.error());
  if (auto reason = topology(recovery, again->devices)) return Skipped{*reason};
  // The last point at which cancelling leaves the port untouched; afterwards it only shortens the
  // wait in cycle.
  if (cancel.load()) return Skipped{"cancelled"};

  s2 = (*usb2)->status();
  if (!s2) return std::unexpected(s2.error());
  s3 = (*usb3)->status();
  if (!s3) return std::unexpected(s3.error());
  if (!ready(*s2, *s3)) return Skipped{"port status changed before recovery"};

  auto sleep = [&platform](std::chrono::milliseconds d) { platform.sleep(d); };
  if (auto st = cycle(**usb2, **usb3, cancel, sleep); !st) return std::unexpected(st.error());
  return Cycled{};
}

}  // namespace zarv_serial::recovery
