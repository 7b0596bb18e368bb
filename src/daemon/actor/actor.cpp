// The actor's construction, run loop, message dispatch, periodic tick and published status.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/actor/actor_impl.h"
#include "serial/port.h"
#include "store/log_reader.h"

namespace zarv_daemon::actor {

ActorMsg::ActorMsg(ActorMsg&&) noexcept = default;
ActorMsg& ActorMsg::operator=(ActorMsg&&) noexcept = default;
ActorMsg::~ActorMsg() = default;
ActorMsg::Variant ActorMsg::make_kind(size_t index, void* p) { return zarv_base::move_into_variant<Variant>(index, p); }

// Kinds other than the three named give a fixed placeholder, so their content does not reach
// whoever shows or stores this text. A reset sends no text and gives an empty string.
std::string TxnKind::payload() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Exec>)
          return k.command;
        else if constexpr (std::is_same_v<K, Send>)
          return k.text;
        else if constexpr (std::is_same_v<K, Reset>)
          return {};
        else
          return "(hidden)";
      },
      value);
}

// The name of the kind in one word; a Send carries its own in input_kind, and a Reset is told
// apart by its bootloader flag.
std::string TxnKind::word() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Exec>)
          return "exec";
        else if constexpr (std::is_same_v<K, Send>)
          return std::string(k.input_kind);
        else if constexpr (std::is_same_v<K, Reset>)
          return k.bootloader ? "bootloader" : "reset";
        else
          return "secret";
      },
      value);
}

namespace {

// Posts Wake once the alarm's instant has come; re-armed by the actor after every message.
asio::awaitable<void> alarm_loop(std::shared_ptr<Alarm> alarm, std::shared_ptr<Clock> clock, Mailbox::Sender tx) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The flag is tested both before and after waiting, because the actor may set it while this
    // loop is suspended.
    if (alarm->stopped) co_return;
    if (alarm->at) {
      // A copy, since the actor may replace or clear alarm->at during the wait.
      Instant at = *alarm->at;
      try {
        co_await (clock->sleep_until(at) || alarm->rearmed.notified());
      } catch (const asio::multiple_exceptions& e) {
        // Both sides fail only when the task is aborted: end as an aborted task does.
        std::rethrow_exception(e.first_exception());
      }
    } else {
      co_await alarm->rearmed.notified();
    }
    if (alarm->stopped) co_return;
    // The wait also ends when the alarm was re-armed, perhaps for a later instant or none, so the
    // current value is checked against the clock before anything is posted.
    if (alarm->at && clock->now() >= *alarm->at) {
      // Cleared before sending so one instant posts one Wake. It also makes rearm() see a
      // difference and notify again if the same instant is still wanted.
      alarm->at.reset();
      if (!tx.send(ActorMsg::Wake{})) co_return;
    }
  }
}

// Posts Interval every `period` while the actor wants it; missed ticks are skipped, not made
// up. An actor with nothing to do once a second costs no wake-ups at all.
asio::awaitable<void> interval_loop(std::shared_ptr<Alarm> alarm, std::shared_ptr<Clock> clock, Mailbox::Sender tx,
                                    std::chrono::seconds period) {
  for (;;) {
    // The flag decides, not the notification: a wake-up that finds ticking off goes back to
    // waiting.
    while (!alarm->ticking) {
      if (alarm->stopped) co_return;
      co_await alarm->tick_wanted.notified();
    }
    if (alarm->stopped) co_return;
    // The first tick comes a whole period after ticking was turned on, not at once.
    Instant next = clock->now() + period;
    for (;;) {
      co_await clock->sleep_until(next);
      if (alarm->stopped) co_return;
      // Turning ticking off does not cut the sleep short; the loop notices here and returns to the
      // idle wait without posting.
      if (!alarm->ticking) break;
      if (!tx.send(ActorMsg::Interval{})) co_return;
      next += period;
      Instant now = clock->now();
      // With a period of 1 s, a tick due at 10 s that runs at 13.2 s would next be due at 11 s; it
      // is moved to 14.2 s instead of firing several times in a row.
      if (next <= now) next = now + period;
    }
  }
}

bool same_state(const zarv_proto::PortState& a, const zarv_proto::PortState& b) { return a == b; }

// Indexed by the variant's position, so TAGS must keep the order of the state's alternatives.
std::string_view state_name(const zarv_proto::PortState& s) { return zarv_proto::PortState::TAGS[s.value.index()]; }

// The state's own journal detail: the reason, or the holders joined.
std::optional<std::string> state_text(const zarv_proto::PortState& s) {
  using PS = zarv_proto::PortState;
  if (auto* f = std::get_if<PS::Faulted>(&s.value)) return f->error;
  if (auto* q = std::get_if<PS::Quarantined>(&s.value)) return q->error;
  // With no holders this is an empty text, not an absent one.
  if (auto* b = std::get_if<PS::Busy>(&s.value)) {
    std::string out;
    for (size_t i = 0; i < b->holders.size(); ++i) {
      if (i) out += ", ";
      out += b->holders[i];
    }
    return out;
  }
  return std::nullopt;
}

// The recording's flushes and deletions run on the blocking pool, one at a time and in order
// for each port, so a slow disk never holds up the io thread.
zarv_store::Background in_order_on(asio::thread_pool* pool) {
  // Without a pool the result is an empty function, not one that drops jobs.
  if (!pool) return {};
  // The strand is made once per call and kept in the function, so jobs given to the same function
  // run in order while those of other ports may run beside them.
  return [strand = asio::make_strand(pool->get_executor())](std::function<void()> job) {
    asio::post(strand, std::move(job));
  };
}

}  // namespace

// The arguments are moved into members, so later initializers read deps_, clock_, settings_ and
// name_ instead of the parameters; those members must be declared before the ones that use them.
// The body then restores what the journal remembers and publishes a complete first status before
// spawn() hands out a subscription.
Actor::Actor(std::string name, zarv_store::PortLog log, config::PortSettings settings, std::string label,
             Mailbox::Sender tx, Deps deps)
    : name_(std::move(name)),
      log_(std::move(log)),
      settings_(std::move(settings)),
      status_(StatusWatch::make(Status{}).first),
      tx_(std::move(tx)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : steady_clock()),
      link_(name_, tx_, deps_, clock_, settings_.autostart),
      label_(std::move(label)),
      floor_(Mode::Shared{}, clock_->now(), deps_.timeouts.floor_idle, deps_.timeouts.revoke_for),
      txns_(name_),
      recovery_(recovery::Budget{}),
      log_background_(in_order_on(deps_.blocking)) {
  log_.set_background(log_background_);
  tail_->clear(log_.cursor());
  Instant now = clock_->now();
  // Observe mode comes from the settings or from the journal, and either is enough. A last journal
  // entry with another mode does not lift an observe setting.
  bool observe = settings_.policy.mode == zarv_policy::Mode::Observe;
  zarv_store::LogReader reader(log_.dir());
  if (auto events = reader.read_events()) {
    recovery_ = Recovery(recovery::Budget::restore(*events, now, zarv_store::now_ns()));
    // Read from the newest entry backwards, stopping at the first "mode" event: after "observe"
    // then "shared", the port does not start in observe on the journal's account.
    for (auto it = events->rbegin(); it != events->rend(); ++it) {
      if (it->kind == "mode") {
        if (it->detail == "observe") observe = true;
        break;
      }
    }
  } else {
    // With no readable journal there is no mode to restore either, so the settings alone decide
    // it.
    recovery_ = Recovery(recovery::Budget::unreadable(now));
  }
  if (observe) floor_.set_mode(Mode::Observe{}, now);
  Status first;
  first.state = zarv_proto::PortState::Absent{};
  first.label = label_;
  first.mode = floor_.mode();
  first.head = log_.cursor();
  first.baud = settings_.baud;
  // A recording that could not be opened: the port runs, and its status says why nothing is
  // recorded until a later try succeeds.
  if (!log_.has_files()) {
    gap_.emplace(RecordingGap{0, 0, now, log_.why()});
    first.recording_stopped = log_.why();
  }
  status_.send_replace(std::move(first));
  shaper_ = zarv_text::LineShaper(log_.cursor());
}

Spawned spawn(std::string name, zarv_store::PortLog log, config::PortSettings settings, std::string label,
              Deps deps) {
  auto [tx, rx] = Mailbox::make();
  // The executor and the task name are taken before deps and name are moved into the actor.
  asio::any_io_executor io = deps.io;
  std::string task_name = "port actor " + name;
  auto actor = std::make_unique<Actor>(std::move(name), std::move(log), std::move(settings), std::move(label), tx,
                                       std::move(deps));
  // The subscription and the tail are fetched while the actor is still at hand; the next step
  // moves it into its own task, which owns it from then on.
  auto status = actor->subscribe();
  auto tail = actor->tail();
  auto task = zarv_rt::spawn(io, Actor::run(std::move(actor), std::move(rx)), std::move(task_name));
  return Spawned{std::move(tx), std::move(status), std::move(task), std::move(tail)};
}

// True means the actor acknowledged within the limit. It is false if the message could not be
// sent, the acknowledgement was dropped, or time ran out; in the last case the actor may still be
// stopping. The clock is held by reference and must outlive the wait.
asio::awaitable<bool> stop(Mailbox::Sender tx, Clock& clock, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto [ack, acked] = Ack::make();
  ActorMsg msg(ActorMsg::Stop{std::move(ack)});
  if (!tx.send(std::move(msg))) co_return false;
  auto r = co_await (acked.recv() || clock.wait_until(clock.now() + limit));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

// Owns the actor for as long as the coroutine runs and handles one message at a time to its end,
// so handlers never overlap, even across their own waits. The alarm and interval tasks do not
// touch the actor: they share the Alarm with it and post messages to the same mailbox.
asio::awaitable<void> Actor::run(std::unique_ptr<Actor> self, Mailbox::Receiver rx) {
  Actor& a = *self;
  auto ex = co_await asio::this_coro::executor;
  a.alarm_ = std::make_shared<Alarm>();
  zarv_rt::TaskHandle alarm_task = zarv_rt::spawn(ex, alarm_loop(a.alarm_, a.clock_, a.tx_), "port alarm");
  zarv_rt::TaskHandle interval_task =
      zarv_rt::spawn(ex, interval_loop(a.alarm_, a.clock_, a.tx_, a.deps_.timeouts.interval), "port interval");
  for (;;) {
    std::optional<ActorMsg> m = co_await rx.recv();
    if (!m) break;  // cannot happen while the actor holds its own sender
    if (auto* stop = std::get_if<ActorMsg::Stop>(&m->value)) {
      // The acknowledgement is moved out first, since the message is destroyed on the next line.
      Ack::Sender ack = std::move(stop->ack);
      m.reset();
      // The stop is acknowledged whatever failed before or during it.
      try {
        co_await a.stop_sequence();
      } catch (const std::exception& e) {
        spdlog::error("{}: stopping failed: {}", a.name_, e.what());
      }
      // The flag is set before the notifications, so a loop woken by one of them finds it and
      // ends. The acknowledgement goes last, after the port is closed and the helper tasks are
      // told to end.
      a.alarm_->stopped = true;
      a.alarm_->rearmed.notify_one();
      a.alarm_->tick_wanted.notify_one();
      alarm_task.abort();
      interval_task.abort();
      ack.send(std::monostate{});
      co_return;
    }
    // Taken before the message is handled, to be compared with the standing afterwards.
    Standing before = a.standing();
    ChangeCause cause = std::holds_alternative<ActorMsg::TakeBack>(m->value)   ? ChangeCause::TakeBack
                        : std::holds_alternative<ActorMsg::Settings>(m->value) ? ChangeCause::Settings
                                                                               : ChangeCause::Other;
    // The handler works on the message by reference; `m` stays in this frame until the wait is
    // over, so handlers may keep pointers into it across suspensions.
    co_await std::visit([&a](auto& msg) { return a.dispatch(msg); }, m->value);
    // These steps follow each message in this order: a lend or typed input may change rights or
    // deadlines, so the comparison comes after both, and the alarm is set last from the final
    // state.
    co_await a.settle_waiting_lend();
    a.feed_human_input();
    a.tell_rights_changed(before, cause);
    a.rearm();
  }
}

// Sets the alarm to the earliest deadline the actor has. With a next step in 5 s, a reopen in 2 s
// and a waiting lend in 3 s, it is set for 2 s; with none, it is cleared.
void Actor::rearm() {
  Instant t = now();
  std::optional<Instant> at = next_wake(t);
  if (auto reopen = link_.reopen_at(); reopen && (!at || *reopen < *at)) at = reopen;
  if (waiting_lend_ && (!at || waiting_lend_->until < *at)) at = waiting_lend_->until;
  // Never closer than 1 ms: a step that cannot move on must not spin the loop.
  if (at && *at < t + std::chrono::milliseconds(1)) at = t + std::chrono::milliseconds(1);
  if (!alarm_ || alarm_->stopped) return;
  bool ticking = wants_interval();
  if (ticking != alarm_->ticking) {
    alarm_->ticking = ticking;
    // Turning ticking off needs no notification, as interval_loop reads the flag after its sleep.
    if (ticking) alarm_->tick_wanted.notify_one();
  }
  // An unchanged instant leaves the alarm loop asleep.
  if (at == alarm_->at) return;
  alarm_->at = at;
  alarm_->rearmed.notify_one();
}

// One of these conditions is enough to keep the periodic message coming; each is work that may
// move on with time and without a message from outside.
bool Actor::wants_interval() const {
  return !log_.settled() || txns_.busy() || editor_.unfinished_line != 0 || !human_waiting_.empty() || floor_.delegated() ||
         floor_.revoking() || recovery_.busy(settings_.usb_recovery.has_value());
}

// The reopen and the tick each check their own deadline. A wake set for a waiting lend may do
// neither, and the run loop settles the lend right after.
asio::awaitable<void> Actor::on(ActorMsg::Wake&) {
  Instant t = now();
  if (link_.reopen_due(t)) co_await maybe_open();
  auto wake = next_wake(t);
  if (wake && t >= *wake) co_await tick();
}

asio::awaitable<void> Actor::sleep(std::chrono::nanoseconds d) {
  // A sleep cut short (the task aborted) returns like one that ran out.
  try {
    co_await clock_->sleep_for(d);
  } catch (const boost::system::system_error&) {
  }
}

void Actor::notice(Notice n) {
  if (deps_.notices) deps_.notices(std::move(n));
}

Standing Actor::standing() const {
  return Standing{generation_, floor_.mode().value.index(), floor_.frozen(), device_open(), loans_.active(), context_};
}

void Actor::tell_rights_changed(const Standing& before, ChangeCause cause) {
  // The generation is the sole trigger: a change of rights that does not raise it sends no notice.
  // The other fields of Standing help word the reason.
  if (generation_ == before.generation) return;
  Standing after = standing();
  notice(RightsChanged{name_, generation_, change_reason(cause, before, after, floor_.mode(), loans_.borrower())});
}

// Recovery ends first, then unfinished transactions are closed as lost, then the device. The log
// is synced last so that it covers what those steps journaled; a failing sync does not hold up the
// stop.
asio::awaitable<void> Actor::stop_sequence() {
  Journal j = journal();
  co_await recovery_.stop(*clock_, j);
  finish_all(TxnStatus::PortLost, "the daemon is stopping");
  if (device_open()) {
    const std::string reason = "daemon stopping";
    co_await close(reason);
  }
  (void)log_.sync();
}

// Each message kind goes to the part that answers it alone, or to the actor's handler where
// several parts take part; a kind with neither does not compile. The actor's own wake-ups (the
// alarm, the interval, a writable device) do their own steps; every other message is followed
// by a tick.
template <class M>
asio::awaitable<void> Actor::dispatch(M& m) {
  using A = ActorMsg;
  if constexpr (std::is_same_v<M, A::Start>) {
    // Wanted must be set before trying to open, since a port that is not wanted counts as idle.
    link_.want();
    co_await maybe_open();
  } else if constexpr (std::is_same_v<M, A::StartNow>) {
    txns_.on(m);
  } else if constexpr (std::is_same_v<M, A::SetMode>) {
    set_mode(m.mode);
  } else if constexpr (std::is_same_v<M, A::LoanWrite>) {
    if (loans_.take(m)) co_await feed_loan_backlog();
  } else if constexpr (std::is_same_v<M, A::EndLoan> || std::is_same_v<M, A::ReturnLoan>) {
    if (loans_.ends(m)) co_await return_loan();
  } else if constexpr (std::is_same_v<M, A::Event>) {
    event(m.kind, m.detail);
  } else if constexpr (std::is_same_v<M, A::Stop>) {
    // Handled by the run loop before any dispatch: it ends the actor.
  } else if constexpr (std::is_void_v<decltype(on(m))>) {
    // The return type of the matching on() overload picks the branch: void handlers are called
    // directly, others are awaited.
    on(m);
  } else {
    co_await on(m);
  }
  // Interval ticks by itself and Wake does so when a deadline has passed, so a tick here would
  // repeat their work.
  constexpr bool own = std::is_same_v<M, A::Wake> || std::is_same_v<M, A::Interval> || std::is_same_v<M, A::Writable>;
  if constexpr (!own) co_await tick();
}

asio::awaitable<void> Actor::on(ActorMsg::Interval&) {
  if (auto s = log_.sync_later(); !s) spdlog::warn("{}: log sync failed: {}", name_, s.error().display());
  co_await tick();
}

asio::awaitable<void> Actor::on(ActorMsg::Writable& m) {
  if (link_.writable(m.generation)) {
    // Bytes already queued go out before more of the loan's backlog is taken.
    write_pending();
    co_await feed_loan_backlog();
    // A write that waits for the device to take its last bytes may be done now.
    advance(now());
  }
}

asio::awaitable<void> Actor::on(ActorMsg::Device& m) {
  link_.set_problem(std::move(m.problem));
  // Points into the message, which lives until this handler ends; null means that no device is
  // present.
  const zarv_serial::discovery::SerialNode* next = m.node.get();
  // A report of the node already bound leaves an open device alone. Otherwise the old device is
  // closed before the link takes the new node.
  if (!link_.binds(next)) {
    if (device_open()) {
      std::string reason = next ? "device re-enumerated" : "device removed";
      co_await close(reason);
    }
    link_.rebind(next);
  }
  co_await maybe_open();
}

asio::awaitable<void> Actor::on(ActorMsg::Settings& m) {
  if (!m.settings) co_return;
  // A line being written ends at the settings it began with; these follow once it is out.
  if (const Active* a = txns_.active(); a && a->partly_taken()) {
    // A newer change replaces one still waiting, so the latest settings win. tick() applies them
    // once the line is out.
    deferred_settings_ = std::move(m.settings);
    co_return;
  }
  std::unique_ptr<config::PortSettings>& s = m.settings;
  // Compared while settings_ still holds the old values, as is old_baud saved below before the
  // move.
  if (s->usb_recovery != settings_.usb_recovery) recovery_.reconfigured();
  ++generation_;
  cancel_agents("the port settings changed; submit a new request", false);
  uint32_t old_baud = settings_.baud;
  settings_ = std::move(*s);
  // A rate of 11520 for 115200 baud. During a loan neither the rate nor the device's speed is
  // changed here.
  if (!loans_.active()) link_.set_rate(settings_.baud / 10);
  if (settings_.baud != old_baud && !loans_.active() && device_open()) {
    // A failure is journaled, but the new settings stay in force and the device stays open.
    if (auto r = zarv_serial::port::configure(link_.fd(), settings_.baud); !r)
      event("faulted", fmt::format("reconfigure to {}: {}", settings_.baud, r.error().display()));
  }
  // Turning autostart on makes the port wanted; turning it off does not take that back here.
  if (settings_.autostart) {
    link_.want();
    co_await maybe_open();
  }
  publish();
}

// One pass over what time or the last message may have made due. Recovery comes first, as it may
// bring the device back; then expired rights and waiting input are settled, and only then may a
// new transaction start.
asio::awaitable<void> Actor::tick() {
  Instant t = now();
  if (!recovery_allowed()) recovery_.cancel();
  if (recovery_.harvest(t, journal())) co_await maybe_open();
  // Opening may have taken a while, so the steps below need a fresh time.
  t = now();
  recovery_.wait_step(t, device_open(), journal());
  recovery_.budget_step(t, !link_.node() && !device_open(), device_open(), recovery_allowed(), settings_.usb_recovery,
                        journal(), deps_.blocking, deps_.source);
  floor_.expire_revocations(t);
  settle_human_line(t);
  check_waiting_input(t);
  floor_expiry(t);
  // The person's keys that wait for room go before the next agent's line.
  if (!txns_.active() && human_waiting_.empty()) start_next(t);
  // Runs after start_next, so a transaction started in this pass takes its first step at once.
  advance(t);
  // Checked after advance, which may just have finished the line the settings were waiting for.
  // The move empties deferred_settings_, so they are applied once.
  if (deferred_settings_ && !(txns_.active() && txns_.active()->partly_taken())) {
    ActorMsg::Settings next{std::move(deferred_settings_)};
    co_await on(next);
  }
}

void Actor::event(std::string_view kind, std::optional<std::string_view> detail) { journal().event(kind, detail); }

// All of these must hold; as soon as one fails, the next tick cancels a recovery in progress.
bool Actor::recovery_allowed() const {
  return settings_.usb_recovery.has_value() && link_.wanted() && !loans_.active() && !floor_.frozen() && !link_.problem();
}

// The bound node's label wins; the label given at construction serves while no device is there.
const std::string& Actor::status_label() const { return link_.node() ? link_.node_label() : label_; }

void Actor::set_state(zarv_proto::PortState state, std::optional<std::string> detail) {
  const Status& cur = status_.borrow();
  // Compares the whole state, so a fault with another error text counts as a change and is
  // journaled again. Opening is not journaled, being a passing state.
  bool changed = !same_state(cur.state, state);
  if (changed && !std::holds_alternative<zarv_proto::PortState::Opening>(state.value)) {
    std::optional<std::string> d = detail ? std::move(detail) : state_text(state);
    event(state_name(state), d);
    spdlog::info("{}: {}", name_, state.label());
  }
  status_.send_if_modified([&](Status& s) {
    // Reports a change even for an equal state; publish() then brings the other fields up to date.
    s.state = std::move(state);
    return true;
  });
  publish();
}

void Actor::publish() {
  // Field by field in place: the status is published for every chunk of output, where
  // usually only the head moved, so nothing unchanged is copied.
  status_.send_if_modified([&](Status& s) {
    // Stays false when no field moved, which tells the watch that there is nothing to announce.
    // The state itself is left to set_state.
    bool changed = false;
    auto put = [&changed](auto& field, const auto& value) {
      if (field == value) return;
      field = value;
      changed = true;
    };
    put(s.label, status_label());
    if (const auto& node = link_.node()) {
      if (!s.device || *s.device != node->callout) {
        s.device = node->callout;
        changed = true;
      }
    } else if (s.device) {
      s.device.reset();
      changed = true;
    }
    put(s.mode, floor_.mode());
    put(s.head, log_.cursor());
    put(s.generation, generation_);
    put(s.baud, settings_.baud);
    put(s.frozen, floor_.frozen());
    put(s.lent, loans_.active());
    put(s.typing, editor_.unfinished_line != 0);
    put(s.context, context_);
    if (gap_) {
      if (s.recording_stopped != gap_->why) {
        s.recording_stopped = gap_->why;
        changed = true;
      }
    } else if (s.recording_stopped) {
      s.recording_stopped.reset();
      changed = true;
    }
    return changed;
  });
}

// Derives the state of a port that is not open; the first matching line wins. A loan therefore
// shows as idle even when the device has a problem, and a problem hides an absent device.
void Actor::refresh_state() {
  using PS = zarv_proto::PortState;
  if (device_open()) return;
  if (loans_.active()) return set_state(PS::Idle{});
  if (link_.problem()) return set_state(PS::Faulted{*link_.problem()});
  if (!link_.node()) return set_state(PS::Absent{});
  if (!link_.wanted()) return set_state(PS::Idle{});
  const PS& cur = status_.borrow().state;
  bool keep = std::holds_alternative<PS::Open>(cur.value) || std::holds_alternative<PS::Busy>(cur.value) ||
              std::holds_alternative<PS::Faulted>(cur.value) ||
              std::holds_alternative<PS::Quarantined>(cur.value) || link_.reopen_at().has_value();
  // The device is present and wanted but not open: an earlier outcome, or the current state while
  // a reopen is planned, stays visible. Setting an equal state journals nothing but still
  // publishes the rest.
  if (keep) {
    PS copy = cur;
    return set_state(std::move(copy));
  }
  set_state(PS::Absent{});
}

}  // namespace zarv_daemon::actor
