#pragma once
// Who may write to a port: its mode (shared, observe, delegated to an agent), the freeze of
// all ports, when a delegation last saw activity, and the agents revoked for a while. Pure:
// callers pass the times; the actor journals and publishes the changes.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/actor/clock.h"
#include "proto/control.h"

namespace zarv_daemon::actor {

// What a grant of the floor is judged against besides the floor itself.
struct GrantFacts {
  bool ended = false;  // the requester stopped waiting
  std::string_view principal;
  std::optional<std::string_view> lent_to;
  bool unfinished_line = false;  // a person has typed part of a line
  uint64_t request_generation = 0;
  uint64_t generation = 0;
};

class Floor {
 public:
  using Mode = zarv_proto::control::Mode;

  // `idle`: a delegation without activity this long ends; `revoke_for`: how long a revoked
  // agent is refused.
  Floor(Mode mode, Instant now, std::chrono::seconds idle, std::chrono::seconds revoke_for)
      : mode_(std::move(mode)), activity_(now), idle_(idle), revoke_for_(revoke_for) {}

  const Mode& mode() const { return mode_; }
  bool delegated() const { return std::holds_alternative<Mode::Delegated>(mode_.value); }
  bool frozen() const { return frozen_; }
  // The port is delegated and the delegation belongs to `principal`.
  bool held_by(std::string_view principal) const;

  // Sets the mode: false when it was that mode already. A delegation's idle time starts now.
  bool set_mode(Mode mode, Instant now);
  // Activity under a delegation (a submission) restarts its idle time.
  void touch(Instant now);
  // Freezes or thaws: false when it already was.
  bool set_frozen(bool frozen);

  // Refuses `principal` from now for the revocation time.
  void revoke(const std::string& principal, Instant now);
  bool is_revoked(std::string_view principal) const { return revoked_.contains(principal); }
  // Some agent is refused for a while still.
  bool revoking() const { return !revoked_.empty(); }
  // Forgets the revocations that ran out.
  void expire_revocations(Instant now);

  // The delegation has run out: its end (whole seconds since the UNIX epoch) has passed, or
  // it has been idle too long. False when not delegated.
  bool delegation_over(Instant now, uint64_t wall_seconds) const;
  // When an idle delegation ends; nullopt when not delegated.
  std::optional<Instant> idle_deadline() const;

  // Why a grant of the floor is refused, in the order the requester is told; nullopt: granted.
  std::optional<std::string> grant_refusal(const GrantFacts& f) const;

 private:
  Mode mode_;
  Instant activity_;
  std::chrono::seconds idle_;
  std::chrono::seconds revoke_for_;
  bool frozen_ = false;
  std::map<std::string, Instant, std::less<>> revoked_;  // until when
};

}  // namespace zarv_daemon::actor
