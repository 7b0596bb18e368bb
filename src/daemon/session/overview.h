#pragma once
// The watch overview goes out only when it differs from the last one sent; a new watch
// request starts over (its first overview always goes out).
#include <optional>

#include "proto/reply.h"

namespace zarv_daemon::session {

class OverviewFilter {
 public:
  // The overview to send, or nothing when it repeats the last one sent.
  std::optional<zarv_proto::Reply> pass(zarv_proto::Reply overview) {
    if (last_ && *last_ == overview) return std::nullopt;
    last_ = overview;
    return overview;
  }
  void forget() { last_.reset(); }

 private:
  std::optional<zarv_proto::Reply> last_;
};

}  // namespace zarv_daemon::session
