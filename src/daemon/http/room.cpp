/*
 * Admission by counting: enter tests both limits before it changes a count, so a refusal leaves
 * nothing to undo.
 */
#include "daemon/http/room.h"

namespace zarv_daemon::http {

Room::Seat::~Seat() {
  if (!room_) return;  // moved from
  if (!owner_) --room_->others_;
  if (sign_in_) {
    auto it = room_->by_sign_in_.find(*sign_in_);
    // Erased at zero, so the map holds only sign-ins with requests under way.
    if (it != room_->by_sign_in_.end() && --it->second == 0) room_->by_sign_in_.erase(it);
  }
}

std::expected<Room::Seat, Room::Refusal> Room::enter(bool owner, std::optional<std::string> sign_in) {
  // Owners skip this limit but not the per-sign-in one below.
  if (!owner && others_ >= shared_) return std::unexpected(Refusal::Busy);
  if (sign_in) {
    auto it = by_sign_in_.find(*sign_in);
    if (it != by_sign_in_.end() && it->second >= per_sign_in_) return std::unexpected(Refusal::TooManyForSignIn);
    ++by_sign_in_[*sign_in];
  }
  if (!owner) ++others_;
  // The seat's shared pointer keeps the room alive until its destructor has run.
  return Seat(shared_from_this(), owner, std::move(sign_in));
}

}  // namespace zarv_daemon::http
