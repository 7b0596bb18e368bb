#pragma once
// What an RFC 2217 client's SET-CONTROL commands do, decided without touching the port: the
// DTR and RTS levels the client last asked for, the boot-loader entry that an ordinary
// "DTR/RTS reset" client dance turns into, and the value each command is answered with.
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "daemon/actor/actor.h"
#include "daemon/actor/clock.h"
#include "daemon/rfc2217/types.h"

namespace zarv_daemon::rfc2217 {

using zarv_rfc2217::types::Control;

// Run the boot-loader entry: DTR on with RTS off, 50 ms, both off.
struct EnterBootloader {};
// What one line command asks of the port: nothing, a Lines operation, or the boot-loader entry.
using LineAction = std::variant<std::monostate, actor::ControlOp::Lines, EnterBootloader>;

// The three steps of the boot-loader entry.
actor::ControlOp::Sequence bootloader_entry();

class LineLevels {
 public:
  // `bootloader`: whether the port has a boot-loader sequence configured (only its presence
  // matters: it allows the entry above).
  explicit LineLevels(bool bootloader) : bootloader_(bootloader) {}

  // A line command (DtrOn, DtrOff, RtsOn, RtsOff) at `now`: records the commanded level and
  // says what to do to the port. Within the quiet time after an entry, nothing.
  LineAction command(Control c, actor::Instant now);
  // The entry was acknowledged: both lines are off, and line commands until now + quiet only
  // change the recorded levels (the client's own reset dance would undo the entry).
  void entered(actor::Instant now, std::chrono::milliseconds quiet);

  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }

 private:
  bool bootloader_;
  bool dtr_ = true;
  bool rts_ = true;
  std::optional<actor::Instant> quiet_until_;
};

// The SET-CONTROL answer (the value after code 105) once a command was handled.
uint8_t control_answer(Control c, uint8_t raw, const LineLevels& levels);

}  // namespace zarv_daemon::rfc2217
