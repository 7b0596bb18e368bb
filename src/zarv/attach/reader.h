#pragma once
// The two inputs of a console besides signals and its timer: the daemon connection, read by
// one reader task that hands whole frames over a bounded channel, and the person's terminal,
// opened a second time for non-blocking reads.
#include <cstddef>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "proto/frame.h"
#include "rt/bounded.h"
#include "rt/task.h"

namespace zarv::attach {

// The channel between the reader task and the console holds this many items.
inline constexpr size_t NET_CAPACITY = 256;

// The connection is gone (end of stream, a read error or a malformed frame); the reader's
// last item.
struct Closed {};
using Net = std::variant<zarv_proto::Frame, Closed>;
using NetChannel = zarv_rt::Bounded<Net>;

// Starts the reader task in `tasks`: frames go to `tx` (waiting while the channel is full)
// until the connection ends, then one Closed.
void spawn_reader(zarv_rt::TaskSet& tasks, boost::asio::posix::stream_descriptor reader, NetChannel::Sender tx);

// The terminal of standard input opened again, non-blocking: descriptor 0 is shared with the
// shell, whose own reads must stay blocking.
class TtyInput {
 public:
  static zarv_base::Result<TtyInput> open(boost::asio::any_io_executor ex);
  // A terminal already open, non-blocking (`fd` is taken over, closed also on failure).
  static zarv_base::Result<TtyInput> adopt(boost::asio::any_io_executor ex, int fd);

  // One read of what is there now: the byte count (0 at the end of input), nullopt when
  // nothing is there (wait_ready then), or the error.
  zarv_base::Result<std::optional<size_t>> try_read(char* buf, size_t size);
  // Waits until the terminal is readable.
  boost::asio::awaitable<void> wait_ready();

 private:
  explicit TtyInput(boost::asio::posix::stream_descriptor sd) : sd_(std::move(sd)) {}
  boost::asio::posix::stream_descriptor sd_;
};

}  // namespace zarv::attach
