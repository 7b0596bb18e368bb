// Arbitrary line speeds through the kernel's termios2 interface.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "serial/port.h"

namespace zarv_serial::port {

zarv_base::Status set_custom_speed(int fd, uint32_t baud) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return zarv_base::fail_errno(errno);
  // BOTHER in place of a rate constant tells the kernel to take the rate from c_ispeed and
  // c_ospeed.
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  // The input rate has its own field, IBSHIFT bits higher; left at zero, input would follow the
  // output rate.
  tio.c_cflag &= ~(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return zarv_base::fail_errno(errno);
  return {};
}

zarv_base::Result<uint32_t> read_speed(int fd) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return zarv_base::fail_errno(errno);
  return tio.c_ospeed;
}

}  // namespace zarv_serial::port
