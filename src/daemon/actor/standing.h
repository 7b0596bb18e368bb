#pragma once
// Who may write to a port, as far as an agent's waiting request depends on it, and the words
// for a change of it: a request a person has not answered yet was judged under the port's
// generation, and once that moves on the request no longer holds (the write would be refused).
// The actor tells the daemon at once, so the person is never asked to approve it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/control.h"

namespace zarv_daemon::actor {

struct Standing {
  uint64_t generation = 0;
  size_t mode = 0;  // the index of the mode's kind
  bool frozen = false;
  bool open = false;
  bool lent = false;
  zarv_proto::control::Context context = zarv_proto::control::Context::Unknown;
};

// What the message that moved the generation was, where the state alone cannot tell.
enum class ChangeCause { TakeBack, Settings, Other };

// Why the generation moved from `before` to `after`; `mode` and `borrower` are the state after.
std::string change_reason(ChangeCause cause, const Standing& before, const Standing& after,
                          const zarv_proto::control::Mode& mode, std::optional<std::string_view> borrower);

}  // namespace zarv_daemon::actor
