// A person's keystrokes, the floor and the port's write mode.
#include <spdlog/spdlog.h>

#include "daemon/actor/actor_impl.h"
#include "daemon/actor/floor_holder.h"
#include "text/context.h"

namespace zarv_daemon::actor {

namespace {

bool same_mode(const Mode& a, const Mode& b) { return a == b; }

uint64_t wall_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

void Actor::human_input(std::string_view bytes) {
  if (!device_open() || lent_ || std::holds_alternative<Mode::Delegated>(mode_.value)) return;
  last_activity_ = now();
  for (auto& e : editor_.feed(bytes, context_ == Context::Password)) event(e.kind, e.detail);
  publish();
  if (!active_) {
    write(bytes, false);
    return;
  }
  if (!active_->pending.empty() || !active_->steps.empty()) {
    size_t room = active_->held.size() >= HELD_MAX ? 0 : HELD_MAX - active_->held.size();
    active_->held.append(bytes.substr(0, std::min(room, bytes.size())));
    return;
  }
  write(bytes, false);
  finish(TxnStatus::InterruptedByHuman, "the human typed while it ran");
}

bool Actor::console_at_prompt() const {
  auto partial = shaper_.partial_text();
  if (!partial) return true;
  if (settings_.prompt && zarv_base::regex_search(*settings_.prompt, *partial)) return true;
  auto c = zarv_text::context::classify(*partial, false, context_);
  return c && *c != Context::Password;
}

void Actor::settle_human_line(Instant t) {
  if (editor_.unfinished_line == 0 || editor_.secret_line || context_ == Context::Password) return;
  if (last_activity_ && (t < *last_activity_ || t - *last_activity_ < QUIET)) return;
  if (!console_at_prompt()) return;
  editor_.clear_line();
  publish();
}

void Actor::set_mode(Mode mode) {
  if (same_mode(mode, mode_)) return;
  ++generation_;
  cancel_agents("console ownership changed; submit a new request");
  start_now_ = false;
  if (std::holds_alternative<Mode::Delegated>(mode.value)) floor_activity_ = now();
  mode_ = std::move(mode);
  event("mode", mode_.label());
  floor_changed();
}

void Actor::floor_changed() {
  notice(FloorNotice{name_, mode_, frozen_});
  publish();
}

void Actor::revoke(const std::string& principal) {
  revoked_[principal] = now() + deps_.timeouts.revoke_for;
  cancel_pending_agent(principal);
  if (active_ && active_->agent && active_->principal == principal)
    finish(TxnStatus::Denied, "the agent's access was revoked");
  std::deque<Queued> keep;
  for (auto& q : queue_) {
    if (q.request->agent && q.request->principal == principal)
      answer(*q.request, TxnStatus::Denied, "the agent's access was revoked");
    else
      keep.push_back(std::move(q));
  }
  queue_ = std::move(keep);
  if (holds_floor(mode_, principal)) set_mode(Mode::Shared{});
}

void Actor::grant_floor(ActorMsg::GrantFloor m) {
  Instant t = now();
  settle_human_line(t);
  if (editor_.unfinished_line != 0 && !editor_.secret_line && context_ != Context::Password && console_at_prompt()) {
    editor_.clear_line();
    publish();
  }
  std::optional<std::string> refused;
  if (m.reply.is_closed())
    refused = "the request ended";
  else if (is_revoked(m.principal))
    refused = "the agent's access was revoked";
  else if (frozen_)
    refused = "all ports are frozen by the human";
  else if (std::holds_alternative<Mode::Observe>(mode_.value))
    refused = "the port is in observe mode: agents may only read";
  else if (lent_)
    refused = fmt::format("the port is lent to {}", lent_->first);
  else if (editor_.unfinished_line != 0)
    refused = std::string(UNFINISHED_LINE_TEXT);
  else if (m.generation != generation_)
    refused = "console state or permissions changed while the human decided; request the floor again";
  if (refused) {
    m.reply.send(std::unexpected(std::move(*refused)));
    return;
  }
  set_mode(Mode::Delegated{m.principal, m.until});
  m.reply.send(Outcome{});
}

void Actor::release_floor(ActorMsg::ReleaseFloor m) {
  if (!m.reply.is_closed() && holds_floor(mode_, m.principal)) {
    set_mode(Mode::Shared{});
    m.reply.send(Outcome{});
    return;
  }
  m.reply.send(std::unexpected(std::string("you don't have the floor")));
}

void Actor::freeze(bool frozen) {
  if (frozen == frozen_) return;
  ++generation_;
  frozen_ = frozen;
  if (frozen) {
    cancel_agents("all ports were frozen by the human");
    if (std::holds_alternative<Mode::Delegated>(mode_.value)) set_mode(Mode::Shared{});
  }
  floor_changed();
}

void Actor::take_back() {
  ++generation_;
  cancel_agents("the human took the floor back");
  set_mode(Mode::Shared{});
  publish();
}

void Actor::floor_expiry(Instant t) {
  auto* d = std::get_if<Mode::Delegated>(&mode_.value);
  if (!d) return;
  bool until_passed = wall_seconds() >= d->until;
  bool idle = t >= floor_activity_ && t - floor_activity_ >= deps_.timeouts.floor_idle;
  if (!until_passed && !idle) return;
  event("floor", "delegation ended");
  set_mode(Mode::Shared{});
}

}  // namespace zarv_daemon::actor
