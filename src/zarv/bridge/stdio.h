#pragma once
// The bridge's standard streams: frames read and written with blocking calls, each stream
// served by a thread of its own so the io thread never waits on the ssh channel.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/frame.h"
#include "rt/notify.h"

namespace zarv::bridge {

// Frames from a stream, read a buffer at a time (a burst of small frames costs one read).
class StdioReader {
 public:
  explicit StdioReader(int fd) : fd_(fd) {}
  // The next frame: nothing at a clean end before a frame; "invalid bridge frame length"
  // outside 1…1 MiB, "invalid bridge frame kind" for a kind other than JSON or data (or a data
  // frame without its position), "early eof" when the stream ends inside a frame.
  zarv_base::Result<std::optional<zarv_proto::Frame>> next();

 private:
  // Reads until `n` bytes are buffered; false at the end of the stream.
  zarv_base::Result<bool> fill(size_t n);
  int fd_;
  std::string buf_;
  size_t at_ = 0;  // start of the unread bytes in buf_
};
// Writes one whole frame; "bridge output frame is too large" (nothing written) above 1 MiB.
zarv_base::Status write_stdio_frame(int fd, const zarv_proto::Frame& frame);

// The io thread's side of the threads: posts to it stop once it has let go (`release`), so a
// thread still blocked on its stream when the bridge ends never touches a finished runtime.
class IoLink {
 public:
  explicit IoLink(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // Posts `fn` to the io thread unless it has let go; whether it was posted.
  template <class F>
  bool post(F&& fn);
  void release();

 private:
  std::mutex mutex_;
  bool released_ = false;
  boost::asio::any_io_executor ex_;
};

// Frames read from a descriptor by the thread "zarv-bridge-in" and handed, on the io thread,
// to `deliver` (nothing at the end of the stream or after a read error). At most `capacity`
// frames are handed over and not yet `taken`; the thread waits while that many are.
class StdinPump : public std::enable_shared_from_this<StdinPump> {
 public:
  using Deliver = std::function<void(std::optional<zarv_proto::Frame>)>;
  static zarv_base::Result<std::shared_ptr<StdinPump>> start(boost::asio::any_io_executor ex, int fd, size_t capacity,
                                                             Deliver deliver);
  // The io thread is done with one frame: room for another.
  void taken();
  // The io thread is done with the pump; the thread hands over nothing more.
  void release();

  StdinPump(boost::asio::any_io_executor ex, size_t capacity, Deliver deliver)
      : link_(std::move(ex)), capacity_(capacity), deliver_(std::move(deliver)) {}

 private:
  void loop(int fd);
  IoLink link_;
  std::mutex mutex_;
  std::condition_variable room_;
  size_t capacity_;
  size_t in_hand_ = 0;
  bool released_ = false;
  Deliver deliver_;  // io thread only
};

// Frames written to a descriptor by the thread "zarv-bridge-out", at most `capacity` queued;
// senders on the io thread wait for room. The thread stops when the queue is closed and
// empty or a write fails, and then `on_end` runs on the io thread.
class StdoutPump : public std::enable_shared_from_this<StdoutPump> {
 public:
  static zarv_base::Result<std::shared_ptr<StdoutPump>> start(boost::asio::any_io_executor ex, int fd, size_t capacity,
                                                              std::function<void()> on_end);
  // Queues a frame, waiting for room; false once the thread has ended.
  boost::asio::awaitable<bool> send(zarv_proto::Frame frame);
  // No more frames: the thread writes what is queued and ends.
  void close();
  void release();

  StdoutPump(boost::asio::any_io_executor ex, size_t capacity, std::function<void()> on_end)
      : link_(std::move(ex)), capacity_(capacity), on_end_(std::move(on_end)) {}

 private:
  void loop(int fd);
  IoLink link_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<zarv_proto::Frame> queue_;
  size_t capacity_;
  bool closed_ = false;
  bool ended_ = false;
  // A sender waits for room: the thread wakes the io thread after its next take, and only then.
  bool want_room_ = false;
  zarv_rt::Notify room_;           // io thread only
  std::function<void()> on_end_;   // io thread only
};

}  // namespace zarv::bridge
