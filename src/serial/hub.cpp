/*
 * Lets C callers reach one USB hub on Linux: a sysfs scan picks the hub, its usbfs node is opened,
 * and control requests go through that descriptor. The open call hands out a heap-allocated handle
 * that owns the descriptor; the request call borrows it and the close call ends it, so no request
 * may follow a close. Errno values from the directory listing, the open and the ioctl become
 * IOReturn codes through one table.
 */
#include "serial/hub.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "serial/discovery.h"
#include "serial/sysfs.h"

namespace zarv_serial::hub {

// Several errno values share a code, so the mapping cannot be reversed: ENODEV and ESHUTDOWN both
// give IO_RETURN_NO_DEVICE. A value without a case gives IO_RETURN_ERROR, never success.
int32_t io_return_from_errno(int err) {
  switch (err) {
    case 0: return IO_RETURN_SUCCESS;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN: return IO_RETURN_NO_DEVICE;
    case EACCES:
    case EPERM: return IO_RETURN_NOT_PRIVILEGED;
    case EINVAL:
    case EFAULT: return IO_RETURN_BAD_ARGUMENT;
    case EBUSY: return IO_RETURN_EXCLUSIVE_ACCESS;
    case ENOTTY:
    case ENOSYS:
    case EOPNOTSUPP: return IO_RETURN_UNSUPPORTED;
    case ETIMEDOUT: return IO_RETURN_TIMEOUT;
    case EPIPE: return IO_USB_PIPE_STALLED;
    case ENOMEM: return IO_RETURN_NO_MEMORY;
    case EOVERFLOW: return IO_RETURN_OVERRUN;
    case EPROTO:
    case EILSEQ: return IO_RETURN_NOT_RESPONDING;
    default: return IO_RETURN_ERROR;
  }
}

namespace {

struct Handle {
  int fd;
};

}  // namespace

}  // namespace zarv_serial::hub

using namespace zarv_serial;

extern "C" int32_t zarv_hub_open(uint32_t location, uint16_t vendor, uint16_t product, void** out) {
  if (!out) return hub::IO_RETURN_BAD_ARGUMENT;
  *out = nullptr;
  const discovery::Roots roots = discovery::Roots::from_env();
  const std::string dir = roots.sysfs + "/bus/usb/devices";
  auto names = sysfs::list_dir(dir);
  if (!names) return errno == ENOENT ? hub::IO_RETURN_NO_DEVICE : hub::io_return_from_errno(errno);
  // Counts devices at the location before vendor, product and class are compared, so a second
  // device there fails the open even when one hub matches.
  int at_location = 0;
  std::optional<std::string> candidate;
  for (const std::string& name : *names) {
    auto real = sysfs::real_path(dir + "/" + name);
    if (!real || !sysfs::is_usb_device_dir(*real)) continue;
    if (discovery::location_from_sysfs_name(name).value_or(0) != location) continue;
    ++at_location;
    // An empty optional never equals the wanted id, so a device whose id could not be read is
    // passed over.
    if (sysfs::read_hex(*real + "/idVendor") != std::optional<uint64_t>(vendor)) continue;
    if (sysfs::read_hex(*real + "/idProduct") != std::optional<uint64_t>(product)) continue;
    auto cls = sysfs::read_hex(*real + "/bDeviceClass");
    if (!cls || *cls != 9) continue;
    candidate = *real;
  }
  if (!candidate || at_location != 1) return hub::IO_RETURN_NO_DEVICE;
  auto bus = sysfs::read_dec(*candidate + "/busnum");
  auto dev = sysfs::read_dec(*candidate + "/devnum");
  if (!bus || !dev) return hub::IO_RETURN_NO_DEVICE;
  char node[64];
  // Both numbers are padded to three digits, as usbfs names its nodes: bus 1, device 5 gives
  // /bus/usb/001/005 below roots.dev.
  std::snprintf(node, sizeof node, "/bus/usb/%03u/%03u", static_cast<unsigned>(*bus), static_cast<unsigned>(*dev));
  int fd = ::open((roots.dev + node).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return hub::io_return_from_errno(errno);
  // With nothrow a failed allocation comes back as null instead of an exception crossing the C
  // boundary. No handle owns the descriptor yet, so that path closes it by hand.
  auto* h = new (std::nothrow) hub::Handle{fd};
  if (!h) {
    ::close(fd);
    return hub::IO_RETURN_NO_MEMORY;
  }
  *out = h;
  return hub::IO_RETURN_SUCCESS;
}

extern "C" void zarv_hub_close(void* handle) {
  auto* h = static_cast<hub::Handle*>(handle);
  if (!h) return;
  ::close(h->fd);
  delete h;
}

extern "C" int32_t zarv_hub_request(void* handle, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                    uint16_t wIndex, void* data, uint16_t wLength, uint32_t* done) {
  if (done) *done = 0;
  auto* h = static_cast<hub::Handle*>(handle);
  // Null data is accepted only with a zero length.
  if (!h || (!data && wLength > 0)) return hub::IO_RETURN_BAD_ARGUMENT;
  unsigned char dummy = 0;
  usbdevfs_ctrltransfer ctrl{};
  ctrl.bRequestType = bmRequestType;
  ctrl.bRequest = bRequest;
  ctrl.wValue = wValue;
  ctrl.wIndex = wIndex;
  ctrl.wLength = wLength;
  ctrl.timeout = 1000;
  // Requests without data still carry a valid address; with wLength 0 the dummy byte is not used
  // for a transfer.
  ctrl.data = data ? data : &dummy;
  int r;
  do {
    // A signal can interrupt the call, and the same request is then issued again. A non-negative
    // result is the number of bytes transferred.
    r = ::ioctl(h->fd, USBDEVFS_CONTROL, &ctrl);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return hub::io_return_from_errno(errno);
  if (done) *done = static_cast<uint32_t>(r);
  return hub::IO_RETURN_SUCCESS;
}
