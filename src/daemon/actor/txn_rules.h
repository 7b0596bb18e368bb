#pragma once
// The pure decisions of the transaction queue: which submissions are refused at once, when
// the queue head may start, and the exit-status marker appended to shell commands.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/control.h"

namespace zarv_daemon::actor {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr size_t QUEUE_MAX = 64;
inline constexpr std::chrono::milliseconds QUIET{1500};
inline constexpr std::chrono::seconds QUEUE_WAIT{30};
inline constexpr std::chrono::seconds TXN_DEADLINE{30};

inline constexpr std::string_view UNFINISHED_LINE_TEXT =
    "the human has an unfinished line in the console: ask them to finish it (Enter) or clear it (Ctrl-U), then "
    "try again";

// A refusal: the status and its reason.
using Refusal = std::pair<zarv_proto::control::TxnStatus, std::string>;

// What a submission is judged against.
struct SubmitFacts {
  bool agent = false;
  std::optional<uint64_t> request_generation;
  std::string_view principal;
  bool revoked = false;  // the principal is in the revoked table
  uint64_t generation = 0;
  bool frozen = false;
  zarv_proto::control::Mode mode;
  std::optional<std::string_view> lent_to;
  bool open = false;
  std::string state_label;  // the port state's label, for "the port is {}"
  size_t queued = 0;
};

// The refusal of a submission, or nullopt when it is queued.
std::optional<Refusal> submit_refusal(const SubmitFacts& f);

enum class HeadVerdict { Start, Wait, RefuseUnfinished, RefuseTyping };

// Whether the queue head may start: at once when asked to, else once the person has no
// unfinished line and has not typed for 1.5 s; refused after waiting 30 s.
HeadVerdict head_verdict(bool head_start_now, bool start_now_flag, uint64_t unfinished_line,
                         std::optional<Instant> last_activity, Instant enqueued, Instant now);

// The text to write for a command with the exit-status marker `token` (4 hex digits), or
// nullopt when the command must be written unchanged (a comment, an open quote, a trailing
// backslash, a background job, an open pipe, nothing at all).
std::optional<std::string> with_marker(std::string_view command, std::string_view token);

// The marker token: the low 16 bits of the wall clock in ns as 4 lower-case hex digits.
std::string marker_token(int64_t wall_ns);

}  // namespace zarv_daemon::actor
