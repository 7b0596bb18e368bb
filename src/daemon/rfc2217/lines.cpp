/*
 * Turns a client's DTR and RTS commands into port actions and answer codes, remembering the
 * commanded levels. The caller runs the returned action and, once a boot-loader entry is
 * acknowledged, calls entered, which starts the quiet time that command then checks.
 */
#include "daemon/rfc2217/lines.h"

namespace zarv_daemon::rfc2217 {

actor::ControlOp::Sequence bootloader_entry() {
  using namespace std::chrono_literals;
  return {{sequence::Lines{true, false}, sequence::Wait{50ms}, sequence::Lines{false, false}}};
}

LineAction LineLevels::command(Control c, actor::Instant now) {
  bool dtr_was = dtr_;
  bool rts_was = rts_;
  switch (c) {
    case Control::DtrOn: dtr_ = true; break;
    case Control::DtrOff: dtr_ = false; break;
    case Control::RtsOn: rts_ = true; break;
    case Control::RtsOff: rts_ = false; break;
    default: return std::monostate{};
  }
  // Checked after the level is recorded, so answers to AskDtr and AskRts stay current during the
  // quiet time.
  if (quiet_until_ && now < *quiet_until_) return std::monostate{};
  // With both lines on at first, DtrOff then DtrOn is enough, as RTS was never lowered.
  if (bootloader_ && c == Control::DtrOn && rts_was && !dtr_was) return EnterBootloader{};
  // Only a changed line is set; repeating a level gives a Lines with neither field filled.
  actor::ControlOp::Lines lines;
  if (dtr_ != dtr_was) lines.dtr = dtr_;
  if (rts_ != rts_was) lines.rts = rts_;
  return lines;
}

void LineLevels::entered(actor::Instant now, std::chrono::milliseconds quiet) {
  dtr_ = false;
  rts_ = false;
  quiet_until_ = now + quiet;
}

uint8_t control_answer(Control c, uint8_t raw, const LineLevels& levels) {
  switch (c) {
    case Control::AskFlow:
    case Control::NoFlow:
    case Control::XonXoffFlow:
    case Control::HardwareFlow: return 1;
    // Break is never reported as on: the client only learns what it set.
    case Control::AskBreak: return 6;
    case Control::BreakOn: return 5;
    case Control::BreakOff: return 6;
    case Control::AskDtr: return levels.dtr() ? 8 : 9;
    case Control::DtrOn: return 8;
    case Control::DtrOff: return 9;
    case Control::AskRts: return levels.rts() ? 11 : 12;
    case Control::RtsOn: return 11;
    case Control::RtsOff: return 12;
    case Control::Other: return raw;
  }
  return raw;
}

}  // namespace zarv_daemon::rfc2217
