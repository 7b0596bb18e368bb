/*
 * Feeds the console from two sources. A coroutine that owns the connection's read side moves each
 * frame into the channel, and ends after a Closed or a refused send. TtyInput reads the terminal
 * without blocking: try_read takes what is there, and wait_ready sleeps until there is more.
 */
#include "zarv/attach/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/use_awaitable.hpp>

namespace zarv::attach {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> read_frames(asio::posix::stream_descriptor reader, NetChannel::Sender tx) {
  for (;;) {
    auto frame = co_await zarv_proto::read_frame(reader);
    if (!frame || !*frame) {
      // The cause does not matter to the console: it reconnects either way.
      Net closed = Closed{};
      co_await tx.send(std::move(closed));
      co_return;
    }
    Net item = std::move(**frame);
    // A refused send ends the task with no Closed, which would have to take the same channel.
    if (!co_await tx.send(std::move(item))) co_return;
  }
}

}  // namespace

void spawn_reader(zarv_rt::TaskSet& tasks, asio::posix::stream_descriptor reader, NetChannel::Sender tx) {
  tasks.spawn(read_frames(std::move(reader), std::move(tx)), "console reader");
}

zarv_base::Result<TtyInput> TtyInput::open(asio::any_io_executor ex) {
  const char* name = ::ttyname(0);
  if (!name) return zarv_base::fail_errno(errno);
  // Non-blocking mode belongs to the open file description, which a dup of descriptor 0 would
  // share; opening by name makes a new one.
  int fd = ::open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return zarv_base::fail_errno(errno);
  return adopt(std::move(ex), fd);
}

zarv_base::Result<TtyInput> TtyInput::adopt(asio::any_io_executor ex, int fd) {
  try {
    // The constructor throws when it can't take `fd` over, so the handler still owns it and must
    // close it.
    return TtyInput(asio::posix::stream_descriptor(ex, fd));
  } catch (const boost::system::system_error& e) {
    ::close(fd);
    return zarv_base::fail(zarv_base::Error::from_error_code(e.code()));
  }
}

zarv_base::Result<std::optional<size_t>> TtyInput::try_read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(sd_.native_handle(), buf, size);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return zarv_base::fail_errno(errno);
  }
}

// A failed or cancelled wait comes out as an exception, unlike try_read's errors.
asio::awaitable<void> TtyInput::wait_ready() {
  co_await sd_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

}  // namespace zarv::attach
