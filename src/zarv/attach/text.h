#pragma once
// The console's small texts and sums, kept apart from any I/O so tables can test them.
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/control.h"
#include "proto/port.h"

namespace zarv::attach {

// A text cut for a notice: at most 80 characters, else its first 79 and "…".
std::string short_text(std::string_view text);
// A key for a notice: 0x21 to 0x7E as itself, any other byte as "0x" and two hex digits.
std::string printable(unsigned char b);
// Text that agents control, made safe for the terminal: control characters replaced, so a
// payload cannot end the window title or start an escape sequence.
std::string shown(std::string_view text);
// Agent text on an approval (a ticket's fields): every character outside printable ASCII as
// its mark, \u{hex}, so what reads as shell syntax is shell syntax.
std::string marked(std::string_view text);
// What zarv adds to a request's payload when it runs it, as said after the payload:
// " + `{added}` (added by zarv to read the exit status)"; empty when nothing is added.
std::string added_text(const zarv_proto::control::Ticket& t);
// A request named in one line, marked, its payload cut by `short_text`:
// "#{id} {agent} {kind} `{payload}`" and what zarv adds.
std::string ticket_head(const zarv_proto::control::Ticket& t);
// The keys that answer a request of this kind.
std::string_view ticket_keys(std::string_view kind);
// What the console says of a request, by its kind, with `payload` (marked already) in place of
// the request's own, followed by its keys.
std::string ticket_notice(const zarv_proto::control::Ticket& t, std::string_view payload);
// The same in one row of `columns` (0: unknown), the payload cut to fit: the last row of a notice
// too tall for the screen, whose start is then out of sight. On a terminal too narrow for the
// rest, a little of the payload is kept and the row wraps.
std::string ticket_reminder(const zarv_proto::control::Ticket& t, size_t columns);
// "approved once", "approved for this agent session", "denied".
std::string_view decision_label(zarv_proto::control::Decision d);
// The key that confirms an answer: its own letter (y, a, n).
unsigned char confirm_key(zarv_proto::control::Decision d);
// The question that asks the person to confirm an answer to `t`: the request named by its head,
// and for an answer of always what it lets the agent do from then on.
std::string answer_question(const zarv_proto::control::Ticket& t, zarv_proto::control::Decision d);
// "{} B", "{:.1} KiB", "{:.1} MiB".
std::string size_text(uint64_t bytes);
// Whole minutes from now until `until` (a started minute counts), 0 when past.
uint64_t minutes_left(uint64_t until, uint64_t now);
// Whole seconds since the UNIX epoch (0 before it).
uint64_t unix_now();

// Two states that show the same to a person (same kind; same holders or error).
bool same_state(const zarv_proto::PortState& a, const zarv_proto::PortState& b);
bool is_open(const zarv_proto::PortState& s);
// Two modes that show the same (same kind; for a delegation the same agent and end).
bool same_mode(const zarv_proto::control::Mode& a, const zarv_proto::control::Mode& b);

// What one data chunk at `pos` of `n` bytes does, given what was shown (`cursor`) and where
// live output starts (`live_from`).
struct ChunkPlan {
  bool ignore = false;  // wholly shown already
  size_t skip = 0;      // bytes already shown
  size_t split = 0;     // [skip, split) is backlog (filtered), [split, n) is live
  bool backlog_over = false;
};
ChunkPlan plan_chunk(uint64_t pos, size_t n, uint64_t cursor, uint64_t live_from);

}  // namespace zarv::attach
