/*
 * Turns a change of a port's standing into one sentence for people, taking the first check that
 * fits, so the order of the checks decides which of several simultaneous changes is named.
 */
#include "daemon/actor/standing.h"

#include "base/fmt.h"

namespace zarv_daemon::actor {

std::string change_reason(ChangeCause cause, const Standing& before, const Standing& after,
                          const zarv_proto::control::Mode& mode, std::optional<std::string_view> borrower) {
  using zarv_proto::control::name;
  // The person's own acts first: they explain the mode change that follows them.
  if (after.frozen && !before.frozen) return "all ports were frozen by the human";
  if (cause == ChangeCause::TakeBack) return "the human took the console back";
  if (after.mode != before.mode) return "the port's mode changed to " + mode.label();
  if (after.lent && !before.lent) return fmt::format("the port was lent to {}", borrower.value_or("another program"));
  if (!after.lent && before.lent) return "the port came back from a loan";
  if (before.open && !after.open) return "the port's device closed";
  // Comes after the mode, loan and device checks, so a settings change that also moved the mode is
  // told as the mode change.
  if (cause == ChangeCause::Settings) return "the port's settings changed";
  if (after.context != before.context)
    return fmt::format("the console changed from {} to {}", name(before.context), name(after.context));
  return "console state or permissions changed";
}

}  // namespace zarv_daemon::actor
