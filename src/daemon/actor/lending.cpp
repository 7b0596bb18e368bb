// Lending the port (the device itself, or the open port through channels), the borrower's
// line control, and a person's break.
#include <termios.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/actor/actor_impl.h"
#include "serial/port.h"

namespace zarv_daemon::actor {

namespace {
using PS = zarv_proto::PortState;
}  // namespace

asio::awaitable<void> Actor::on(ActorMsg::Lend& m) {
  if (loans_.active() || m.reply.is_closed()) {
    m.reply.send(std::unexpected(std::string("the port is already lent or the request ended")));
    co_return;
  }
  std::string borrower = m.borrower;
  // The device closes for the borrower: a line still being written stops where it is, and its
  // result says how much of it reached the board.
  cancel_agents(fmt::format("the port was lent to {}", borrower));
  if (device_open()) {
    const std::string reason = fmt::format("lent to {}", borrower);
    co_await close(reason);
  }
  uint64_t id = loans_.lend(borrower, std::nullopt);
  event("lent", borrower);
  set_state(PS::Idle{});
  if (!m.reply.send(id)) co_await return_loan();
}

namespace {
constexpr std::string_view LEND_CHANNEL_REFUSED = "the port is not open, is already lent, or the request ended";

void refuse(ActorMsg::LendChannel& m) { m.reply.send(std::unexpected(std::string(LEND_CHANNEL_REFUSED))); }
}  // namespace

asio::awaitable<void> Actor::on(ActorMsg::LendChannel& m) {
  // A borrower that closed its output channel has gone for good (its client left): its loan
  // ends now rather than when its end-of-loan message arrives, which may be queued behind
  // this lend when the same client reconnects at once.
  if (loans_.through_channel() && loans_.channel().is_closed()) co_await return_loan();
  if (loans_.active() || waiting_lend_ || m.data.is_closed() || m.reply.is_closed()) {
    refuse(m);
    co_return;
  }
  if (!device_open()) {
    // The device is on its way back (a loan just returned, or a retry after a failed open):
    // the lend waits for it, up to its limit, instead of being refused in that moment.
    if (link_.wanted() && link_.node() && !link_.problem() && link_.reopen_at()) {
      waiting_lend_.emplace(WaitingLend{std::move(m), now() + deps_.timeouts.lend_wait});
      co_return;
    }
    refuse(m);
    co_return;
  }
  co_await grant_channel(m);
}

asio::awaitable<void> Actor::settle_waiting_lend() {
  if (!waiting_lend_) co_return;
  ActorMsg::LendChannel& m = waiting_lend_->msg;
  if (loans_.through_channel() && loans_.channel().is_closed()) co_await return_loan();
  // A reopen that is due is tried before the lend gives up on it.
  if (!loans_.active() && link_.reopen_due(now())) co_await maybe_open();
  bool gone = m.data.is_closed() || m.reply.is_closed();
  bool may_come = link_.wanted() && link_.node() && !link_.problem() && link_.reopen_at();
  if (!gone && device_open() && !loans_.active()) {
    ActorMsg::LendChannel granted = std::move(m);
    waiting_lend_.reset();
    co_await grant_channel(granted);
    co_return;
  }
  if (gone || loans_.active() || !may_come || now() >= waiting_lend_->until) {
    ActorMsg::LendChannel refused = std::move(m);
    waiting_lend_.reset();
    refuse(refused);
  }
}

asio::awaitable<void> Actor::grant_channel(ActorMsg::LendChannel& m) {
  ++generation_;
  std::string borrower = m.borrower;
  cancel_agents(fmt::format("the port was lent to {}", borrower));
  link_.set_rate(0);
  uint64_t id = loans_.lend(borrower, std::move(m.data));
  event("lent", borrower);
  publish();
  if (!m.reply.send(id)) co_await return_loan();
}

size_t Actor::transmit_room() const { return link_.room(); }

asio::awaitable<void> Actor::feed_loan_backlog() {
  auto room = [this] { return transmit_room(); };
  auto write_part = [this](std::string_view part) { return write(part, false).kind == WriteKind::Written; };
  // The device is gone or failed: the loan ends, and the dropped acknowledgements tell the
  // borrower so.
  if (!loans_.feed(room, write_part)) co_await return_loan();
}

asio::awaitable<void> Actor::on(ActorMsg::LoanControl& m) {
  if (m.done.is_closed() || !loans_.is(m.id, true) || !device_open()) {
    m.done.send(false);
    co_return;
  }
  int fd = link_.fd();
  bool applied = true;
  if (auto* s = std::get_if<ControlOp::SetSpeed>(&m.op.value)) {
    applied = zarv_serial::port::set_speed_unchecked(fd, s->baud).has_value();
  } else if (auto* l = std::get_if<ControlOp::Lines>(&m.op.value)) {
    applied = zarv_serial::port::set_lines(fd, l->dtr, l->rts).has_value();
  } else if (auto* b = std::get_if<ControlOp::Break>(&m.op.value)) {
    applied = zarv_serial::port::set_break(fd, b->on).has_value();
  } else if (auto* p = std::get_if<ControlOp::Purge>(&m.op.value)) {
    int which = p->input && p->output ? TCIOFLUSH : p->input ? TCIFLUSH : TCOFLUSH;
    applied = ::tcflush(fd, which) == 0;
  } else if (auto* q = std::get_if<ControlOp::Sequence>(&m.op.value)) {
    co_await run_sequence(q->steps);
  }
  m.done.send(applied);
}

asio::awaitable<void> Actor::run_sequence(const sequence::Sequence& steps) {
  for (const auto& step : steps) {
    if (auto* w = std::get_if<sequence::Wait>(&step)) {
      co_await sleep(w->duration);
      continue;
    }
    run_step(step);
  }
}

void Actor::run_step(const sequence::Step& step) {
  if (!device_open()) return;
  int fd = link_.fd();
  if (auto* l = std::get_if<sequence::Lines>(&step)) {
    line_control("DTR/RTS", zarv_serial::port::set_lines(fd, l->dtr, l->rts));
  } else if (auto* b = std::get_if<sequence::Baud>(&step)) {
    uint32_t baud = b->baud == 0 ? settings_.baud : b->baud;
    std::string what = fmt::format("speed {}", baud);
    if (baud == 1200)
      line_control(what, zarv_serial::port::set_speed_unchecked(fd, baud));
    else
      line_control(what, zarv_serial::port::configure(fd, baud));
  }
}

void Actor::line_control(std::string_view what, const zarv_base::Status& done) {
  if (done) return;
  std::string text = fmt::format("{}: {}", what, done.error().display());
  spdlog::debug("{}: {}", name_, text);
  if (text == last_line_fault_) return;
  last_line_fault_ = text;
  event("faulted", text);
}

asio::awaitable<void> Actor::forward_to_borrower(const std::string& bytes) {
  using namespace asio::experimental::awaitable_operators;
  LoanChannel::Sender& ch = loans_.channel();
  std::string copy = bytes;
  zarv_rt::TrySend r = ch.try_send(std::move(copy));
  if (r == zarv_rt::TrySend::Sent) co_return;
  bool ok = false;
  if (r == zarv_rt::TrySend::Full) {
    LoanChannel::Sender sender = ch;
    Instant give_up = now() + deps_.timeouts.loan_backpressure;
    std::string again = bytes;
    auto waited = co_await (sender.send(std::move(again)) || clock_->sleep_until(give_up));
    ok = waited.index() == 0 && std::get<0>(waited);
  }
  if (!ok && loans_.through_channel()) co_await return_loan();
}

asio::awaitable<void> Actor::return_loan() {
  std::optional<Loans::Ended> loan = loans_.end();
  if (!loan) co_return;
  ++generation_;
  clear_transmit();
  if (loan->channel && device_open()) {
    int fd = link_.fd();
    line_control(fmt::format("speed {}", settings_.baud), zarv_serial::port::configure(fd, settings_.baud));
    link_.set_rate(settings_.baud / 10);
    line_control("DTR/RTS", zarv_serial::port::set_lines(fd, true, true));
    line_control("break", zarv_serial::port::set_break(fd, false));
  }
  event("returned", loan->borrower);
  link_.cancel_reopen();
  co_await maybe_open();
  publish();
  loan->channel.reset();
}

asio::awaitable<void> Actor::on(ActorMsg::Break&) {
  if (!device_open() || loans_.active()) co_return;
  line_control("break", zarv_serial::port::set_break(link_.fd(), true));
  co_await sleep(deps_.timeouts.break_for);
  if (device_open()) line_control("break", zarv_serial::port::set_break(link_.fd(), false));
  event("break");
}

}  // namespace zarv_daemon::actor
