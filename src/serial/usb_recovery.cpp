#include "serial/usb_recovery.h"

namespace zarv_serial::recovery {

std::optional<unsigned> free_group_shift(uint32_t hub) {
  if (((hub >> 20) & 0xF) == 0) return std::nullopt;
  for (unsigned shift : {16u, 12u, 8u, 4u, 0u}) {
    if (((hub >> shift) & 0xF) != 0) continue;
    // Every bit at or below the free group must be clear: a hole in the path is no path.
    uint32_t below = (shift + 4 >= 32) ? 0xFFFFFFFFu : ((1u << (shift + 4)) - 1);
    if ((hub & below) != 0) return std::nullopt;
    return shift;
  }
  return std::nullopt;
}

uint32_t port_location(uint32_t hub, uint8_t port) {
  auto shift = free_group_shift(hub);
  if (!shift) return hub;
  return hub | (uint32_t{port} << *shift);
}

zarv_base::Status UsbRecovery::validate() const {
  if (usb2_hub == usb3_hub || port < 1 || port > 15 || !free_group_shift(usb2_hub) ||
      !free_group_shift(usb3_hub)) {
    return zarv_base::fail(zarv_base::ErrorKind::InvalidInput, INVALID_RECOVERY_TEXT);
  }
  return {};
}

uint32_t UsbRecovery::device_location() const { return port_location(usb2_hub, port); }

}  // namespace zarv_serial::recovery
