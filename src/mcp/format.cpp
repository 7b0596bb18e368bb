/*
 * Turns daemon replies and their parts into the text an agent reads. reply() picks the formatter
 * by the type held in the reply's variant; txn() and ports() are two of those formatters and can
 * also be called directly. Replies that carry log text share one shape: a bracketed head line with
 * fields parted by middle dots, then the text as received. Positions in a log are written c:N, so
 * an agent can copy the number from a head line into its next call.
 */
#include "mcp/format.h"

#include "base/fmt.h"

namespace zarv_mcp::format {

using zarv_proto::Reply;
using zarv_proto::control::TxnStatus;

// The switch names its cases without a default; txn() uses these labels unless the line was cut
// short, which overrides the status.
std::string_view status_label(TxnStatus s) {
  switch (s) {
    case TxnStatus::Done: return "done";
    case TxnStatus::Timeout: return "timed out (it may still be running)";
    case TxnStatus::InterruptedByHuman: return "interrupted: the human typed";
    case TxnStatus::PortLost: return "the device went away";
    case TxnStatus::Denied: return "denied";
    case TxnStatus::Pending: return "waiting for the human";
    case TxnStatus::Throttled: return "throttled";
    case TxnStatus::BusyHuman: return "busy";
    case TxnStatus::NeedsLogin: return "needs login";
    case TxnStatus::NotOpen: return "port not open";
    case TxnStatus::Error: return "error";
  }
  // Reached only by a value that is none of the enumerators, which an enum class can still hold
  // after a cast.
  return "error";
}

namespace {

// Brings its own leading separator and is empty when nothing was left out, so callers append it
// unconditionally. For 40 lines from 100 to 900 it gives " · 40 lines omitted (c:100–c:900)".
std::string omission(const std::optional<zarv_proto::Omitted>& o) {
  if (!o) return {};
  return fmt::format(" · {} lines omitted (c:{}–c:{})", o->lines, o->from, o->to);
}

std::string text_reply(const Reply::Text& t) {
  // With next 500 and head 800 the agent is told there is more from c:500; once next has reached
  // head the hint disappears, which is the sign to stop paging.
  std::string more = t.next < t.head ? fmt::format(" · more from c:{}", t.next) : std::string();
  return fmt::format("[{} · {} · {} lines from c:{} · next c:{}{}{}]\n{}", t.port, t.state.label(), t.lines, t.from,
                     t.next, more, omission(t.omitted), t.text);
}

// A match without a recorded position prints as c:0. Without a match, the head gives the port's
// state and the position to continue from, so the wait can be repeated without skipping lines.
std::string waited_reply(const Reply::Waited& w) {
  std::string head =
      w.matched ? fmt::format("[{} · matched at c:{} · next c:{}{}]", w.port, w.at.value_or(0), w.next, omission(w.omitted))
                : fmt::format("[{} · no match before the timeout · port {} · continue with since c:{}{}]", w.port,
                              w.state.label(), w.next, omission(w.omitted));
  return head + "\n" + w.text;
}

// Context lines are indented by four spaces, while the hit itself starts with its cursor, so the
// two stay distinguishable.
std::string matches_reply(const Reply::Matches& m) {
  // Kept for the plural: 1 gives "1 match", while 0 and 2 give "0 matches" and "2 matches".
  size_t n = m.matches.size();
  std::string out = fmt::format("[{} · {} match{} in c:{}–c:{}{}]\n", m.port, n, n == 1 ? "" : "es", m.from, m.head,
                                m.truncated ? " · older matches omitted" : "");
  for (const zarv_proto::SearchMatch& hit : m.matches) {
    for (const std::string& l : hit.before) out += fmt::format("    {}\n", l);
    out += fmt::format("c:{} {} │ {}\n", hit.cursor, hit.time ? *hit.time : std::string("--:--:--.---"), hit.line);
    for (const std::string& l : hit.after) out += fmt::format("    {}\n", l);
    // The divider is printed only for hits with context; bare hits stay one line each.
    if (!hit.before.empty() || !hit.after.empty()) out += "--\n";
  }
  return out;
}

std::string who_reply(const Reply::Who& w) {
  std::string agents = w.agents.empty() ? std::string("none") : fmt::format("{}", fmt::join(w.agents, ", "));
  return fmt::format("{}: {} human terminal(s) · agents active recently: {} · {}{}\n", w.port, w.humans, agents,
                     w.mode.label(), w.frozen ? " · agents FROZEN" : "");
}

std::string tickets_reply(const Reply::Tickets& t) {
  // An explicit sentence, because an empty string would not tell the agent that the question was
  // answered.
  if (t.tickets.empty()) return "no agent requests are waiting";
  std::string out;
  for (const auto& k : t.tickets)
    out += fmt::format("#{} {} → {} ({}): {} {}\n", k.id, k.principal, k.port, k.context, k.kind, k.payload);
  return out;
}

}  // namespace

std::string txn(const zarv_proto::control::TxnResult& t) {
  namespace written = zarv_proto::control::written;
  // A line cut short is told as that, whatever cut it (the reason says what, and how much of
  // it reached the board); one written whole says so where the status alone would not.
  std::string_view label = t.written == written::CUT ? std::string_view("cut short") : status_label(t.status);
  // The bracket stays open here; the optional fields below are appended in a fixed order, and the
  // "]\n" closes it.
  std::string out = fmt::format("[{} · {}", t.port, label);
  // A timeout after a complete write thus reads "timed out (it may still be running) · written
  // whole", telling the agent that the line did reach the port in full.
  if (t.written == written::WHOLE && t.status != TxnStatus::Done) out += " · written whole";
  if (t.exit_code) out += fmt::format(" · exit {}", *t.exit_code);
  if (t.ticket) out += fmt::format(" · ticket {}", *t.ticket);
  // A pending transaction shows no timing or range, even if a start is set. A missing end prints
  // as c:0.
  if (t.status != TxnStatus::Pending && t.cursor_start)
    out += fmt::format(" · {} ms · c:{}→c:{}", t.elapsed_ms, *t.cursor_start, t.cursor_end.value_or(0));
  out += omission(t.omitted);
  if (t.reason) out += fmt::format(" · {}", *t.reason);
  // A pending ticket appears twice on purpose of use: above as a field, here as the next call to
  // make.
  if (t.status == TxnStatus::Pending && t.ticket) out += fmt::format(" — call txn_status with ticket {}", *t.ticket);
  out += "]\n";
  if (t.output) out += *t.output;
  return out;
}

std::string ports(std::span<const zarv_proto::PortInfo> list) {
  if (list.empty()) return std::string(NO_PORTS);
  std::string out;
  for (const zarv_proto::PortInfo& p : list) {
    // Shared mode is left off the line; another mode is shown with its own separator, so the
    // placeholder can be empty.
    bool shared = std::holds_alternative<zarv_proto::control::Mode::Shared>(p.mode.value);
    out += fmt::format("{} — {} · console: {}{}{} · {} · {} @ {} · head c:{}{}\n", p.name, p.state.label(),
                       zarv_proto::control::name(p.context), shared ? std::string() : " · " + p.mode.label(),
                       p.frozen ? " · agents FROZEN" : "", p.identity, p.node ? *p.node : std::string("—"), p.baud,
                       p.head,
                       p.clients > 0 ? fmt::format(" · {} human terminal(s) attached", p.clients)
                                     : std::string(" · no human attached"));
  }
  return out;
}

std::string dump(const Reply& r) { return r.debug(); }

// The lambda also captures the whole reply, because dump() needs that and not just the alternative
// being visited.
std::string reply(const Reply& r) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The tests must be `if constexpr`: each branch uses members that only its own type has,
        // so the others must be discarded at compile time. A new reply type without a branch still
        // compiles and comes out through dump().
        if constexpr (std::is_same_v<V, Reply::Ports>) return ports(v.ports);
        else if constexpr (std::is_same_v<V, Reply::Ok>) return "ok\n";
        else if constexpr (std::is_same_v<V, Reply::Error>) return "error: " + v.message;
        else if constexpr (std::is_same_v<V, Reply::Text>) return text_reply(v);
        else if constexpr (std::is_same_v<V, Reply::Matches>) return matches_reply(v);
        else if constexpr (std::is_same_v<V, Reply::Waited>) return waited_reply(v);
        else if constexpr (std::is_same_v<V, Reply::Timeline>)
          return fmt::format("[timeline · {} lines{}]\n{}", v.lines,
                             v.omitted > 0 ? fmt::format(" · {} earlier lines omitted", v.omitted) : std::string(),
                             v.text);
        else if constexpr (std::is_same_v<V, Reply::Txn>) return txn(v.result);
        else if constexpr (std::is_same_v<V, Reply::Tickets>) return tickets_reply(v);
        else if constexpr (std::is_same_v<V, Reply::Who>) return who_reply(v);
        else if constexpr (std::is_same_v<V, Reply::SkillText>) return v.text;
        else if constexpr (std::is_same_v<V, Reply::SkillProposed>)
          return fmt::format(
              "Thanks: your notes for {0} wait for the person's review (`zarv skills show {0}`). Nothing changes "
              "for other agents until they publish them.\n",
              v.port);
        else return dump(r);
      },
      r.value);
}

}  // namespace zarv_mcp::format
