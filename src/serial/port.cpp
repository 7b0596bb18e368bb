/*
 * Opens a serial device for one user at a time and sets up its line. open acquires the descriptor,
 * claims it with exclusive mode and a file lock, then hands it to configure, which applies raw 8N1
 * and the rate. Rates with a termios constant are set directly; others go on to the termios2 code.
 * Fd owns the descriptor throughout, so an early return cannot leak it.
 */
#include "serial/port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace zarv_serial::port {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::Status;

// Closes whatever is held, then takes over fd as a descriptor not in exclusive mode; a terminal in
// that mode must be marked again afterwards, as the move assignment does. Called without an
// argument it leaves the object empty.
void Fd::reset(int fd) {
  if (fd_ >= 0) {
    if (exclusive_) {
      close_device(fd_);
    } else {
      ::close(fd_);
    }
  }
  fd_ = fd;
  exclusive_ = false;
}

void close_device(int fd) {
  if (fd < 0) return;
  (void)::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

std::string OpenError::display() const {
  switch (kind) {
    case Kind::Gone: return "device gone";
    case Kind::Busy: return "device busy";
    case Kind::Io: break;
  }
  // The fixed text covers an Io error that carries no detail.
  return io ? io->display() : "i/o error";
}

namespace {

// Rates with a termios constant; all others go through set_custom_speed. (1200 has a
// constant too but is never set this way: configure refuses it.)
std::optional<speed_t> standard_speed(uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return std::nullopt;
  }
}

std::unexpected<Error> io_from_errno(int err) { return zarv_base::fail_errno(err); }

}  // namespace

Status configure(int fd, uint32_t baud) {
  if (baud == 1200) return zarv_base::fail(ErrorKind::Other, REFUSED_1200_TEXT);
  struct termios tio {};
  // Starts from the current attributes, so settings not touched below keep their values.
  if (::tcgetattr(fd, &tio) != 0) return io_from_errno(errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | CRTSCTS);
  // CLOCAL makes the line ignore carrier detect, so a device that never raises it can still be
  // used; CREAD enables the receiver.
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // cfmakeraw clears IXON but leaves IXOFF and IXANY alone, so software flow control is switched
  // off in full here.
  tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
  // A read is satisfied by a single byte, and no timer runs.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (auto std = standard_speed(baud)) {
    if (::cfsetspeed(&tio, *std) != 0) return io_from_errno(errno);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return io_from_errno(errno);
    return {};
  }
  // Applies the raw settings with 9600 as a placeholder; set_custom_speed then reads them back and
  // replaces only the rate. At 250000 baud the line is thus briefly at 9600, and it stays there if
  // the second step fails.
  if (::cfsetspeed(&tio, B9600) != 0) return io_from_errno(errno);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return io_from_errno(errno);
  return set_custom_speed(fd, baud);
}

Status set_speed_unchecked(int fd, uint32_t baud) {
  // Skips configure and its refusal, so framing and raw mode stay as an earlier call left them.
  if (baud == 1200) return set_custom_speed(fd, 1200);
  return configure(fd, baud);
}

// The break condition lasts until a call with false ends it; the caller does the timing.
Status set_break(int fd, bool on) {
  if (::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) != 0) return io_from_errno(errno);
  return {};
}

Status set_lines(int fd, std::optional<bool> dtr, std::optional<bool> rts) {
  int bits = 0;
  if (::ioctl(fd, TIOCMGET, &bits) != 0) return io_from_errno(errno);
  // An absent value leaves its bit as read, so dtr=false with no rts clears TIOCM_DTR alone. Both
  // lines then change in one TIOCMSET.
  auto apply = [&bits](std::optional<bool> want, int bit) {
    if (!want) return;
    if (*want) {
      bits |= bit;
    } else {
      bits &= ~bit;
    }
  };
  apply(dtr, TIOCM_DTR);
  apply(rts, TIOCM_RTS);
  if (::ioctl(fd, TIOCMSET, &bits) != 0) return io_from_errno(errno);
  return {};
}

std::expected<Fd, OpenError> open(std::string_view given, uint32_t baud) {
  std::string path(given);
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(OpenError::from(Error(ErrorKind::Other, "file name contained an unexpected NUL byte")));
  }
  // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the device from
  // becoming the controlling terminal.
  Fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT || err == ENXIO) return std::unexpected(OpenError::gone());
    if (err == EBUSY) return std::unexpected(OpenError::busy());
    return std::unexpected(OpenError::from(Error::from_errno(err)));
  }
  // From here every failed path returns early and the Fd closes the descriptor.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) {
    int err = errno;
    if (err == EBUSY) return std::unexpected(OpenError::busy());
    return std::unexpected(OpenError::from(Error::from_errno(err)));
  }
  fd.mark_exclusive();
  // TIOCEXCL does not stop privileged openers or those who already had the device open; the lock
  // also detects such a holder if it uses flock. The lock ends when the descriptor is closed.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return std::unexpected(OpenError::busy());
    return std::unexpected(OpenError::from(Error::from_errno(err)));
  }
  if (auto st = configure(fd.get(), baud); !st) return std::unexpected(OpenError::from(std::move(st.error())));
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd.get(), TIOCMBIS, &lines);  // ptys and some adapters have no modem lines
  return fd;
}

}  // namespace zarv_serial::port
