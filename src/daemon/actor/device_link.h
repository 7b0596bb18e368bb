#pragma once
// The port's link to its device: the node the rescan bound, opening it on a thread of its
// own (with back-off, and quarantine of a device whose open or close hangs), the read loop,
// and the transmit buffer that people, agents and borrowers write through.
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "daemon/actor/clock.h"
#include "daemon/actor/deps.h"
#include "daemon/actor/journal.h"
#include "daemon/actor/messages.h"
#include "proto/port.h"
#include "rt/semaphore.h"
#include "rt/task.h"

namespace zarv_daemon::actor {

using Device = boost::asio::posix::stream_descriptor;

inline constexpr size_t CREDITS = 8388608;
inline constexpr size_t READ_BUFFER = 65536;
// A device read of at least this many bytes is a burst: the reader takes what else is there.
inline constexpr size_t READ_ON_AT = 512;
inline constexpr size_t TRANSMIT_MAX = 65536;

enum class WriteKind { Written, Closed, Full, Failed };
struct WriteOutcome {
  WriteKind kind = WriteKind::Written;
  std::string text;  // for Failed
};

// What became of one transaction's bytes in the transmit buffer: how many the kernel took for
// the device, and how many were dropped before it could. Of those it took, the last look at
// the kernel's output queue found `in_kernel` still there, not yet gone out to the board (a
// board that stopped reading keeps them there; an unplug or a flush loses them).
struct Delivery {
  uint64_t taken = 0;
  uint64_t dropped = 0;
  uint64_t in_kernel = 0;
  uint64_t end = 0;  // the open's count of bytes written when the kernel took its last byte
  bool flushed = false;  // what the kernel held of it was discarded: `in_kernel` is final
  // The bytes the board got, as far as the kernel can tell.
  uint64_t reached() const { return taken - std::min(taken, in_kernel); }
};

// How an open ended: the state to publish (Open on success) and its journal detail.
struct OpenOutcome {
  zarv_proto::PortState state;
  std::optional<std::string> detail;
};

class DeviceLink {
 public:
  // `tx`: the actor's own mailbox, for the read loop's output and the write path's wake-ups.
  DeviceLink(std::string name, Mailbox::Sender tx, const Deps& deps, std::shared_ptr<Clock> clock, bool wanted);
  // A device still open (an actor ended without its stop sequence) leaves exclusive mode
  // before its descriptor closes.
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // ---- the node
  const std::optional<zarv_serial::discovery::SerialNode>& node() const { return node_; }
  // "{device label} · {identity label}" of the node (made once per node: the status is
  // published for every chunk of output); empty without a node.
  const std::string& node_label() const { return node_label_; }
  // A reason the node must not be opened (several devices match).
  const std::optional<std::string>& problem() const { return problem_; }
  void set_problem(std::optional<std::string> problem) { problem_ = std::move(problem); }
  // `next` is the node already bound (both none, or the same registry entry and path).
  bool binds(const zarv_serial::discovery::SerialNode* next) const;
  // Binds another node (the device must be closed): the back-off starts over and a pending
  // reopen is dropped; a quarantine stays only for the same device.
  void rebind(const zarv_serial::discovery::SerialNode* next);

  // ---- opening and closing
  bool wanted() const { return wanted_; }
  void want() { wanted_ = true; }
  bool is_open() const { return device_ != nullptr; }
  // The device's descriptor; only while open.
  int fd() const { return device_->native_handle(); }
  // Output and failures of an earlier open carry an older generation.
  bool current(uint64_t generation) const { return generation == generation_ && is_open(); }
  // Nothing of the link itself keeps the bound node from being opened now.
  bool may_open() const;
  std::optional<Instant> reopen_at() const { return reopen_at_; }
  void cancel_reopen() { reopen_at_.reset(); }
  // True (and the reopen dropped) when a reopen was due at `now`.
  bool reopen_due(Instant now);
  // Tries the open again after `delay`.
  void retry_after(Instant now, std::chrono::nanoseconds delay);
  // An open failed: retries after the back-off, which doubles up to its limit.
  void back_off(Instant now);

  // Opens the bound node at `baud` and starts the read loop; `blocking` scans the holders of
  // a busy device. On success the state is Open and is_open() holds; otherwise the retry is
  // scheduled.
  boost::asio::awaitable<OpenOutcome> open(uint32_t baud);
  // Ends the read loop: output of this open no longer arrives.
  boost::asio::awaitable<void> stop_reading();
  // Closes the device on a thread of its own; one whose close hangs is leaked and quarantined.
  boost::asio::awaitable<void> close_device();

  // The read loop's idea of the line speed in bytes per second (0: unknown, while lent).
  void set_rate(uint32_t bytes_per_second) { *rate_ = bytes_per_second; }

  // ---- the transmit buffer
  size_t room() const { return transmit_.size() >= TRANSMIT_MAX ? 0 : TRANSMIT_MAX - transmit_.size(); }
  // Queues `bytes` written by `writer` (none: a person or a borrower) and writes what the
  // device takes now; `delivery`, when given, counts what becomes of them.
  WriteOutcome write(std::string_view bytes, std::shared_ptr<const std::string> writer, const Journal& journal,
                     std::shared_ptr<Delivery> delivery = nullptr);
  // Writes what the device takes now; the failure text when the write failed (the actor is
  // sent ReadFailed).
  std::optional<std::string> write_pending(const Journal& journal);
  // The device became writable (the wait for it is over); true when for the current open.
  bool writable(uint64_t generation);
  // Drops everything not yet written.
  void clear_transmit(const Journal& journal);
  // Drops the agents' bytes not yet written (of `principal` only, when given), except those
  // of a write the device has begun to take: a line once begun is not cut.
  void drop_agent_bytes(const std::optional<std::string>& principal);
  // Drops the bytes of `delivery` not yet written.
  void drop_delivery(const std::shared_ptr<Delivery>& delivery);
  // Looks how many of the bytes the kernel took for `delivery` it still holds; a device that
  // cannot tell (gone, or a pseudo-terminal) leaves the last look standing.
  void look_at_kernel(Delivery& delivery);
  // As look_at_kernel, and discards what the kernel still holds of `delivery` when nothing was
  // written after it: a line stopped part-way goes no further, not even from the kernel's queue.
  void discard_queued(Delivery& delivery);

 private:
  static boost::asio::awaitable<void> read_loop(uint64_t generation, Mailbox::Sender tx,
                                                std::shared_ptr<uint32_t> rate, std::shared_ptr<Device> device,
                                                std::shared_ptr<zarv_rt::Semaphore> credits, std::string name);
  // Ends a stall of refused writes: the journal gets their count when there was more than one.
  void end_refusal_stall(const Journal& journal);

  // One run of transmit bytes with the same writer (none: a person or a borrower) and the
  // same delivery.
  struct WriterRun {
    std::shared_ptr<const std::string> writer;
    size_t bytes = 0;
    std::shared_ptr<Delivery> delivery;
  };
  // Drops the runs `drop(run, first)` selects, keeping the order of the others.
  template <class Drop>
  void drop_runs(Drop drop);

  std::string name_;
  Mailbox::Sender tx_;
  boost::asio::thread_pool* blocking_;
  std::function<std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError>(std::string path, uint32_t baud)>
      opener_;
  Timeouts timeouts_;
  std::shared_ptr<Clock> clock_;
  std::function<std::optional<size_t>(int fd)> queued_;

  std::optional<zarv_serial::discovery::SerialNode> node_;
  std::string node_label_;
  std::optional<std::string> problem_;
  std::optional<uint64_t> quarantined_;  // the registry id of a device whose open or close hung
  bool wanted_ = false;
  std::shared_ptr<Device> device_;
  zarv_rt::TaskHandle read_task_;
  uint64_t generation_ = 0;  // of the open
  std::chrono::milliseconds backoff_;
  std::optional<Instant> reopen_at_;
  std::shared_ptr<uint32_t> rate_ = std::make_shared<uint32_t>(0);
  std::shared_ptr<zarv_rt::Semaphore> credits_ = std::make_shared<zarv_rt::Semaphore>(CREDITS);

  std::string transmit_;
  std::deque<WriterRun> writers_;
  std::shared_ptr<const std::string> last_writer_;  // of the last byte the device took
  bool write_waiting_ = false;
  uint64_t written_ = 0;  // bytes the kernel took in this open
  uint64_t refused_writes_ = 0;  // writes refused since the transmit buffer last drained
};

}  // namespace zarv_daemon::actor
