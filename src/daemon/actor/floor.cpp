/*
 * Keeps mode, freeze and revocations as separate state that grant_refusal weighs together. Nothing
 * here runs on a timer: delegation_over only reports, and a revocation counts until
 * expire_revocations erases it, so callers must drive both.
 */
#include "daemon/actor/floor.h"

#include "base/fmt.h"
#include "daemon/actor/floor_holder.h"
#include "daemon/actor/txn_rules.h"

namespace zarv_daemon::actor {

bool Floor::held_by(std::string_view principal) const { return holds_floor(mode_, principal); }

bool Floor::set_mode(Mode mode, Instant now) {
  // Repeating the same delegation returns before the idle clock restarts, so only touch prolongs
  // it.
  if (mode == mode_) return false;
  if (std::holds_alternative<Mode::Delegated>(mode.value)) activity_ = now;
  mode_ = std::move(mode);
  return true;
}

void Floor::touch(Instant now) {
  if (delegated()) activity_ = now;
}

bool Floor::set_frozen(bool frozen) {
  if (frozen == frozen_) return false;
  frozen_ = frozen;
  return true;
}

// Revoking again replaces the earlier end: with 60 s, calls at 0 and 40 refuse until 100.
void Floor::revoke(const std::string& principal, Instant now) { revoked_[principal] = now + revoke_for_; }

void Floor::expire_revocations(Instant now) {
  std::erase_if(revoked_, [now](const auto& r) { return now >= r.second; });
}

bool Floor::delegation_over(Instant now, uint64_t wall_seconds) const {
  auto* d = std::get_if<Mode::Delegated>(&mode_.value);
  if (!d) return false;
  bool until_passed = wall_seconds >= d->until;
  // The limit is inclusive: with 300 s idle and activity at 1000, 1299 is not idle but 1300 is.
  // Activity later than `now` counts as not idle.
  bool idle = now >= activity_ && now - activity_ >= idle_;
  return until_passed || idle;
}

std::optional<Instant> Floor::idle_deadline() const {
  if (!delegated()) return std::nullopt;
  return activity_ + idle_;
}

std::optional<std::string> Floor::grant_refusal(const GrantFacts& f) const {
  if (f.ended) return "the request ended";
  if (is_revoked(f.principal)) return "the agent's access was revoked";
  if (frozen_) return "all ports are frozen by the human";
  if (std::holds_alternative<Mode::Observe>(mode_.value)) return "the port is in observe mode: agents may only read";
  if (f.lent_to) return fmt::format("the port is lent to {}", *f.lent_to);
  if (f.unfinished_line) return std::string(UNFINISHED_LINE_TEXT);
  if (f.request_generation != f.generation)
    return "console state or permissions changed while the human decided; request the floor again";
  return std::nullopt;
}

}  // namespace zarv_daemon::actor
