#pragma once
// What a port actor needs of the daemon: its executors, device source, notice sink, device
// opener, clock and limits.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/actor/clock.h"
#include "proto/control.h"
#include "serial/device_source.h"
#include "serial/port.h"

namespace boost::asio {
class thread_pool;
}

namespace zarv_daemon::actor {

using zarv_proto::control::Mode;

// Notices for the daemon-wide event broadcast (the daemon turns them into replies).
struct FloorNotice {
  std::string port;
  Mode mode;
  bool frozen = false;
};
struct AgentActivity {
  std::string port;
  std::string principal;
  std::string kind;  // TxnKind::word
  std::string payload;
};
// Who may write changed (the port's generation moved on): an agent's request judged before it,
// still waiting for a person, no longer holds, for `reason`.
struct RightsChanged {
  std::string port;
  uint64_t generation = 0;
  std::string reason;
};
using Notice = std::variant<FloorNotice, AgentActivity, RightsChanged>;
// Must not block; called on the io thread.
using NoticeSink = std::function<void(Notice)>;

// The actor's own limits and retry times. The defaults are the daemon's.
struct Timeouts {
  std::chrono::seconds open{5};                   // a device open that has not returned quarantines it
  std::chrono::seconds close{3};                  // a close that has not returned leaks the descriptor
  std::chrono::milliseconds backoff_start{250};   // first reopen after a failed open, doubling
  std::chrono::seconds backoff_max{5};
  std::chrono::milliseconds gone_retry{500};      // reopen after the device went away
  std::chrono::seconds busy_retry{2};             // reopen after another process held the device
  std::chrono::seconds log_retry{2};              // between reopening a recording that failed
  std::chrono::seconds revoke_for{600};           // a revoked agent is refused this long
  std::chrono::seconds floor_idle{120};           // a delegation without activity ends
  std::chrono::milliseconds break_for{250};       // a person's break
  std::chrono::seconds loan_backpressure{2};      // a borrower not reading this long loses the loan
  std::chrono::seconds lend_wait{2};              // a channel lend waits this long for the device to reopen
  std::chrono::seconds interval{1};               // the periodic tick
  std::chrono::seconds input_stall{10};           // a person's keys the device takes none of this long are refused
};

// What an actor needs of the daemon.
struct Deps {
  boost::asio::any_io_executor io;              // the io thread's executor
  boost::asio::thread_pool* blocking = nullptr;  // the blocking pool (holder scans, power cycles)
  std::shared_ptr<source::DeviceSource> source;
  NoticeSink notices;  // may be empty
  // Opens a device (blocking, on a thread of its own); empty: zarv_serial::port::open.
  std::function<std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError>(std::string path, uint32_t baud)>
      open;
  // How many bytes written to a device the kernel still holds for it (TIOCOUTQ); nullopt when
  // it cannot tell. Empty: the ioctl.
  std::function<std::optional<size_t>(int fd)> output_queued;
  std::shared_ptr<Clock> clock;  // empty: the steady clock
  Timeouts timeouts;
};


}  // namespace zarv_daemon::actor
