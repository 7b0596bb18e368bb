// Opening, closing and reading the port's device, and its transmit buffer.
#include "daemon/actor/device_link.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/boost_error.h"
#include "base/log.h"
#include "daemon/actor/own_thread.h"
#include "daemon/actor/replay.h"
#include "rt/blocking.h"
#include "serial/holders.h"
#include "serial/port.h"
#include "store/port_log.h"

namespace zarv_daemon::actor {

namespace {

using PS = zarv_proto::PortState;
using OpenResult = std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError>;

// A pseudo-terminal's side that programs open as a terminal (Unix 98 slaves).
bool pseudo_terminal(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

DeviceLink::DeviceLink(std::string name, Mailbox::Sender tx, const Deps& deps, std::shared_ptr<Clock> clock,
                       bool wanted)
    : name_(std::move(name)),
      tx_(std::move(tx)),
      blocking_(deps.blocking),
      opener_(deps.open),
      timeouts_(deps.timeouts),
      clock_(std::move(clock)),
      queued_(deps.output_queued),
      wanted_(wanted),
      backoff_(deps.timeouts.backoff_start) {}

DeviceLink::~DeviceLink() {
  if (device_) (void)::ioctl(device_->native_handle(), TIOCNXCL);
}

bool DeviceLink::binds(const zarv_serial::discovery::SerialNode* next) const {
  return (!next && !node_) ||
         (next && node_ && next->registry_id == node_->registry_id && next->callout == node_->callout);
}

void DeviceLink::rebind(const zarv_serial::discovery::SerialNode* next) {
  if (!(next && quarantined_ && next->registry_id == *quarantined_)) quarantined_.reset();
  if (next)
    node_ = *next;
  else
    node_.reset();
  node_label_ = node_ ? fmt::format("{} · {}", node_->device_label(), node_->identity_label()) : std::string();
  backoff_ = timeouts_.backoff_start;
  reopen_at_.reset();
}

bool DeviceLink::may_open() const {
  return node_ && wanted_ && !is_open() && !reopen_at_ && !problem_ &&
         !(quarantined_ && *quarantined_ == node_->registry_id);
}

bool DeviceLink::reopen_due(Instant now) {
  if (!reopen_at_ || now < *reopen_at_) return false;
  reopen_at_.reset();
  return true;
}

void DeviceLink::retry_after(Instant now, std::chrono::nanoseconds delay) {
  reopen_at_ = now + std::chrono::duration_cast<Instant::duration>(delay);
}

void DeviceLink::back_off(Instant now) {
  reopen_at_ = now + backoff_;
  backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, timeouts_.backoff_max);
}

asio::awaitable<OpenOutcome> DeviceLink::open(uint32_t baud) {
  std::string path = node_->callout;
  auto opener = opener_;
  auto open_fn = [path, baud, opener] { return opener ? opener(path, baud) : zarv_serial::port::open(path, baud); };
  auto drop = [](OpenResult) {};  // a late descriptor closes with its Fd
  auto opened = co_await on_own_thread<OpenResult>(*clock_, std::move(open_fn), drop, timeouts_.open);
  if (opened.timed_out()) {
    quarantined_ = node_->registry_id;
    co_return OpenOutcome{PS::Quarantined{fmt::format("open() did not return within {}s", timeouts_.open.count())},
                          std::nullopt};
  }
  if (opened.error) {
    back_off(clock_->now());
    co_return OpenOutcome{PS::Faulted{fmt::format("open task failed: {}", exception_text(opened.error))},
                          std::nullopt};
  }
  OpenResult& r = *opened.value;
  if (!r) {
    using Kind = zarv_serial::port::OpenError::Kind;
    if (r.error().kind == Kind::Gone) {
      retry_after(clock_->now(), timeouts_.gone_retry);
      co_return OpenOutcome{PS::Absent{}, std::nullopt};
    }
    if (r.error().kind == Kind::Busy) {
      std::vector<std::string> listed{node_->callout};
      if (node_->dialin) listed.push_back(*node_->dialin);
      std::vector<std::string> holders;
      if (blocking_) {
        auto scan_fn = [listed] { return zarv_serial::holders::scan_nodes(listed); };
        auto scan = co_await zarv_rt::run_blocking(*blocking_, std::move(scan_fn));
        for (const auto& h : scan.holders) holders.push_back(fmt::format("{}[{}]", h.name, h.pid));
      }
      if (holders.empty()) holders.push_back("another process");
      retry_after(clock_->now(), timeouts_.busy_retry);
      co_return OpenOutcome{PS::Busy{std::move(holders)}, std::nullopt};
    }
    back_off(clock_->now());
    co_return OpenOutcome{PS::Faulted{r.error().display()}, std::nullopt};
  }
  zarv_serial::port::Fd fd = std::move(*r);
  auto ex = co_await asio::this_coro::executor;
  auto device = std::make_shared<Device>(ex);
  boost::system::error_code ec;
  device->assign(fd.get(), ec);
  if (ec) {
    int raw = fd.release();
    std::thread([raw] { zarv_serial::port::close_device(raw); }).detach();
    back_off(clock_->now());
    co_return OpenOutcome{PS::Faulted{fmt::format("epoll registration: {}", ec.message())}, std::nullopt};
  }
  fd.release();
  ++generation_;
  written_ = 0;
  *rate_ = baud / 10;
  read_task_ = zarv_rt::spawn(ex, read_loop(generation_, tx_, rate_, device, credits_, name_), "port read loop");
  device_ = std::move(device);
  backoff_ = timeouts_.backoff_start;
  co_return OpenOutcome{PS::Open{}, fmt::format("{} @ {}", node_->callout, baud)};
}

asio::awaitable<void> DeviceLink::stop_reading() {
  if (read_task_.valid()) {
    zarv_rt::TaskHandle task = std::move(read_task_);
    task.abort();
    co_await task.join();
  }
  ++generation_;
}

asio::awaitable<void> DeviceLink::close_device() {
  std::shared_ptr<Device> device = std::move(device_);
  if (!device || device.use_count() != 1) co_return;
  boost::system::error_code ec;
  device->cancel(ec);
  int fd = device->release();
  device.reset();
  auto close_fn = [fd] {
    // Exclusive mode ends first: a pseudo-terminal keeps it past the close while its other
    // side is open, and no process without CAP_SYS_ADMIN could open it again.
    (void)::ioctl(fd, TIOCNXCL);
    // Output still queued would keep a serial close waiting; it is dropped, and the results
    // of the writes counted it out beforehand (TIOCOUTQ). A pseudo-terminal's close waits for
    // nothing, and what it holds cannot be counted: its other side still gets it.
    ::tcflush(fd, pseudo_terminal(fd) ? TCIFLUSH : TCIOFLUSH);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::close(fd);
    return 0;
  };
  auto nothing = [](int) {};
  auto closed = co_await on_own_thread<int>(*clock_, close_fn, nothing, timeouts_.close);
  if (closed.timed_out()) {
    spdlog::error("{}: close() did not return; fd leaked", name_);
    quarantined_ = node_ ? std::optional<uint64_t>(node_->registry_id) : std::nullopt;
  }
}

namespace {

// Whether the device holds bytes a read returns at once; true when it cannot tell.
bool bytes_waiting(Device& device) {
  int waiting = 0;
  return ::ioctl(device.native_handle(), FIONREAD, &waiting) != 0 || waiting > 0;
}

}  // namespace

asio::awaitable<void> DeviceLink::read_loop(uint64_t generation, Mailbox::Sender tx, std::shared_ptr<uint32_t> rate,
                                            std::shared_ptr<Device> device,
                                            std::shared_ptr<zarv_rt::Semaphore> credits, std::string name) {
  replay::Replays replays;
  std::vector<char> buffer(READ_BUFFER);
  std::string reason;
  // Reading on within a turn must never block the io thread.
  boost::system::error_code nb;
  device->non_blocking(true, nb);
  const bool may_read_on = !nb;
  auto report = [&](bool force) {
    if (auto r = replays.take_report(force)) {
      std::string text = r->describe();
      spdlog::warn("{}: {}", name, text);
      tx.send(ActorMsg::Event{"glitch", std::move(text)});
    }
  };
  for (;;) {
    // The read is tried at once, and the wait for more output follows only when the device
    // has none: re-arming the readiness wait after every chunk costs the kernel more than the
    // read itself. A read that comes back small (a keystroke's echo, a line) is passed on at
    // once. One that comes back big means a burst: the reads go on within this turn while the
    // device has more, up to the buffer. A terminal hands out a few KiB per read, and every
    // chunk costs the actor and each console watching the port a turn of their own, so a
    // flood is passed on in few big chunks instead of many small ones; the chunk stays
    // bounded, so other ports and the actor still run between two chunks of a flood.
    boost::system::error_code ec;
    size_t n = co_await device->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // the actor is closing the device
    if (ec == asio::error::eof) {
      reason = "device gone (end of file)";
      break;
    }
    if (ec) {
      zarv_base::Error e = zarv_base::error_from(ec);
      reason = e.os_error() != 0 ? fmt::format("device gone ({})", e.display()) : fmt::format("epoll: {}", e.display());
      break;
    }
    // Each read is checked for replays in slices no bigger than one read of a terminal: a
    // replay is found where a slice starts repeating what came before it, so one big read
    // that holds a whole replay would otherwise hide it. What is kept gathers at the front of
    // the buffer. A replay's report goes out after the bytes before it, so the journal marks
    // it where the output goes on.
    size_t kept = 0;
    size_t taken = 0;  // read this turn, kept or not: a device that never runs dry still ends the turn
    int64_t first_time = 0;
    for (size_t last = n;;) {
      taken += last;
      const size_t end = kept + last;
      for (size_t at = kept; at < end;) {
        std::string_view piece(buffer.data() + at, std::min(end - at, replay::SLICE));
        at += piece.size();
        int64_t time = zarv_store::now_ns();
        uint64_t drop = replays.phantom(piece, time, *rate);
        auto replay = replays.take_report(false);
        if ((drop > 0 || replay) && kept > 0) {
          auto permit = co_await credits->acquire(kept);
          if (!permit) co_return;
          ActorMsg::Data data{std::string(buffer.data(), kept), Credits{credits, std::move(*permit)}, generation,
                              first_time};
          if (!tx.send(std::move(data))) co_return;
          kept = 0;
        }
        if (replay) {
          std::string text = replay->describe();
          spdlog::warn("{}: {}", name, text);
          tx.send(ActorMsg::Event{"glitch", std::move(text)});
        }
        if (drop < piece.size()) {
          if (kept == 0) first_time = time;
          std::memmove(buffer.data() + kept, piece.data() + drop, piece.size() - drop);
          kept += piece.size() - drop;
        }
      }
      if (!may_read_on || last < READ_ON_AT || taken >= buffer.size()) break;
      // Only what is already waiting: a terminal read while its line discipline is empty
      // waits inside the kernel until the driver's pending bytes are handed over, which takes
      // milliseconds on a busy machine, and every other port and console would wait with it.
      // When nothing is waiting yet, everything else due on the io thread runs once first (a
      // flood's next bytes are usually there by then, and the chunk grows on). A device that
      // cannot say how much is waiting is read on as before.
      if (!bytes_waiting(*device)) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (!bytes_waiting(*device)) break;
      }
      boost::system::error_code more;
      last = device->read_some(asio::buffer(buffer.data() + kept, buffer.size() - kept), more);
      // Nothing more now, or a failure that the next wait reports.
      if (more || last == 0) break;
    }
    if (kept == 0) continue;
    auto permit = co_await credits->acquire(kept);
    if (!permit) co_return;
    ActorMsg::Data data{std::string(buffer.data(), kept), Credits{credits, std::move(*permit)}, generation, first_time};
    if (!tx.send(std::move(data))) co_return;
  }
  report(true);
  ActorMsg::ReadFailed failed{std::move(reason), generation};
  tx.send(std::move(failed));
}

WriteOutcome DeviceLink::write(std::string_view bytes, std::shared_ptr<const std::string> writer,
                               const Journal& journal, std::shared_ptr<Delivery> delivery) {
  if (!is_open()) return {WriteKind::Closed, {}};
  if (bytes.size() > room()) {
    // One journal line per stall, however often it is typed into: a device that stopped
    // reading must not grow the journal by a line per keystroke.
    if (refused_writes_++ == 0) journal.event("faulted", "transmit buffer is full; input was refused");
    return {WriteKind::Full, {}};
  }
  if (bytes.empty()) return {WriteKind::Written, {}};
  transmit_.append(bytes);
  if (!writers_.empty() && writers_.back().writer == writer && writers_.back().delivery == delivery)
    writers_.back().bytes += bytes.size();
  else
    writers_.push_back(WriterRun{std::move(writer), bytes.size(), std::move(delivery)});
  if (auto failed = write_pending(journal)) return {WriteKind::Failed, std::move(*failed)};
  return {WriteKind::Written, {}};
}

std::optional<std::string> DeviceLink::write_pending(const Journal& journal) {
  if (!is_open()) {
    clear_transmit(journal);
    return std::nullopt;
  }
  while (!transmit_.empty()) {
    ssize_t n = ::write(device_->native_handle(), transmit_.data(), transmit_.size());
    if (n > 0) {
      size_t left = static_cast<size_t>(n);
      transmit_.erase(0, left);
      written_ += left;
      while (left > 0 && !writers_.empty()) {
        WriterRun& run = writers_.front();
        size_t k = std::min(left, run.bytes);
        left -= k;
        run.bytes -= k;
        if (run.delivery) {
          run.delivery->taken += k;
          run.delivery->end = written_ - left;
        }
        last_writer_ = run.writer;
        if (run.bytes == 0) writers_.pop_front();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!write_waiting_) {
        write_waiting_ = true;
        Mailbox::Sender tx = tx_;
        uint64_t gen = generation_;
        device_->async_wait(Device::wait_write, [tx, gen](boost::system::error_code ec) mutable {
          if (!ec) tx.send(ActorMsg::Writable{gen});
          // Cancelled with the device: nothing to write any more.
        });
      }
      return std::nullopt;
    }
    std::string text = fmt::format("write: {}", zarv_base::Error::from_errno(errno).display());
    ActorMsg::ReadFailed failed{text, generation_};
    tx_.send(std::move(failed));
    clear_transmit(journal);
    return text;
  }
  end_refusal_stall(journal);
  return std::nullopt;
}

void DeviceLink::end_refusal_stall(const Journal& journal) {
  uint64_t refused = std::exchange(refused_writes_, 0);
  if (refused > 1) journal.event("faulted", fmt::format("transmit buffer is full; input was refused {} times in all", refused));
}

void DeviceLink::clear_transmit(const Journal& journal) {
  for (const WriterRun& run : writers_)
    if (run.delivery) run.delivery->dropped += run.bytes;
  transmit_.clear();
  writers_.clear();
  end_refusal_stall(journal);
}

bool DeviceLink::writable(uint64_t generation) {
  write_waiting_ = false;
  return generation == generation_;
}

template <class Drop>
void DeviceLink::drop_runs(Drop drop) {
  std::string kept;
  std::deque<WriterRun> runs;
  size_t pos = 0;
  bool first = true;
  for (auto& run : writers_) {
    if (drop(run, first)) {
      if (run.delivery) run.delivery->dropped += run.bytes;
    } else {
      kept.append(transmit_, pos, run.bytes);
      if (!runs.empty() && runs.back().writer == run.writer && runs.back().delivery == run.delivery)
        runs.back().bytes += run.bytes;
      else
        runs.push_back(run);
    }
    pos += run.bytes;
    first = false;
  }
  transmit_ = std::move(kept);
  writers_ = std::move(runs);
}

void DeviceLink::drop_agent_bytes(const std::optional<std::string>& principal) {
  auto same = [](const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
  };
  drop_runs([&](const WriterRun& run, bool first) {
    if (!run.writer || (principal && *run.writer != *principal)) return false;
    // A write the device has begun to take goes whole; without a delivery to tell, the run
    // the device is in the middle of does.
    bool begun = run.delivery ? run.delivery->taken > 0 : first && same(run.writer, last_writer_);
    return !begun;
  });
}

void DeviceLink::drop_delivery(const std::shared_ptr<Delivery>& delivery) {
  drop_runs([&](const WriterRun& run, bool) { return run.delivery == delivery; });
}

}  // namespace zarv_daemon::actor

namespace zarv_daemon::actor {

namespace {

std::optional<size_t> kernel_output_queue(int fd) {
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

}  // namespace

void DeviceLink::look_at_kernel(Delivery& d) {
  if (!is_open() || d.taken == 0 || d.flushed) return;
  std::optional<size_t> queued = queued_ ? queued_(fd()) : kernel_output_queue(fd());
  if (!queued) return;
  // The kernel's queue holds the newest bytes written; those written after the delivery's
  // last byte are in front of it.
  uint64_t after = written_ - std::min(written_, d.end);
  d.in_kernel = std::min<uint64_t>(d.taken, *queued > after ? *queued - after : 0);
}

void DeviceLink::discard_queued(Delivery& d) {
  look_at_kernel(d);
  if (!is_open() || d.in_kernel == 0 || d.end != written_) return;
  if (::tcflush(fd(), TCOFLUSH) == 0) d.flushed = true;
}

}  // namespace zarv_daemon::actor
