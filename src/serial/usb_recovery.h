#pragma once
// The hub port a configured port's device is plugged into, named by the locations of a
// USB 2 hub and its USB 3 companion and the downstream port number they share.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace zarv_serial::recovery {

struct UsbRecovery {
  uint32_t usb2_hub = 0;
  uint32_t usb3_hub = 0;
  uint8_t port = 0;  // 1..15

  // Nothing, or "use two distinct USB hub locations with room for a downstream port (1..15)".
  zarv_base::Status validate() const;
  // The location of the device behind `port` of the USB 2 hub. Only for a valid setting.
  uint32_t device_location() const;

  bool operator==(const UsbRecovery&) const = default;
};

inline constexpr const char* INVALID_RECOVERY_TEXT =
    "use two distinct USB hub locations with room for a downstream port (1..15)";

// The shift (16, 12, 8, 4 or 0) of the first zero 4-bit group below a hub's first level,
// when the location is usable as a hub: level one is set, a zero group exists and nothing
// is set at or below it.
std::optional<unsigned> free_group_shift(uint32_t hub_location);

// The location of whatever is plugged into `port` of the hub at `hub_location`; the hub
// must be usable.
uint32_t port_location(uint32_t hub_location, uint8_t port);

}  // namespace zarv_serial::recovery
