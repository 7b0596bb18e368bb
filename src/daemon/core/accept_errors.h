#pragma once
// Repeated failures of one listener's accept (out of file descriptors, typically, which
// fails every retry): the first is logged, then at most one line per window saying how many
// more came, so the daemon's log does not fill with the same line several times a second.
#include <chrono>

#include "base/log.h"

namespace zarv_daemon {

inline constexpr std::chrono::seconds ACCEPT_ERROR_WINDOW{60};

class AcceptErrors : public zarv_base::Repeats {
 public:
  AcceptErrors() : Repeats(ACCEPT_ERROR_WINDOW) {}
};

}  // namespace zarv_daemon
