/*
 * Moves frames over blocking file descriptors on two detached threads, so the executor never waits
 * on standard input or output. `StdinPump` reads frames with `StdioReader` and posts each to its
 * callback, pausing while too many are in hand; `StdoutPump` takes frames from a bounded queue and
 * writes them with `write_stdio_frame`. Both post through an `IoLink`, which `release` shuts, so
 * that a thread still stuck in a system call cannot touch the executor later. Each thread holds a
 * shared pointer to its pump, which therefore lives as long as the thread does.
 */
#include "zarv/bridge/stdio.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

namespace zarv::bridge {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_proto::Frame;
using zarv_proto::MAX_FRAME;

namespace {

// Repeats `writev` until every part is out. With parts of 5 and 10 bytes and 7 written, the first
// is skipped, `k` falls to 2, and the second goes on from its third byte with 8 left.
Status write_full(int fd, const iovec* parts, int count) {
  std::vector<iovec> left(parts, parts + count);
  size_t at = 0;
  while (at < left.size()) {
    ssize_t n = ::writev(fd, left.data() + at, static_cast<int>(left.size() - at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return zarv_base::fail_errno(errno);
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    size_t k = static_cast<size_t>(n);
    while (at < left.size() && k >= left[at].iov_len) k -= left[at++].iov_len;
    if (at < left.size()) {
      left[at].iov_base = static_cast<char*>(left[at].iov_base) + k;
      left[at].iov_len -= k;
    }
  }
  return {};
}

void put_u32(char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
}
void put_u64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
}

// The thread is detached, so `body` must own all it uses. `name` is kept as a pointer and must
// outlive the thread's start, as a literal does; Linux takes at most 15 characters, just the
// length of "zarv-bridge-out".
Status start_thread(const char* name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name);
      body();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail(zarv_base::Error::from_error_code(e.code()));
  }
  return {};
}

}  // namespace

// Makes at least `n` unread bytes available from `at_`, or returns false when the input ends
// first. It may move or reallocate the buffer, so pointers into it do not survive a call.
Result<bool> StdioReader::fill(size_t n) {
  while (buf_.size() - at_ < n) {
    if (at_ > 0) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    size_t have = buf_.size();
    buf_.resize(std::max(have + 65536, n));
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data() + have, buf_.size() - have);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Saved before the resize, which could change errno.
      int err = errno;
      buf_.resize(have);
      return zarv_base::fail_errno(err);
    }
    buf_.resize(have + static_cast<size_t>(got));
    if (got == 0) return false;
  }
  return true;
}

Result<std::optional<Frame>> StdioReader::next() {
  auto first = fill(1);
  if (!first) return fail(std::move(first.error()));
  // An end between frames is a normal end; inside a frame it is an error.
  if (!*first) return std::optional<Frame>();
  auto head = fill(4);
  if (!head) return fail(std::move(head.error()));
  if (!*head) return fail(ErrorKind::UnexpectedEof, "early eof");
  const char* p = buf_.data() + at_;
  uint32_t len = (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
                 uint32_t(uint8_t(p[3]));
  // Checked before the body is read, so a bad length cannot make the buffer grow without bound.
  if (len < 1 || len > MAX_FRAME) return fail(ErrorKind::InvalidData, "invalid bridge frame length");
  auto whole = fill(4 + size_t(len));
  if (!whole) return fail(std::move(whole.error()));
  if (!*whole) return fail(ErrorKind::UnexpectedEof, "early eof");
  // The length covers the kind byte and what follows, not its own 4 bytes. For 00 00 00 03 00 and
  // then "{}", `len` is 3, the JSON is 2 bytes, and `at_` moves on by 7.
  std::string_view body(buf_.data() + at_ + 4, len);
  at_ += 4 + size_t(len);
  uint8_t kind = uint8_t(body[0]);
  if (kind == 0) return std::optional<Frame>(Frame{Frame::Json{std::string(body.substr(1))}});
  // The kind byte and the 8-byte position make 9, so a data frame of length 9 is valid and carries
  // no bytes.
  if (kind == 1 && len >= 9) {
    uint64_t pos = 0;
    for (size_t i = 1; i <= 8; ++i) pos = (pos << 8) | uint8_t(body[i]);
    return std::optional<Frame>(Frame{Frame::Data{pos, std::string(body.substr(9))}});
  }
  return fail(ErrorKind::InvalidData, "invalid bridge frame kind");
}

Status write_stdio_frame(int fd, const Frame& frame) {
  char head[13];
  std::string_view body;
  size_t header = 5;
  if (const auto* j = frame.json()) {
    body = j->body;
    head[4] = 0;
  } else {
    const auto* d = frame.data();
    body = d->bytes;
    head[4] = 1;
    put_u64(head + 5, d->position);
    header = 13;
  }
  // `header` includes the 4 length bytes, which the length leaves out: 10 bytes of data give 10 +
  // 13 - 4 = 19.
  size_t len = body.size() + header - 4;
  if (len > MAX_FRAME) return fail(ErrorKind::InvalidInput, "bridge output frame is too large");
  put_u32(head, static_cast<uint32_t>(len));
  iovec parts[2] = {{head, header}, {const_cast<char*>(body.data()), body.size()}};
  return write_full(fd, parts, body.empty() ? 1 : 2);
}

// The lock is held over both the check and the post, so once `release` has returned, no post is
// under way and none can follow.
template <class F>
bool IoLink::post(F&& fn) {
  std::lock_guard lock(mutex_);
  if (released_) return false;
  boost::asio::post(ex_, std::forward<F>(fn));
  return true;
}

void IoLink::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
}

// ---- standard input -----------------------------------------------------------------------

Result<std::shared_ptr<StdinPump>> StdinPump::start(boost::asio::any_io_executor ex, int fd, size_t capacity,
                                                    Deliver deliver) {
  // A capacity of 0 would leave the thread waiting forever, so it counts as 1.
  auto pump = std::make_shared<StdinPump>(ex, capacity == 0 ? 1 : capacity, std::move(deliver));
  auto started = start_thread("zarv-bridge-in", [pump, fd] { pump->loop(fd); });
  if (!started) return fail(std::move(started.error()));
  return pump;
}

void StdinPump::loop(int fd) {
  auto self = shared_from_this();
  StdioReader reader(fd);
  for (;;) {
    // A read error ends the input like its end does.
    auto frame = reader.next();
    if (!frame || !*frame) break;
    std::unique_lock lock(mutex_);
    // The wait comes after the read, so one frame beyond the capacity may be held here.
    room_.wait(lock, [&] { return in_hand_ < capacity_ || released_; });
    if (released_) return;
    ++in_hand_;
    link_.post([self, f = std::move(**frame)]() mutable {
      if (self->deliver_) self->deliver_(std::move(f));
    });
  }
  // The end takes no slot, and is posted after all the frames.
  link_.post([self] {
    if (self->deliver_) self->deliver_(std::nullopt);
  });
}

void StdinPump::taken() {
  std::lock_guard lock(mutex_);
  if (in_hand_ > 0) --in_hand_;
  room_.notify_one();
}

// The link's lock is let go before `mutex_` is taken, because `loop` takes them the other way
// round. Clearing the callback frees what it captured even while the thread stays blocked in a
// read, and frames already posted find it empty and are dropped.
void StdinPump::release() {
  link_.release();
  deliver_ = nullptr;
  std::lock_guard lock(mutex_);
  released_ = true;
  room_.notify_one();
}

// ---- standard output ----------------------------------------------------------------------

Result<std::shared_ptr<StdoutPump>> StdoutPump::start(boost::asio::any_io_executor ex, int fd, size_t capacity,
                                                      std::function<void()> on_end) {
  auto pump = std::make_shared<StdoutPump>(ex, capacity == 0 ? 1 : capacity, std::move(on_end));
  auto started = start_thread("zarv-bridge-out", [pump, fd] { pump->loop(fd); });
  if (!started) return fail(std::move(started.error()));
  return pump;
}

// Waits while the queue is full and returns false, dropping the frame, once the pump is closed or
// has ended. A wake-up promises no room, as another sender may have taken it, so the state is
// checked again.
boost::asio::awaitable<bool> StdoutPump::send(Frame frame) {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || closed_) co_return false;
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(frame));
        ready_.notify_one();
        co_return true;
      }
      want_room_ = true;
    }
    // The thread's wake-up is posted, so it runs only once this task waits.
    co_await room_.notified();
  }
}

// Stops new frames only; the thread writes what is queued before it ends.
void StdoutPump::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_one();
}

void StdoutPump::release() {
  link_.release();
  on_end_ = nullptr;
}

void StdoutPump::loop(int fd) {
  auto self = shared_from_this();
  for (;;) {
    Frame frame;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      frame = std::move(queue_.front());
      queue_.pop_front();
      if (want_room_) {
        want_room_ = false;
        link_.post([self] { self->room_.notify_waiters(); });
      }
    }
    if (!write_stdio_frame(fd, frame)) break;
  }
  {
    std::lock_guard lock(mutex_);
    // Set before the wake-up is posted, so a sender waiting for room finds it and gives up.
    ended_ = true;
  }
  link_.post([self] {
    self->room_.notify_waiters();
    if (self->on_end_) self->on_end_();
  });
}

}  // namespace zarv::bridge
