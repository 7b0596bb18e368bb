#pragma once
// Exclusive opening of a serial device and control of its line: raw 8N1 at any rate the
// driver accepts, break, and the DTR and RTS modem lines. Plain blocking system calls.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zarv_serial::port {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), exclusive_(std::exchange(o.exclusive_, false)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset(std::exchange(o.fd_, -1));
      exclusive_ = std::exchange(o.exclusive_, false);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up; close a terminal from `open` with `close_device`.
  int release() {
    exclusive_ = false;
    return std::exchange(fd_, -1);
  }
  void reset(int fd = -1);
  // The descriptor holds a terminal in exclusive mode (set by `open`): closing it first
  // ends exclusive mode.
  void mark_exclusive() { exclusive_ = true; }

 private:
  int fd_ = -1;
  bool exclusive_ = false;
};

// Ends exclusive mode (TIOCNXCL), then closes. A pseudo-terminal keeps exclusive mode after
// its last close for as long as its master is open, so without this a process without
// CAP_SYS_ADMIN could never reopen it.
void close_device(int fd);

// Why `open` failed. Gone and Busy carry nothing: the caller words them.
struct OpenError {
  enum class Kind { Gone, Busy, Io };
  Kind kind = Kind::Io;
  std::optional<zarv_base::Error> io;  // set for Io

  static OpenError gone() { return {Kind::Gone, std::nullopt}; }
  static OpenError busy() { return {Kind::Busy, std::nullopt}; }
  static OpenError from(zarv_base::Error e) { return {Kind::Io, std::move(e)}; }
  // "device gone", "device busy", or the I/O error's text.
  std::string display() const;
};

inline constexpr const char* REFUSED_1200_TEXT =
    "1200 baud reboots many boards (RP2040, Arduino, ESP32-S2/S3 CDC) into their bootloader; refused";

// Opens the device read-write, non-blocking, exclusively (TIOCEXCL and a non-blocking
// flock), configured raw 8N1 at `baud`, with DTR and RTS raised. Blocking.
std::expected<Fd, OpenError> open(std::string_view path, uint32_t baud);

// Raw 8N1, no flow control, VMIN 1 / VTIME 0, at `baud`. 1200 is refused before any
// system call: it sends many boards into their boot loader.
zarv_base::Status configure(int fd, uint32_t baud);

// Like configure, except that 1200 only sets the line speed.
zarv_base::Status set_speed_unchecked(int fd, uint32_t baud);

zarv_base::Status set_break(int fd, bool on);

// Reads the modem bits, sets or clears DTR and RTS where given, writes the bits back.
zarv_base::Status set_lines(int fd, std::optional<bool> dtr, std::optional<bool> rts);

// ---- arbitrary rates (TCSETS2 with BOTHER; its own translation unit because the kernel's
// termios headers clash with the C library's) -------------------------------------------

// Sets input and output speed to exactly `baud`, leaving every other attribute.
zarv_base::Status set_custom_speed(int fd, uint32_t baud);
// The output speed the terminal reports, in baud.
zarv_base::Result<uint32_t> read_speed(int fd);

}  // namespace zarv_serial::port
