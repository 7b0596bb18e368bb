// The actor's side of its device: opening and closing it through the link, what it does
// with the device's output (recording, console context, the running transaction), and the
// write path the transactions, people and borrowers share.

#include "daemon/actor/actor_impl.h"
#include "base/log.h"
#include "store/log_reader.h"
#include "text/context.h"

namespace zarv_daemon::actor {

namespace {

using PS = zarv_proto::PortState;

bool is_shell(Context c) {
  return c == Context::Linux || c == Context::Uboot || c == Context::Zephyr || c == Context::Nuttx ||
         c == Context::Micropython;
}

}  // namespace

asio::awaitable<void> Actor::maybe_open() {
  bool may = link_.may_open() && !recovery_.running() && (!loans_.active() || loans_.through_channel());
  if (!may) {
    refresh_state();
    co_return;
  }
  set_state(PS::Opening{});
  uint32_t baud = settings_.baud;
  OpenOutcome opened = co_await link_.open(baud);
  if (link_.is_open()) {
    shaper_ = zarv_text::LineShaper(log_.cursor());
    zarv_store::LogReader reader(log_.dir());
    if (auto from = reader.tail_lines(8)) {
      if (auto c = zarv_text::context_of(reader, *from, log_.cursor())) context_ = *c;
    }
  }
  set_state(std::move(opened.state), std::move(opened.detail));
}

asio::awaitable<void> Actor::close(const std::string& reason) {
  ++generation_;
  editor_.reset();
  last_activity_.reset();
  if (txns_.busy()) finish_all(TxnStatus::PortLost, reason);
  co_await link_.stop_reading();
  clear_transmit();
  co_await link_.close_device();
  context_ = Context::Unknown;
  event("closed", reason);
  publish();
}

asio::awaitable<void> Actor::on(ActorMsg::Data& m) {
  if (!link_.current(m.generation)) co_return;
  if (loans_.through_channel()) co_await forward_to_borrower(m.bytes);
  rx(m.bytes, m.time);
}

asio::awaitable<void> Actor::on(ActorMsg::ReadFailed& m) {
  if (!link_.current(m.generation)) co_return;
  co_await close(m.reason);
  link_.retry_after(now(), deps_.timeouts.gone_retry);
  set_state(PS::Absent{}, m.reason);
}

void Actor::append_to_log(std::string_view bytes, int64_t time) {
  const uint64_t at = log_.cursor();
  auto first = log_.append(bytes, time);
  if (first) {
    to_tail(*first, bytes);
    log_retry_at_.reset();
    if (gap_) end_recording_gap();
    return;
  }
  // What could not be recorded still reaches every viewer from memory, at the cursors the
  // recording gave it (a hole in the files).
  if (log_.cursor() >= at + bytes.size()) to_tail(log_.cursor() - bytes.size(), bytes);
  Instant t = now();
  zarv_base::Error failed = std::move(first.error());
  recording_failed(t, bytes.size(), failed);
  // A full disk fails a reopened writer too: the next try waits its turn.
  if (!log_retry_at_) {
    log_retry_at_ = t;
  } else if (t - *log_retry_at_ >= deps_.timeouts.log_retry) {
    log_retry_at_ = t;
    // The next output is recorded by a writer opened anew, past the cursors given meanwhile.
    auto reopened =
        zarv_store::PortLog::open_with(log_.dir(), zarv_store::SEGMENT_LIMIT, zarv_store::TOTAL_LIMIT, log_.cursor());
    if (reopened) {
      log_ = std::move(*reopened);
      log_.set_background(log_background_);
    } else if (gap_) {
      gap_->why = reopened.error().display();
    }
  }
}

void Actor::to_tail(uint64_t first, std::string_view bytes) {
  tail_->append(first, bytes);
  tail_->forget_below(log_.oldest_kept());
}

void Actor::recording_failed(Instant t, size_t lost, const zarv_base::Error& error) {
  // A full disk fails every chunk of output: the log gets the first failure, then at most one
  // summary per window, so the daemon's own log does not fill the disk further.
  if (!gap_) {
    gap_.emplace(RecordingGap{lost, 0, t, error.display()});
    spdlog::error("{}: log append failed: {}", name_, gap_->why);
    return;
  }
  gap_->lost += lost;
  ++gap_->repeats;
  if (t - gap_->reported_at < RECORDING_ERROR_WINDOW) return;
  // A writer that failed refuses every chunk until reopened: the reason is the failure's own.
  spdlog::error("{}: log append failed {} more times in the last {} s: {}", name_, gap_->repeats,
                std::chrono::duration_cast<std::chrono::seconds>(t - gap_->reported_at).count(), gap_->why);
  gap_->repeats = 0;
  gap_->reported_at = t;
}

void Actor::end_recording_gap() {
  RecordingGap gap = *gap_;
  gap_.reset();
  spdlog::info("{}: recording resumed; {} bytes of output were not recorded", name_, gap.lost);
  event("faulted", fmt::format("recording resumed; {} bytes of output were not recorded", gap.lost));
}

void Actor::update_context() {
  Context c = context_;
  // A complete line's opinion does not depend on what came before it, so the last line that
  // has one decides.
  std::string_view text = rx_lines_.text;
  if (!zarv_text::context::may_hold_boot_message(text)) text = {};
  while (!text.empty()) {
    text.remove_suffix(1);  // the line's newline
    size_t nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (auto o = zarv_text::context::classify(line, true, c)) {
      c = *o;
      break;
    }
    text.remove_suffix(line.size());
  }
  if (auto partial = shaper_.partial_text())
    if (auto o = zarv_text::context::classify(*partial, false, c)) c = *o;
  if (c == context_) return;
  bool prompt_change = c == Context::Login || c == Context::Password || context_ == Context::Login ||
                       context_ == Context::Password;
  if (prompt_change || (is_shell(c) && is_shell(context_))) ++generation_;
  context_ = c;
  publish();
}

void Actor::rx(std::string_view bytes, int64_t time) {
  append_to_log(bytes, time);
  rx_lines_.clear();
  shaper_.push_text(bytes, rx_lines_);
  update_context();
  if (Active* a = txns_.active()) {
    Instant t = now();
    if (a->echo_deadline && bytes.find(static_cast<char>(a->echo_byte)) != std::string_view::npos) {
      a->echo_deadline.reset();
      a->missed_echoes = 0;
      a->next_write = t;
    }
    if (a->capture) a->capture->feed(bytes, t);
  }
  publish();
}

WriteOutcome Actor::write(std::string_view bytes, bool attributed, std::shared_ptr<Delivery> delivery) {
  std::shared_ptr<const std::string> writer;
  if (const Active* a = txns_.active(); attributed && a) writer = std::make_shared<const std::string>(a->principal);
  WriteOutcome out = link_.write(bytes, std::move(writer), journal(), std::move(delivery));
  // A failed write clears the transmit buffer, and with it the borrower's waiting bytes.
  if (out.kind == WriteKind::Failed) loans_.drop_backlog();
  return out;
}

void Actor::write_pending() {
  bool was_open = link_.is_open();
  std::optional<std::string> failed = link_.write_pending(journal());
  if (failed || !was_open) loans_.drop_backlog();
}

void Actor::clear_transmit() {
  link_.clear_transmit(journal());
  loans_.drop_backlog();
}

void Actor::cancel_pending_agent(const std::optional<std::string>& principal) { link_.drop_agent_bytes(principal); }

}  // namespace zarv_daemon::actor
