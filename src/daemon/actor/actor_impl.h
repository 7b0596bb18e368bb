#pragma once
// The state of one port's actor and its operations. Internal to the actor's sources: other
// code talks to an actor only through ActorMsg (actor.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "daemon/actor/actor.h"
#include "daemon/actor/clock.h"
#include "daemon/actor/device_link.h"
#include "daemon/actor/floor.h"
#include "daemon/actor/journal.h"
#include "daemon/actor/line_editor.h"
#include "daemon/actor/loans.h"
#include "daemon/actor/recovery.h"
#include "daemon/actor/standing.h"
#include "daemon/actor/txn_queue.h"
#include "daemon/actor/txn_rules.h"
#include "daemon/capture/capture.h"
#include "rt/notify.h"
#include "text/line.h"

namespace zarv_daemon::actor {

namespace asio = boost::asio;

// Output that could not be recorded since the recording last failed.
struct RecordingGap {
  uint64_t lost = 0;     // bytes
  uint64_t repeats = 0;  // failures since the last report
  Instant reported_at;
  std::string why;  // the failure that stopped the recording
};
inline constexpr std::chrono::seconds RECORDING_ERROR_WINDOW{10};

// The instant the actor's alarm task posts a Wake for (shared with that task and the
// interval task).
struct Alarm {
  std::optional<Instant> at;
  zarv_rt::Notify rearmed;  // `at` changed or the alarm stopped
  bool stopped = false;
  // The once-a-second step has work; while it has none no interval runs.
  bool ticking = false;
  zarv_rt::Notify tick_wanted;  // `ticking` became true or the alarm stopped
};

// Coroutine members take their arguments by reference (the caller's object outlives the
// await) and callers bind arguments to named locals: g++ 12 can destroy a temporary that is
// part of a co_await expression twice.
class Actor {
 public:
  Actor(std::string name, zarv_store::PortLog log, config::PortSettings settings, std::string label,
        Mailbox::Sender tx, Deps deps);

  // The task body; returns once a Stop has been handled.
  static asio::awaitable<void> run(std::unique_ptr<Actor> self, Mailbox::Receiver rx);

  StatusWatch::Receiver subscribe() const { return status_.subscribe(); }
  std::shared_ptr<const zarv_store::LiveTail> tail() const { return tail_; }

 private:
  // ---- run loop, routing, tick, status (actor.cpp)
  template <class M>
  asio::awaitable<void> dispatch(M& m);
  // The messages that several parts take part in answering, one handler each, next to the
  // parts they concern; dispatch() hands the others to the part that answers them.
  asio::awaitable<void> on(ActorMsg::Device& m);
  asio::awaitable<void> on(ActorMsg::Settings& m);
  asio::awaitable<void> on(ActorMsg::Wake& m);
  asio::awaitable<void> on(ActorMsg::Interval& m);
  asio::awaitable<void> on(ActorMsg::Writable& m);
  asio::awaitable<void> tick();
  asio::awaitable<void> stop_sequence();
  void event(std::string_view kind, std::optional<std::string_view> detail = std::nullopt);
  void set_state(zarv_proto::PortState state, std::optional<std::string> detail = std::nullopt);
  void refresh_state();
  void publish();
  void rearm();
  // Whether the once-a-second step has something to do: a flush to hand over or report, a
  // transaction, an unfinished line, a delegation or revocation that runs out, USB recovery.
  bool wants_interval() const;
  asio::awaitable<void> sleep(std::chrono::nanoseconds d);
  void notice(Notice n);
  Standing standing() const;
  // Tells the daemon when the message just handled moved the generation on from `before`.
  void tell_rights_changed(const Standing& before, ChangeCause cause);
  Instant now() const { return clock_->now(); }
  bool device_open() const { return link_.is_open(); }
  const std::string& status_label() const;

  // ---- device (device.cpp)
  asio::awaitable<void> maybe_open();
  asio::awaitable<void> close(const std::string& reason);
  asio::awaitable<void> on(ActorMsg::Data& m);
  asio::awaitable<void> on(ActorMsg::ReadFailed& m);
  void rx(std::string_view bytes, int64_t time);
  void append_to_log(std::string_view bytes, int64_t time);
  void to_tail(uint64_t first, std::string_view bytes);
  void update_context();

  // ---- loans and line control (lending.cpp)
  asio::awaitable<void> on(ActorMsg::Lend& m);
  asio::awaitable<void> on(ActorMsg::LendChannel& m);
  asio::awaitable<void> on(ActorMsg::LoanControl& m);
  // A person's break.
  asio::awaitable<void> on(ActorMsg::Break& m);
  asio::awaitable<void> feed_loan_backlog();
  size_t transmit_room() const;
  void recording_failed(Instant t, size_t lost, const zarv_base::Error& error);
  void end_recording_gap();
  asio::awaitable<void> forward_to_borrower(const std::string& bytes);
  asio::awaitable<void> return_loan();
  // Grants the channel lend that waits for the device to reopen once it has, or refuses it
  // when its time is up or the port cannot open; called after every message.
  asio::awaitable<void> settle_waiting_lend();
  asio::awaitable<void> grant_channel(ActorMsg::LendChannel& m);
  asio::awaitable<void> run_sequence(const sequence::Sequence& steps);
  void run_step(const sequence::Step& step);
  // A line control (DTR/RTS, speed, break) the device refused: journaled, but not again while
  // the same refusal repeats (a device without modem lines refuses every DTR/RTS change).
  void line_control(std::string_view what, const zarv_base::Status& done);

  // ---- transactions (txn.cpp)
  void on(ActorMsg::Submit& m);
  void start_next(Instant now);
  void start(Queued q, Instant now);
  void advance(Instant now);
  // `delivery` counts what becomes of a transaction's bytes.
  WriteOutcome write(std::string_view bytes, bool attributed, std::shared_ptr<Delivery> delivery = nullptr);
  // A failed write reaches the actor as ReadFailed.
  void write_pending();
  void clear_transmit();
  // `say_whole`: the reason also says that the line went out whole (when it did).
  void finish(TxnStatus status, std::optional<std::string> reason, bool say_whole = false);
  void finish_all(TxnStatus status, const std::string& reason);
  // A person's stop: nothing more of the running line is written, its line ending least of
  // all, and (`discard`) what the kernel still holds of it is discarded; the person's keys
  // held behind it go out.
  void stop_line(bool discard = true);
  // Ends agents' work, a person's stop: a line being written is cut where it is. Without
  // `discard`, what the kernel took of it still goes out (new settings, applied once a line
  // is out).
  void cancel_agents(const std::string& reason, bool discard = true);
  void cancel_pending_agent(const std::optional<std::string>& principal);
  std::optional<Instant> next_wake(Instant now) const;
  TxnResult refusal(TxnStatus status, std::string_view reason) const;
  void answer(TxnRequest& r, TxnStatus status, std::string_view reason) const;

  // ---- human input, floor and modes (human.cpp)
  void on(ActorMsg::HumanInput& m);
  void human_input(std::string_view bytes);
  // Hands the person's waiting keys on as far as there is room; the rest waits (their session
  // reads no more of the person's input meanwhile).
  void feed_human_input();
  // Refuses waiting keys the device has taken nothing of for too long.
  void check_waiting_input(Instant now);
  void refuse_waiting_input(std::string_view why, bool journal_now = true);
  // The device took some of the person's keys again after a wait for room ran out.
  void end_input_stall();
  std::string stall_text() const;
  size_t human_room() const;
  void settle_human_line(Instant now);
  bool console_at_prompt() const;
  void set_mode(Mode mode);
  void floor_changed();
  void on(ActorMsg::Revoke& m);
  void on(ActorMsg::GrantFloor& m);
  void on(ActorMsg::ReleaseFloor& m);
  void on(ActorMsg::Freeze& m);
  void on(ActorMsg::TakeBack& m);
  void floor_expiry(Instant now);

  // Whether USB recovery is configured and permitted now.
  bool recovery_allowed() const;
  Journal journal() { return Journal{name_, log_}; }

  // ---- state (the order of the port's description)
  std::string name_;
  std::string last_line_fault_;
  zarv_store::PortLog log_;
  // What was just recorded, in memory for the port's readers; filled before the head that
  // covers it is published.
  std::shared_ptr<zarv_store::LiveTail> tail_ = std::make_shared<zarv_store::LiveTail>();
  config::PortSettings settings_;
  StatusWatch::Sender status_;
  Mailbox::Sender tx_;
  Deps deps_;
  std::shared_ptr<Clock> clock_;  // deps_.clock, or the steady clock
  DeviceLink link_;
  std::string label_;
  zarv_text::LineShaper shaper_;
  zarv_text::LineText rx_lines_;  // the lines completed by the chunk being handled, reused
  Context context_ = Context::Unknown;
  std::optional<Instant> log_retry_at_;
  std::optional<RecordingGap> gap_;
  LineEditor editor_;
  std::optional<Instant> last_activity_;
  // A person's keys waiting for room in the transmit buffer or behind an agent's line.
  struct WaitingInput {
    std::string bytes;
    Ack::Sender done;
    std::shared_ptr<std::string> refused;
    Instant since;  // of the last bytes taken
  };
  std::deque<WaitingInput> human_waiting_;
  bool input_stalled_ = false;  // a wait for room ran out, and the device has taken nothing since
  uint64_t stall_refused_ = 0;  // bytes refused at once since, not yet journaled
  Floor floor_;
  uint64_t generation_ = 0;
  Loans loans_;
  // A channel lend that came while the device was being reopened, and when it gives up.
  struct WaitingLend {
    ActorMsg::LendChannel msg;
    Instant until;
  };
  std::optional<WaitingLend> waiting_lend_;
  TxnQueue txns_;
  // Settings that came while a line was being written: they take effect once it is out, so
  // the line ends at the speed and pacing it began with.
  std::unique_ptr<config::PortSettings> deferred_settings_;
  Recovery recovery_;
  std::shared_ptr<Alarm> alarm_;
  zarv_store::Background log_background_;  // shared by every writer of this port's recording, in turn
};

}  // namespace zarv_daemon::actor
