// A person's keystrokes, the floor and the port's write mode.

#include "daemon/actor/actor_impl.h"
#include "base/fmt.h"
#include "base/log.h"
#include "text/context.h"

namespace zarv_daemon::actor {

namespace {

uint64_t wall_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A delegation's end is given in seconds since the UNIX epoch, so floor_expiry() needs this
  // clock too. A system clock set before 1970 reads as 0 instead of wrapping to a huge unsigned
  // number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

void Actor::on(ActorMsg::HumanInput& m) {
  if (m.done.is_closed()) return;
  // Dropped as ever: nobody may type here now.
  if (!device_open() || loans_.active() || floor_.delegated()) {
    m.done.send(std::monostate{});
    return;
  }
  // Queued even when there is room, so new keystrokes cannot overtake older ones that still wait.
  human_waiting_.push_back(WaitingInput{std::move(m.bytes), std::move(m.done), std::move(m.refused), now()});
  feed_human_input();
}

size_t Actor::human_room() const {
  // While a transaction is writing its line, keystrokes go to its held buffer, so the room is what
  // that buffer has left, not the link's. human_input() drops what exceeds the same limit, so
  // feed_human_input() cuts its parts to this size first.
  if (const Active* a = txns_.active(); a && a->writing()) return a->held.size() >= HELD_MAX ? 0 : HELD_MAX - a->held.size();
  return link_.room();
}

void Actor::feed_human_input() {
  // The port is checked again on each pass, because human_input() below writes to the device and
  // may end a transaction.
  while (!human_waiting_.empty()) {
    if (!device_open()) return refuse_waiting_input("the port closed");
    if (loans_.active()) return refuse_waiting_input("the port was lent");
    if (floor_.delegated()) return refuse_waiting_input("an agent was given the console");
    WaitingInput& w = human_waiting_.front();
    size_t take = std::min(human_room(), w.bytes.size());
    // An empty message needs no room: it skips the write below and is acknowledged as soon as it
    // reaches the front.
    if (take == 0 && !w.bytes.empty()) {
      // A device that has already let a wait run out is not waited for again until it takes
      // something; otherwise its next Writable, or the end of the agent's line, goes on.
      if (input_stalled_) refuse_waiting_input(stall_text(), false);
      return;
    }
    if (take > 0) {
      end_input_stall();
      std::string part = w.bytes.substr(0, take);
      // Cut off before sending, so a refusal during human_input() counts only unsent bytes. With
      // 25 bytes waiting and room for 10, 10 go out and 15 stay, with their wait started afresh.
      w.bytes.erase(0, take);
      w.since = now();
      human_input(part);
      // If the queue was emptied, `w` refers to nothing any more, so the front is looked up again
      // from here on.
      if (human_waiting_.empty()) return;  // refused meanwhile
      if (!human_waiting_.front().bytes.empty()) continue;
    }
    Ack::Sender done = std::move(human_waiting_.front().done);
    human_waiting_.pop_front();
    done.send(std::monostate{});
  }
}

void Actor::check_waiting_input(Instant t) {
  if (human_waiting_.empty()) return;
  WaitingInput& w = human_waiting_.front();
  // Behind an agent's line that is still being written, the wait is the line's.
  if (const Active* a = txns_.active(); a && a->writing()) {
    w.since = t;
    return;
  }
  if (t < w.since || t - w.since < deps_.timeouts.input_stall) return;
  // From now on feed_human_input() refuses input that finds no room at once, without another full
  // wait, until the device takes something.
  input_stalled_ = true;
  refuse_waiting_input(stall_text());
}

std::string Actor::stall_text() const {
  return fmt::format("the device took nothing for {} s", deps_.timeouts.input_stall.count());
}

void Actor::refuse_waiting_input(std::string_view why, bool journal_now) {
  if (human_waiting_.empty()) return;
  uint64_t total = 0;
  // Moved out before the first acknowledgement, so a feed_human_input() further up the stack finds
  // the queue empty and stops.
  std::deque<WaitingInput> refused = std::exchange(human_waiting_, {});
  for (WaitingInput& w : refused) {
    total += w.bytes.size();
    if (w.refused) *w.refused = fmt::format("{} bytes you typed were not sent to {}: {}", w.bytes.size(), name_, why);
    w.done.send(std::monostate{});
  }
  // While a stall lasts, one journal line at its end counts the rest: typing into a device
  // that stopped reading must not grow the journal by a line a keystroke.
  if (journal_now) event("faulted", fmt::format("{} bytes a person typed were not sent: {}", total, why));
  else stall_refused_ += total;
}

void Actor::end_input_stall() {
  input_stalled_ = false;
  // Taking the count also zeroes it, so a stall gets at most one closing line. If three single
  // keystrokes were refused after the first journaled refusal, the line says 3 more bytes.
  if (uint64_t more = std::exchange(stall_refused_, 0))
    event("faulted", fmt::format("{} more bytes a person typed were not sent while the device took nothing", more));
}

void Actor::human_input(std::string_view bytes) {
  if (!device_open() || loans_.active() || floor_.delegated()) return;
  last_activity_ = now();
  // The editor sees the bytes whether they are written now or held, so the unfinished line and the
  // journal follow what was typed.
  for (auto& e : editor_.feed(bytes, context_ == Context::Password)) event(e.kind, e.detail);
  publish();
  Active* a = txns_.active();
  if (!a) {
    write(bytes, false);
    return;
  }
  if (a->writing()) {
    size_t room = a->held.size() >= HELD_MAX ? 0 : HELD_MAX - a->held.size();
    a->held.append(bytes.substr(0, std::min(room, bytes.size())));
    return;
  }
  // The transaction's own line is already out, so the keystrokes cannot land in the middle of it;
  // they go to the device and the transaction ends as interrupted.
  write(bytes, false);
  finish(TxnStatus::InterruptedByHuman, "the human typed while it ran");
}

// With no partial line to judge, the console counts as being at a prompt. A match of the port's
// own pattern settles it next; only then does the classifier decide, and its password prompts do
// not count.
bool Actor::console_at_prompt() const {
  auto partial = shaper_.partial_text();
  if (!partial) return true;
  if (settings_.prompt && zarv_base::regex_search(*settings_.prompt, *partial)) return true;
  auto c = zarv_text::context::classify(*partial, false, context_);
  return c && *c != Context::Password;
}

void Actor::settle_human_line(Instant t) {
  // Secret lines are left alone here, however long the person has been quiet.
  if (editor_.unfinished_line == 0 || editor_.secret_line || context_ == Context::Password) return;
  if (last_activity_ && (t < *last_activity_ || t - *last_activity_ < QUIET)) return;
  if (!console_at_prompt()) return;
  editor_.clear_line();
  publish();
}

void Actor::set_mode(Mode mode) {
  // Setting the same mode again must change nothing: agents keep their work and the generation
  // stays.
  if (mode == floor_.mode()) return;
  ++generation_;
  cancel_agents("console ownership changed; submit a new request");
  txns_.set_start_now(false);
  floor_.set_mode(std::move(mode), now());
  event("mode", floor_.mode().label());
  floor_changed();
}

void Actor::floor_changed() {
  notice(FloorNotice{name_, floor_.mode(), floor_.frozen()});
  publish();
}

void Actor::on(ActorMsg::Revoke& m) {
  const std::string& principal = m.principal;
  floor_.revoke(principal, now());
  cancel_pending_agent(principal);
  if (const Active* a = txns_.active(); a && a->agent && a->principal == principal) {
    stop_line();
    finish(TxnStatus::Denied, "the agent's access was revoked");
  }
  auto theirs = [&principal](const TxnRequest& r) { return r.agent && r.principal == principal; };
  txns_.refuse_queued(theirs, TxnStatus::Denied, "the agent's access was revoked", context_);
  // Last, because set_mode() cancels agents with its own text; by now this agent's work has ended
  // with the revocation as its reason.
  if (floor_.held_by(principal)) set_mode(Mode::Shared{});
}

void Actor::on(ActorMsg::GrantFloor& m) {
  Instant t = now();
  settle_human_line(t);
  // Unlike settle_human_line(), this does not wait for QUIET: at a prompt, a half-typed line is
  // forgotten even right after the last key, so it does not count as unfinished in the facts
  // below. Secret lines still count.
  if (editor_.unfinished_line != 0 && !editor_.secret_line && context_ != Context::Password && console_at_prompt()) {
    editor_.clear_line();
    publish();
  }
  GrantFacts facts;
  facts.ended = m.reply.is_closed();
  facts.principal = m.principal;
  facts.lent_to = loans_.borrower();
  facts.unfinished_line = editor_.unfinished_line != 0;
  facts.request_generation = m.generation;
  facts.generation = generation_;
  if (auto refused = floor_.grant_refusal(facts)) {
    m.reply.send(std::unexpected(std::move(*refused)));
    return;
  }
  set_mode(Mode::Delegated{m.principal, m.until});
  m.reply.send(Outcome{});
}

void Actor::on(ActorMsg::ReleaseFloor& m) {
  // A requester that stopped waiting does not give up the floor.
  if (!m.reply.is_closed() && floor_.held_by(m.principal)) {
    set_mode(Mode::Shared{});
    m.reply.send(Outcome{});
    return;
  }
  m.reply.send(std::unexpected(std::string("you don't have the floor")));
}

void Actor::on(ActorMsg::Freeze& m) {
  bool frozen = m.frozen;
  if (!floor_.set_frozen(frozen)) return;
  ++generation_;
  if (frozen) {
    // Cancelled before set_mode() runs, so agents are told of the freeze and not of an ownership
    // change.
    cancel_agents("all ports were frozen by the human");
    // The delegation is not kept for later: after unfreezing, the port is still shared.
    if (floor_.delegated()) set_mode(Mode::Shared{});
  }
  floor_changed();
}

void Actor::on(ActorMsg::TakeBack&) {
  // Done here as well as in set_mode(), which returns early when the port is already shared;
  // agents must lose their work in that case too.
  ++generation_;
  cancel_agents("the human took the floor back");
  set_mode(Mode::Shared{});
  publish();
}

void Actor::floor_expiry(Instant t) {
  if (!floor_.delegation_over(t, wall_seconds())) return;
  // Journaled first, so the reason stands before the mode line that set_mode() writes.
  event("floor", "delegation ended");
  set_mode(Mode::Shared{});
}

}  // namespace zarv_daemon::actor
