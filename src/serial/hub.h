#pragma once
// The three C-callable hub exports: find one USB hub by location, vendor and product id and
// open it (usbfs), send it one control request, release it. Every result is an IOReturn
// code (0 on success); Linux errors are mapped onto the codes the callers know.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZARV_HUB_EXPORT __attribute__((visibility("default"), used))

// Sets *out to null, then to the opened hub on success. 0xe00002c0 when no hub, or not
// exactly one USB device, is at the location.
ZARV_HUB_EXPORT int32_t zarv_hub_open(uint32_t location, uint16_t vendor, uint16_t product, void** out);
// Releases a handle from zarv_hub_open; each handle is closed once.
ZARV_HUB_EXPORT void zarv_hub_close(void* handle);
// One control request with a 1000 ms time-out; always stores the transferred byte count.
ZARV_HUB_EXPORT int32_t zarv_hub_request(void* handle, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                         uint16_t wIndex, void* data, uint16_t wLength, uint32_t* done);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace zarv_serial::hub {

inline constexpr int32_t IO_RETURN_SUCCESS = 0;
inline constexpr int32_t IO_RETURN_ERROR = static_cast<int32_t>(0xe00002bc);
inline constexpr int32_t IO_RETURN_NO_MEMORY = static_cast<int32_t>(0xe00002bd);
inline constexpr int32_t IO_RETURN_NO_DEVICE = static_cast<int32_t>(0xe00002c0);
inline constexpr int32_t IO_RETURN_NOT_PRIVILEGED = static_cast<int32_t>(0xe00002c1);
inline constexpr int32_t IO_RETURN_BAD_ARGUMENT = static_cast<int32_t>(0xe00002c2);
inline constexpr int32_t IO_RETURN_EXCLUSIVE_ACCESS = static_cast<int32_t>(0xe00002c5);
inline constexpr int32_t IO_RETURN_UNSUPPORTED = static_cast<int32_t>(0xe00002c7);
inline constexpr int32_t IO_RETURN_TIMEOUT = static_cast<int32_t>(0xe00002d6);
inline constexpr int32_t IO_RETURN_OVERRUN = static_cast<int32_t>(0xe00002e8);
inline constexpr int32_t IO_RETURN_NOT_RESPONDING = static_cast<int32_t>(0xe00002ed);
inline constexpr int32_t IO_USB_PIPE_STALLED = static_cast<int32_t>(0xe000404f);

// The IOReturn code for a Linux error number.
int32_t io_return_from_errno(int err);

}  // namespace zarv_serial::hub
#endif
