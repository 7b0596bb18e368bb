// Opening, closing and reading the port's device, and what the actor does with its output.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "daemon/actor/actor_impl.h"
#include "daemon/actor/own_thread.h"
#include "daemon/actor/replay.h"
#include "rt/blocking.h"
#include "serial/holders.h"
#include "serial/port.h"
#include "store/log_reader.h"
#include "text/context.h"

namespace zarv_daemon::actor {

namespace {

using PS = zarv_proto::PortState;
using OpenResult = std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError>;

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool is_shell(Context c) {
  return c == Context::Linux || c == Context::Uboot || c == Context::Zephyr || c == Context::Nuttx ||
         c == Context::Micropython;
}

}  // namespace

asio::awaitable<void> Actor::maybe_open() {
  if (!node_) {
    refresh_state();
    co_return;
  }
  bool may = open_wanted_ && !recovery_.running() && !device_open() && !reopen_at_ && !problem_ &&
             !(quarantined_ && *quarantined_ == node_->registry_id) && (!lent_ || lent_->second.channel);
  if (!may) {
    refresh_state();
    co_return;
  }
  set_state(PS::Opening{});
  std::string path = node_->callout;
  uint32_t baud = settings_.baud;
  auto opener = deps_.open;
  auto open_fn = [path, baud, opener] { return opener ? opener(path, baud) : zarv_serial::port::open(path, baud); };
  auto drop = [](OpenResult) {};  // a late descriptor closes with its Fd
  auto opened = co_await on_own_thread<OpenResult>(*clock_, std::move(open_fn), drop, deps_.timeouts.open);
  if (opened.timed_out()) {
    quarantined_ = node_->registry_id;
    set_state(PS::Quarantined{fmt::format("open() did not return within {}s", deps_.timeouts.open.count())});
    co_return;
  }
  if (opened.error) {
    fail(fmt::format("open task failed: {}", exception_text(opened.error)));
    co_return;
  }
  OpenResult& r = *opened.value;
  if (!r) {
    using Kind = zarv_serial::port::OpenError::Kind;
    if (r.error().kind == Kind::Gone) {
      set_state(PS::Absent{});
      reopen_at_ = now() + deps_.timeouts.gone_retry;
    } else if (r.error().kind == Kind::Busy) {
      std::vector<std::string> listed{node_->callout};
      if (node_->dialin) listed.push_back(*node_->dialin);
      std::vector<std::string> holders;
      if (deps_.blocking) {
        auto scan_fn = [listed] { return zarv_serial::holders::scan_nodes(listed); };
        auto scan = co_await zarv_rt::run_blocking(*deps_.blocking, std::move(scan_fn));
        for (const auto& h : scan.holders) holders.push_back(fmt::format("{}[{}]", h.name, h.pid));
      }
      if (holders.empty()) holders.push_back("another process");
      set_state(PS::Busy{std::move(holders)});
      reopen_at_ = now() + deps_.timeouts.busy_retry;
    } else {
      fail(r.error().display());
    }
    co_return;
  }
  zarv_serial::port::Fd fd = std::move(*r);
  auto ex = co_await asio::this_coro::executor;
  auto device = std::make_shared<Device>(ex);
  boost::system::error_code ec;
  device->assign(fd.get(), ec);
  if (ec) {
    int raw = fd.release();
    std::thread([raw] { ::close(raw); }).detach();
    fail(fmt::format("epoll registration: {}", ec.message()));
    co_return;
  }
  fd.release();
  ++open_generation_;
  *rate_ = settings_.baud / 10;
  read_task_ = zarv_rt::spawn(ex, read_loop(open_generation_, tx_, rate_, device, credits_, name_), "port read loop");
  device_ = std::move(device);
  backoff_ = deps_.timeouts.backoff_start;
  shaper_ = zarv_text::LineShaper(log_.cursor());
  zarv_store::LogReader reader(log_.dir());
  if (auto from = reader.tail_lines(8)) {
    if (auto c = zarv_text::context_of(reader, *from, log_.cursor())) context_ = *c;
  }
  set_state(PS::Open{}, fmt::format("{} @ {}", node_->callout, settings_.baud));
}

asio::awaitable<void> Actor::close(const std::string& reason) {
  ++generation_;
  editor_.reset();
  last_activity_.reset();
  if (active_ || !queue_.empty()) finish_all(TxnStatus::PortLost, reason);
  if (read_task_.valid()) {
    zarv_rt::TaskHandle task = std::move(read_task_);
    task.abort();
    co_await task.join();
  }
  ++open_generation_;
  clear_transmit();
  if (std::shared_ptr<Device> device = std::move(device_)) {
    if (device.use_count() == 1) {
      boost::system::error_code ec;
      device->cancel(ec);
      int fd = device->release();
      device.reset();
      auto close_fn = [fd] {
        ::tcflush(fd, TCIOFLUSH);
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ::close(fd);
        return 0;
      };
      auto nothing = [](int) {};
      auto closed = co_await on_own_thread<int>(*clock_, close_fn, nothing, deps_.timeouts.close);
      if (closed.timed_out()) {
        spdlog::error("{}: close() did not return; fd leaked", name_);
        quarantined_ = node_ ? std::optional<uint64_t>(node_->registry_id) : std::nullopt;
      }
    }
  }
  context_ = Context::Unknown;
  event("closed", reason);
  publish();
}

asio::awaitable<void> Actor::read_loop(uint64_t generation, Mailbox::Sender tx, std::shared_ptr<uint32_t> rate,
                                       std::shared_ptr<Device> device, std::shared_ptr<zarv_rt::Semaphore> credits,
                                       std::string name) {
  replay::Replays replays;
  std::vector<char> buffer(READ_BUFFER);
  std::string reason;
  auto report = [&](bool force) {
    if (auto r = replays.take_report(force)) {
      std::string text = r->describe();
      spdlog::warn("{}: {}", name, text);
      tx.send(ActorMsg::Event{"glitch", std::move(text)});
    }
  };
  for (;;) {
    boost::system::error_code ec;
    co_await device->async_wait(Device::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // the actor is closing the device
    if (ec) {
      reason = fmt::format("epoll: {}", ec.message());
      break;
    }
    ssize_t n;
    do {
      n = ::read(device->native_handle(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      reason = fmt::format("device gone ({})", zarv_base::Error::from_errno(errno).display());
      break;
    }
    if (n == 0) {
      reason = "device gone (end of file)";
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    int64_t time = zarv_store::now_ns();
    uint64_t drop = replays.phantom(chunk, time, *rate);
    report(false);
    if (drop >= chunk.size()) continue;
    chunk.remove_prefix(drop);
    auto permit = co_await credits->acquire(chunk.size());
    if (!permit) co_return;
    ActorMsg::Data data{std::string(chunk), Credits{credits, std::move(*permit)}, generation, time};
    if (!tx.send(std::move(data))) co_return;
  }
  report(true);
  ActorMsg::ReadFailed failed{std::move(reason), generation};
  tx.send(std::move(failed));
}

asio::awaitable<void> Actor::on_data(ActorMsg::Data& m) {
  if (m.generation != open_generation_ || !device_open()) co_return;
  if (lent_ && lent_->second.channel) co_await forward_to_borrower(m.bytes);
  rx(m.bytes, m.time);
}

asio::awaitable<void> Actor::on_read_failed(ActorMsg::ReadFailed& m) {
  if (m.generation != open_generation_ || !device_open()) co_return;
  co_await close(m.reason);
  reopen_at_ = now() + deps_.timeouts.gone_retry;
  set_state(PS::Absent{}, m.reason);
}

void Actor::append_to_log(std::string_view bytes, int64_t time) {
  auto first = log_.append(bytes, time);
  if (first) {
    if (gap_) end_recording_gap();
    return;
  }
  Instant t = now();
  zarv_base::Error failed = std::move(first.error());
  if (!log_retry_at_ || t - *log_retry_at_ >= deps_.timeouts.log_retry) {
    log_retry_at_ = t;
    auto reopened = zarv_store::PortLog::open_with(log_.dir(), zarv_store::SEGMENT_LIMIT, zarv_store::TOTAL_LIMIT);
    if (reopened) {
      log_ = std::move(*reopened);
      auto again = log_.append(bytes, time);
      if (again) {
        log_retry_at_.reset();
        spdlog::info("{}: log recovered after reopen", name_);
        if (gap_) end_recording_gap();
        return;
      }
      failed = std::move(again.error());
    } else {
      failed = std::move(reopened.error());
    }
  }
  recording_failed(t, bytes.size(), failed);
}

void Actor::recording_failed(Instant t, size_t lost, const zarv_base::Error& error) {
  // A full disk fails every chunk of output: the log gets the first failure, then at most one
  // summary per window, so the daemon's own log does not fill the disk further.
  if (!gap_) {
    gap_.emplace(RecordingGap{lost, 0, t});
    spdlog::error("{}: log append failed: {}", name_, error.display());
    return;
  }
  gap_->lost += lost;
  ++gap_->repeats;
  if (t - gap_->reported_at < RECORDING_ERROR_WINDOW) return;
  spdlog::error("{}: log append failed {} more times in the last {} s: {}", name_, gap_->repeats,
                std::chrono::duration_cast<std::chrono::seconds>(t - gap_->reported_at).count(), error.display());
  gap_->repeats = 0;
  gap_->reported_at = t;
}

void Actor::end_recording_gap() {
  RecordingGap gap = *gap_;
  gap_.reset();
  spdlog::info("{}: recording resumed; {} bytes of output were not recorded", name_, gap.lost);
  event("faulted", fmt::format("recording resumed; {} bytes of output were not recorded", gap.lost));
}

void Actor::update_context(const std::vector<zarv_text::Line>& lines) {
  Context c = context_;
  for (const auto& l : lines)
    if (auto o = zarv_text::context::classify(l.text, true, c)) c = *o;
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
  std::vector<zarv_text::Line> lines;
  shaper_.push(bytes, {}, lines);
  update_context(lines);
  if (active_) {
    Instant t = now();
    if (active_->echo_deadline && bytes.find(static_cast<char>(active_->echo_byte)) != std::string_view::npos) {
      active_->echo_deadline.reset();
      active_->next_write = t;
    }
    if (active_->capture) active_->capture->feed(bytes, t);
  }
  publish();
}

}  // namespace zarv_daemon::actor
