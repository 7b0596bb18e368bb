// What the daemon sends, as the person sees it: device bytes (backlog, then live), and the
// replies and events as notices and the window title.

#include "proto/message_frame.h"
#include "base/fmt.h"
#include "proto/reply.h"
#include "zarv/attach/session.h"
#include "zarv/attach/text.h"

namespace zarv::attach {

using zarv_proto::Reply;
using PS = zarv_proto::PortState;
using Mode = zarv_proto::control::Mode;

namespace {

std::string recording_stopped_text(const std::string& port, const std::string& why) {
  return fmt::format("{}: recording stopped: {} — output still shows here, but is not saved", shown(port), shown(why));
}

}  // namespace

void Attached::restart_filter_output() {
  std::string held = filter.pending();
  filter = zarv_text::queries::QueryFilter();
  if (!held.empty()) screen.output(held);
}

void Attached::history_done() {
  history_until.reset();
  restart_filter_output();
  // The backlog may have ended in the middle of a colour.
  if (screen.escape() == term::Escape::Ground) screen.raw("\x1b[0m");
  std::string line = fmt::format("attached to {} · {} · {}", shown(info.name), shown(info.identity), info.baud);
  if (target.host) line += fmt::format(" · on {}", shown(*target.host));
  if (read_only) line += " · read-only";
  line += " · Ctrl-T h for help";
  screen.notice(line);
  if (info.recording_stopped) screen.notice(recording_stopped_text(port, *info.recording_stopped));
  if (!is_open(state)) describe_state();
}

void Attached::update_title() {
  std::string t = fmt::format("zarv · {} · {} · {}", shown(port), info.baud, shown(state.label()));
  if (std::holds_alternative<Mode::Observe>(mode.value)) t += " · observe";
  else if (auto* d = std::get_if<Mode::Delegated>(&mode.value)) t += fmt::format(" · {} driving", shown(d->agent));
  if (frozen) t += " · agents frozen";
  if (!tickets.empty()) t += fmt::format(" · ⚑ {} waiting", marked(tickets.back().ticket.principal));
  screen.set_title(t);
}

void Attached::describe_state() {
  std::string p = shown(port);
  if (std::holds_alternative<PS::Absent>(state.value)) {
    screen.notice(fmt::format("{}: device not present — waiting for it", p));
  } else if (std::holds_alternative<PS::Idle>(state.value)) {
    if (info.lent) screen.notice(fmt::format("{} is lent to another program (zarv yield) — it comes back when that ends", p));
  } else if (auto* b = std::get_if<PS::Busy>(&state.value)) {
    std::string holders;
    for (const auto& h : b->holders) holders += (holders.empty() ? "" : ", ") + shown(h);
    screen.notice(fmt::format("{} is busy: held by {} — `zarv unstick` frees it (retrying)", p, holders));
  } else if (auto* f = std::get_if<PS::Faulted>(&state.value)) {
    screen.notice(fmt::format("{}: {} (retrying)", p, shown(f->error)));
  } else if (auto* q = std::get_if<PS::Quarantined>(&state.value)) {
    screen.notice(fmt::format("{}: {} — unplug and replug the device", p, shown(q->error)));
  }
}

const Waiting* Attached::newest_shown() const {
  for (auto it = tickets.rbegin(); it != tickets.rend(); ++it)
    if (screen.shown(it->notice)) return &*it;
  return nullptr;
}

void Attached::status() {
  auto ctx = zarv_proto::control::name(info.context);
  screen.notice(fmt::format("{} · {} · {} @ {} · {} · console: {} · {}{} · daemon {} · cursor {}", shown(info.name),
                            shown(info.identity), info.node ? shown(*info.node) : std::string("—"), info.baud,
                            shown(state.label()), ctx, shown(mode.label()), frozen ? " · agents frozen" : "",
                            writer ? "connected" : "reconnecting", cursor));
  // The requests waiting, their notices perhaps long scrolled away; the keys answer the newest,
  // whose notice comes before this list even when both are held.
  for (const auto& w : tickets) {
    std::string line = "waiting: " + ticket_head(w.ticket);
    if (&w == &tickets.back()) line += fmt::format(" — {}", ticket_keys(w.ticket.kind));
    screen.notice_whole(line);
  }
}

namespace {

struct ReplyView {
  Attached& a;

  void operator()(const Reply::PortState& r) {
    if (r.port.recording_stopped != a.info.recording_stopped) {
      if (r.port.recording_stopped) a.screen.notice(recording_stopped_text(a.port, *r.port.recording_stopped));
      else a.screen.notice(fmt::format("{}: recording resumed", shown(a.port)));
    }
    a.info = r.port;
    if (same_state(r.port.state, a.state)) return;
    bool was_open = is_open(a.state);
    a.state = r.port.state;
    if (is_open(a.state)) {
      a.refused = false;
      if (!was_open && !a.history_until) a.screen.notice(fmt::format("{} is back", shown(a.port)));
    } else if (!a.history_until) {
      a.describe_state();
    }
    a.update_title();
  }

  void operator()(const Reply::Skipped& r) {
    uint64_t size = r.to > r.from ? r.to - r.from : 0;
    // The true cause: this console falling behind, or the port flooding faster than all its
    // consoles may be sent together (each gets its share, in slices).
    const char* why = r.cause == "shared" ? "the port prints faster than its consoles are sent" : "terminal too slow";
    a.screen.notice(
        fmt::format("skipped {} ({}) — full log: zarv log {}", size_text(size), why, shown(a.port)));
    a.cursor = std::max(a.cursor, r.to);
  }

  void operator()(const Reply::Error& r) {
    if (a.awaited.empty() || a.awaited.front().kind == Awaited::Kind::Other) a.reset_sent = false;
    a.on_reply(false, r.message);
  }

  void operator()(const Reply::Ok&) { a.on_reply(true, {}); }

  // The console's only write that ends in a transaction is a reset.
  void operator()(const Reply::Txn& r) {
    if (!a.reset_sent) return;
    a.reset_sent = false;
    a.on_reply(true, {});
    const auto& t = r.result;
    if (t.status == zarv_proto::control::TxnStatus::Done) a.screen.notice("reset done");
    else a.screen.notice(fmt::format("reset failed: {}", shown(t.reason.value_or(std::string(zarv_proto::control::name(t.status))))));
  }

  void operator()(const Reply::Ticket& r) {
    const auto& t = r.ticket;
    for (const auto& have : a.tickets)
      if (have.ticket.id == t.id) return;
    // The whole request, before Ctrl-T y can approve it: never cut short, wrapped to the screen,
    // and ended by what it is and its keys when its start scrolls out of sight.
    uint64_t notice = a.screen.notice_whole(ticket_notice(t, marked(t.payload)), ticket_reminder(t, a.screen.columns()));
    a.screen.bell();
    a.tickets.push_back({t, notice});
    a.update_title();
  }

  void operator()(const Reply::TicketClosed& r) {
    // An answer being chosen or confirmed, or a secret being typed, for it: told when the key comes.
    for (auto* asked : {&a.chosen, &a.asking, &a.secret_for})
      if (*asked && (*asked)->ticket.id == r.ticket && !(*asked)->closed) (*asked)->closed = r.outcome;
    auto it = std::find_if(a.tickets.begin(), a.tickets.end(), [&](const auto& w) { return w.ticket.id == r.ticket; });
    bool removed = false;
    if (it != a.tickets.end()) {
      const auto& t = it->ticket;
      if (r.outcome == "expired")
        a.screen.notice(fmt::format("{}'s request expired unanswered ({})", marked(t.principal), short_text(marked(t.payload))));
      // Closed by a change (a mode flip, a freeze, a revoked agent …): the person is told why.
      else if (r.reason)
        a.screen.notice(fmt::format("{}'s request was withdrawn: {} ({})", marked(t.principal), shown(*r.reason),
                                    short_text(marked(t.payload))));
      a.tickets.erase(it);
      removed = true;
    }
    if (removed) a.update_title();
  }

  void operator()(const Reply::Floor& r) {
    if (r.frozen != a.frozen) {
      a.frozen = r.frozen;
      a.screen.notice(r.frozen ? "agents frozen everywhere (Ctrl-T x thaws)" : "agents thawed");
    }
    if (r.port != a.port_name() || same_mode(r.mode, a.mode)) {
      a.update_title();
      return;
    }
    a.mode = r.mode;
    std::string p = shown(a.port);
    if (std::holds_alternative<Mode::Observe>(a.mode.value)) {
      a.screen.notice(fmt::format("{}: agents may only read (Ctrl-T o to share)", p));
    } else if (std::holds_alternative<Mode::Shared>(a.mode.value)) {
      a.screen.notice(fmt::format("{}: back to shared — you have the console", p));
    } else if (auto* d = std::get_if<Mode::Delegated>(&a.mode.value)) {
      a.screen.notice(fmt::format("{} is driving {} for up to {} min — your keyboard is held; Ctrl-T ! takes it back",
                                  shown(d->agent), p, minutes_left(d->until, a.clock())));
    }
    a.update_title();
  }

  void operator()(const Reply::AgentActivity& r) {
    if (r.port != a.port_name()) return;
    // An agent's line cut short waits at the prompt for the next Enter: shown whole, with a bell.
    if (r.kind == "cut") {
      a.screen.notice_whole(fmt::format("⟨{}⟩ {}", shown(r.principal), shown(r.payload)));
      a.screen.bell();
      return;
    }
    std::string summary = r.payload.empty() ? r.kind : r.kind == "exec" ? r.payload : r.kind + ": " + r.payload;
    a.screen.notice(fmt::format("⟨{}⟩ {}", shown(r.principal), short_text(shown(summary))));
  }

  void operator()(const Reply::Who& r) {
    a.on_reply(true, {});
    std::string agents = "no agents recently";
    if (!r.agents.empty()) {
      agents = "agents: ";
      for (size_t i = 0; i < r.agents.size(); ++i) agents += (i ? ", " : "") + shown(r.agents[i]);
    }
    a.screen.notice(fmt::format("{}: {} terminal(s) attached · {} · {}{}", shown(a.port), r.humans, agents,
                                shown(r.mode.label()), r.frozen ? " · FROZEN" : ""));
  }

  template <class Other>
  void operator()(const Other&) {}
};

}  // namespace

void Attached::on_frame(const zarv_proto::Frame& frame) {
  if (const auto* d = frame.data()) {
    ChunkPlan p = plan_chunk(d->position, d->bytes.size(), cursor, live_from);
    if (p.ignore) return;
    std::string_view bytes = d->bytes;
    if (p.split > p.skip) screen.output(filter.push(bytes.substr(p.skip, p.split - p.skip)));
    if (p.backlog_over) restart_filter_output();
    if (p.split < bytes.size()) screen.output(bytes.substr(p.split));
    uint64_t end = d->position + bytes.size();
    cursor = end;
    if (history_until && end >= *history_until) history_done();
    return;
  }
  auto reply = zarv_proto::reply_of(frame);
  if (!reply) return;
  std::visit(ReplyView{*this}, reply->value);
}

}  // namespace zarv::attach
