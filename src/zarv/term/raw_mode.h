#pragma once
// Raw mode for the person's terminal, and the guarantee that the settings from before come
// back: when the guard is dropped, when the program terminates abnormally (std::terminate) and
// on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), which first restore the
// terminal and then take their usual course.
#include <termios.h>

#include <optional>

#include "base/error.h"

namespace zarv::term {

// The settings of standard input saved by the first successful enter(); never replaced, so
// entering raw mode twice still restores what the terminal had before the first time.
const std::optional<termios>& original();

class RawMode {
 public:
  // Saves the settings (once per process, with the restoring hooks), then switches standard
  // input to raw mode at once. The error is the system's (standard input not a terminal ...).
  static zarv_base::Result<RawMode> enter();

  RawMode(RawMode&& o) noexcept : active_(o.active_) { o.active_ = false; }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  // Puts the saved settings back on standard input.
  ~RawMode();

 private:
  RawMode() = default;
  bool active_ = true;
};

// Writes the saved settings back to standard input, when there are any; safe in a signal
// handler.
void restore_original();

}  // namespace zarv::term
