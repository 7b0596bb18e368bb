/*
 * Words and small decisions of the console, as functions that keep no state. Ticket texts build on
 * each other: fields are marked first, then shortened, then set into a notice, reminder or
 * question. Apart from unix_now, which reads the system clock, results depend on the arguments
 * alone. The last functions compare port states and modes and split a chunk of device output into
 * old, backlog and live bytes.
 */
#include "zarv/attach/text.h"

#include <algorithm>
#include <chrono>

#include "base/fmt.h"
#include "base/utf8.h"
#include "zarv/term/screen.h"

namespace zarv::attach {

// The limit includes the ellipsis: 80 characters pass unchanged, while 81 become 79 and "…".
std::string short_text(std::string_view text) {
  if (zarv_base::count_chars(text) <= 80) return std::string(text);
  std::string out(zarv_base::cut_at_chars(text, 79));
  out += "…";
  return out;
}

// The space is left out of the range, as it would be invisible: it gives 0x20, and Esc gives 0x1b.
std::string printable(unsigned char b) {
  if (b >= 0x21 && b <= 0x7e) return std::string(1, static_cast<char>(b));
  return fmt::format("0x{:02x}", b);
}

std::string shown(std::string_view text) { return zarv_base::replace_controls(zarv_base::lossy_utf8(text)); }

// For ticket fields, where characters beyond ASCII are to stand out as well as control characters.
std::string marked(std::string_view text) { return zarv_base::replace_controls(text, zarv_base::Marks::beyond_ascii); }

std::string added_text(const zarv_proto::control::Ticket& t) {
  if (!t.added) return {};
  return fmt::format(" + `{}` (added by zarv to read the exit status)", marked(*t.added));
}

// The payload is marked before it is cut, so that the limit holds for the text as displayed, marks
// included.
std::string ticket_head(const zarv_proto::control::Ticket& t) {
  return fmt::format("#{} {} {} `{}`{}", t.id, marked(t.principal), marked(t.kind), short_text(marked(t.payload)),
                     added_text(t));
}

std::string_view ticket_keys(std::string_view kind) {
  if (kind == "floor") return "Ctrl-T y hand it over · n no";
  if (kind == "secret") return "Ctrl-T y to type it (hidden) · n decline";
  return "Ctrl-T y once · a always · n no";
}

// `payload` must come marked and shortened, since it goes in as it is; the other fields are marked
// here.
std::string ticket_notice(const zarv_proto::control::Ticket& t, std::string_view payload) {
  if (t.kind == "floor") return fmt::format("{} asks to {} — {}", marked(t.principal), payload, ticket_keys(t.kind));
  if (t.kind == "secret")
    return fmt::format("{} asks you to type a secret into {} ({}) — {}", marked(t.principal), marked(t.port), payload,
                       ticket_keys(t.kind));
  return fmt::format("{} → {} ({}): {} `{}`{} — {}", marked(t.principal), marked(t.port), marked(t.context),
                     marked(t.kind), payload, added_text(t), ticket_keys(t.kind));
}

std::string ticket_reminder(const zarv_proto::control::Ticket& t, size_t columns) {
  // Enough of the request to know it again, even where the row must wrap.
  constexpr size_t LEAST = 10;
  std::string payload = marked(t.payload);
  if (columns == 0) return ticket_notice(t, short_text(payload));
  // The fixed part is measured by building the notice with an empty payload. With 80 columns and
  // 60 fixed, the payload gets 20; with 75 fixed only 5 would be left, so it gets LEAST and the
  // row wraps. Comparing before subtracting keeps the unsigned difference from wrapping around.
  size_t fixed = term::text_columns(ticket_notice(t, ""));
  size_t room = columns >= fixed + LEAST ? columns - fixed : LEAST;
  return ticket_notice(t, term::fit_columns(payload, room));
}

std::string_view decision_label(zarv_proto::control::Decision d) {
  using D = zarv_proto::control::Decision;
  switch (d) {
    case D::Once: return "approved once";
    case D::Always: return "approved for this agent session";
    case D::Deny: return "denied";
  }
  return "";
}

// Both the question's text and on_question_key take the letter from here, so the key shown is the
// key accepted.
unsigned char confirm_key(zarv_proto::control::Decision d) {
  using D = zarv_proto::control::Decision;
  return d == D::Once ? 'y' : d == D::Always ? 'a' : 'n';
}

std::string answer_question(const zarv_proto::control::Ticket& t, zarv_proto::control::Decision d) {
  using D = zarv_proto::control::Decision;
  std::string_view what = d == D::Once ? "approve once" : d == D::Always ? "approve for this agent session" : "deny";
  std::string q = fmt::format("{}? {}", what, ticket_head(t));
  if (d == D::Always)
    q += fmt::format(" — {} may then do exactly this on {} again without asking, until its session ends or the "
                     "console's state changes",
                     marked(t.principal), marked(t.port));
  q += fmt::format(" · {} confirms · any other key cancels", static_cast<char>(confirm_key(d)));
  return q;
}

std::string size_text(uint64_t bytes) {
  // Units change at exactly 1024 and 1048576: 1023 gives "1023 B", 1536 gives "1.5 KiB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

uint64_t minutes_left(uint64_t until, uint64_t now) {
  uint64_t secs = until > now ? until - now : 0;
  // Rounded up, so 61 seconds give 2 minutes, and 0 appears only once the time is over.
  return secs / 60 + (secs % 60 ? 1 : 0);
}

uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

bool same_state(const zarv_proto::PortState& a, const zarv_proto::PortState& b) {
  using S = zarv_proto::PortState;
  // Must come first: std::get on `b` throws when it holds another alternative. States not listed
  // below are equal by kind alone.
  if (a.value.index() != b.value.index()) return false;
  if (auto* x = std::get_if<S::Busy>(&a.value)) return x->holders == std::get<S::Busy>(b.value).holders;
  if (auto* x = std::get_if<S::Faulted>(&a.value)) return x->error == std::get<S::Faulted>(b.value).error;
  if (auto* x = std::get_if<S::Quarantined>(&a.value)) return x->error == std::get<S::Quarantined>(b.value).error;
  return true;
}

bool is_open(const zarv_proto::PortState& s) { return std::holds_alternative<zarv_proto::PortState::Open>(s.value); }

bool same_mode(const zarv_proto::control::Mode& a, const zarv_proto::control::Mode& b) {
  using M = zarv_proto::control::Mode;
  if (a.value.index() != b.value.index()) return false;
  if (auto* x = std::get_if<M::Delegated>(&a.value)) {
    const auto& y = std::get<M::Delegated>(b.value);
    // The end time counts too, so a delegation that is extended for the same agent is a different
    // mode.
    return x->agent == y.agent && x->until == y.until;
  }
  return true;
}

// Skips what was shown already and splits the rest at live_from, both as offsets into the chunk.
// For pos 100, n 50, cursor 110 and live_from 130, skip is 10 and split 30: bytes 110 to 129 are
// backlog, 130 to 149 live.
ChunkPlan plan_chunk(uint64_t pos, size_t n, uint64_t cursor, uint64_t live_from) {
  ChunkPlan p;
  uint64_t end = pos + n;
  if (end <= cursor) {
    p.ignore = true;
    return p;
  }
  p.skip = cursor > pos ? static_cast<size_t>(cursor - pos) : 0;
  uint64_t split = live_from > pos ? live_from - pos : 0;
  // With live_from 105 in that example the split would be 5, inside the skipped bytes, so it is
  // raised to 10. The bounds are in order because end > cursor keeps skip within n.
  split = std::clamp<uint64_t>(split, p.skip, n);
  p.split = static_cast<size_t>(split);
  // The second test is for a chunk that ends exactly at live_from: it has no live byte, yet
  // completes the backlog.
  p.backlog_over = p.split < n || end >= live_from;
  return p;
}

}  // namespace zarv::attach
