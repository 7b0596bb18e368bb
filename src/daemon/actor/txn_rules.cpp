/*
 * Decides, without keeping any state, whether a request is accepted, when the queue head may
 * start, and whether a shell command can carry an exit-status marker. Each decision depends only
 * on its arguments, so callers pass in the clock and the port's state. The marker code scans shell
 * quoting first and leaves a command alone when appended text would not run as a separate command.
 */
#include "daemon/actor/txn_rules.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "daemon/actor/floor_holder.h"

namespace zarv_daemon::actor {

using zarv_proto::control::Mode;
using zarv_proto::control::TxnStatus;

std::optional<Refusal> submit_refusal(const SubmitFacts& f) {
  // Only agents face the access and mode checks. The first match wins, so a revoked agent hears
  // that before anything about the port.
  if (f.agent) {
    if (f.revoked) return Refusal{TxnStatus::Denied, "the agent's access was revoked"};
    if (!f.request_generation || *f.request_generation != f.generation)
      return Refusal{TxnStatus::Denied, "console state or permissions changed; submit a new request"};
    if (f.frozen) return Refusal{TxnStatus::Denied, "all ports are frozen by the human"};
    if (std::holds_alternative<Mode::Observe>(f.mode.value))
      return Refusal{TxnStatus::Denied, "the port is in observe mode"};
    if (auto* d = std::get_if<Mode::Delegated>(&f.mode.value); d && !holds_floor(f.mode, f.principal))
      return Refusal{TxnStatus::BusyHuman, fmt::format("{} has the floor", d->agent)};
  }
  if (f.lent_to) return Refusal{TxnStatus::NotOpen, fmt::format("the port is lent to {}", *f.lent_to)};
  if (!f.open) return Refusal{TxnStatus::NotOpen, fmt::format("the port is {}", f.state_label)};
  // The queue's bound is kept here, since enqueue() does not check it: with 63 queued a request
  // passes, with 64 it is refused.
  if (f.queued >= QUEUE_MAX) return Refusal{TxnStatus::Throttled, "the port transaction queue is full"};
  return std::nullopt;
}

HeadVerdict head_verdict(bool head_start_now, bool start_now_flag, uint64_t unfinished_line,
                         std::optional<Instant> last_activity, Instant enqueued, Instant now) {
  // A keystroke stamped later than `now` counts as recent typing.
  bool quiet = !last_activity || (now >= *last_activity && now - *last_activity >= QUIET);
  // Tested before the expiry, so a head that has waited 31 s still starts if the person is quiet.
  // Queued at 0 s with a key at 29 s, it is refused at 30 s, as only 1 s was quiet.
  if (head_start_now || start_now_flag || (unfinished_line == 0 && quiet)) return HeadVerdict::Start;
  if (now >= enqueued && now - enqueued >= QUEUE_WAIT)
    return unfinished_line != 0 ? HeadVerdict::RefuseUnfinished : HeadVerdict::RefuseTyping;
  return HeadVerdict::Wait;
}

std::string marker_token(int64_t wall_ns) {
  // Going through unsigned keeps the masking well defined for negative times; 0x1000a gives
  // "000a".
  return fmt::format("{:04x}", static_cast<uint16_t>(static_cast<uint64_t>(wall_ns) & 0xFFFF));
}

std::optional<std::string> with_marker(std::string_view command, std::string_view token) {
  std::u32string s = zarv_base::to_scalars(zarv_base::trim_end(command));
  if (s.empty()) return std::nullopt;

  // Quotes, escapes and comments, from the start.
  enum { Plain, Single, Double } quote = Plain;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (quote == Single) {
      if (c == U'\'') quote = Plain;
      continue;
    }
    // Reached outside single quotes only, where a backslash hides the next character from the
    // tests below. A final one would escape the appended semicolon.
    if (c == U'\\') {
      if (i + 1 == s.size()) return std::nullopt;
      ++i;
      continue;
    }
    if (quote == Double) {
      if (c == U'"') quote = Plain;
      continue;
    }
    if (c == U'\'') {
      quote = Single;
    } else if (c == U'"') {
      quote = Double;
    } else if (c == U'#') {
      // A hash starts a comment only at the start of a word: `a#b` passes, `a #b` would swallow
      // the marker.
      if (i == 0) return std::nullopt;
      char32_t p = s[i - 1];
      if (p == U'\t' || p == U' ' || p == U'&' || p == U'(' || p == U';' || p == U'|') return std::nullopt;
    }
  }
  if (quote != Plain) return std::nullopt;

  // An odd run of backslashes right before position i escapes it.
  auto escaped = [&](size_t i) {
    size_t n = 0;
    while (i > n && s[i - n - 1] == U'\\') ++n;
    return n % 2 == 1;
  };
  // Drops trailing semicolons and blanks, as `ls;` plus the marker would give `;;`, a syntax
  // error. In `ls \;` the semicolon is an argument and stays.
  size_t end = s.size();
  while (end > 0) {
    char32_t c = s[end - 1];
    if (zarv_base::is_white_space(c) || (c == U';' && !escaped(end - 1))) {
      --end;
      continue;
    }
    break;
  }
  if (end == 0) return std::nullopt;
  char32_t last = s[end - 1];
  if ((last == U'&' || last == U'|') && !escaped(end - 1)) return std::nullopt;

  std::string out = zarv_base::to_utf8(std::u32string_view(s).substr(0, end));
  // The shell joins the two adjacent strings, so token 00ff prints __ZARV_00ff_0 on success, while
  // the terminal's echo of the command still has the quotes in between and does not match.
  out += "; echo \"__ZARV_\"\"";
  out += token;
  out += "_$?\"";
  return out;
}

}  // namespace zarv_daemon::actor
