#include "mcp/stdio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "mcp/jsonrpc.h"
#include "rt/notify.h"

namespace zarv_mcp {

namespace asio = boost::asio;

namespace {

// An eventfd that wakes another thread's poll.
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void set() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void clear() {
    uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
  }

 private:
  int fd_;
};

// What the serving task learns from the threads; used on the io thread only.
struct Events {
  bool serving = true;
  bool input_ended = false;
  bool writer_ended = false;
  zarv_rt::Notify wake;
};

// What the reader, the writer and the serving task share: how far the server is behind its
// client (messages read but not yet over, answers not yet written) and the lines for standard
// output. The reader takes no more input while the server is too far behind, so a client that
// writes requests and never reads holds the server's memory to a bound, not to its backlog,
// and so does one that asks for more calls at once than the daemon answers.
struct Shared {
  Shared(asio::any_io_executor e, int out) : ex(std::move(e)), out_fd(out) {}

  std::mutex m;
  std::condition_variable room;
  asio::any_io_executor ex;
  bool stopping = false;  // serving ended: the threads take no more work and post nothing

  size_t unhandled = 0;        // messages read and not yet over
  size_t unhandled_bytes = 0;  // and their size
  size_t unwritten = 0;        // bytes queued for standard output

  int out_fd;
  std::deque<std::string> queue;
  bool closed = false;  // no more lines come: the writer writes what is queued and ends
  bool failed = false;  // the client closed the output, or writing to it failed
  int error = 0;        // the failed write's errno; 0 when the client hung up
  size_t lost = 0;      // lines that never reached the client
  bool writer_idle = false;
  std::function<void()> writer_ended;  // posted once the writer is done

  Wake stop;  // set for good when serving ends
  Wake work;  // a line for the idle writer

  // Runs `f` on the io thread, unless serving ended (the loop may be gone by then).
  template <class F>
  void post(F f) {
    std::lock_guard lock(m);
    if (!stopping) asio::post(ex, std::move(f));
  }

  // Waits until the reader may take another message; false once serving ended.
  bool wait_for_room(size_t max_bytes, size_t max_messages) {
    std::unique_lock lock(m);
    room.wait(lock, [&] {
      return stopping || (unwritten + unhandled_bytes <= max_bytes && unhandled < max_messages);
    });
    return !stopping;
  }
  void handed(size_t bytes) {
    std::lock_guard lock(m);
    ++unhandled;
    unhandled_bytes += bytes;
  }
  void handled(size_t bytes) {
    std::lock_guard lock(m);
    --unhandled;
    unhandled_bytes -= bytes;
    room.notify_all();
  }
  size_t messages_behind() {
    std::lock_guard lock(m);
    return unhandled;
  }

  bool push(std::string line) {
    std::lock_guard lock(m);
    if (failed || closed) {
      ++lost;
      return false;
    }
    line += '\n';
    unwritten += line.size();
    queue.push_back(std::move(line));
    if (writer_idle) work.set();
    return true;
  }

  void close_output() {
    std::lock_guard lock(m);
    closed = true;
    work.set();
  }

  void stop_all() {
    std::lock_guard lock(m);
    stopping = true;
    stop.set();
    work.set();
    room.notify_all();
  }

  // The one writer, on a thread of its own so that a client slow to read holds up nothing
  // else (and any kind of output file works). Writes until closed and drained, or until the
  // client is gone: it closed the output, seen while idle, or a write failed.
  void write_out() {
    std::unique_lock lock(m);
    for (;;) {
      if (stopping) return;
      if (queue.empty()) {
        if (closed) break;
        writer_idle = true;
        lock.unlock();
        bool gone = idle();
        lock.lock();
        writer_idle = false;
        if (gone) {
          fail(0);
          break;
        }
        continue;
      }
      std::string line = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      int err = write_whole(line);
      lock.lock();
      unwritten -= line.size();
      room.notify_all();
      if (err != 0) {
        ++lost;
        fail(err);
        break;
      }
    }
    if (!stopping) asio::post(ex, writer_ended);
  }

  // Until there is work (false) or the client has closed the output (true).
  bool idle() {
    for (;;) {
      pollfd p[2] = {{out_fd, 0, 0}, {work.fd(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
      if (p[1].revents & POLLIN) {
        work.clear();
        return false;
      }
    }
  }

  int write_whole(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(out_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      done += size_t(n);
    }
    return 0;
  }

  // With `m` held: nothing more reaches the client. What waits to be written is gone, and so
  // is the reason to hold back its input.
  void fail(int err) {
    failed = true;
    error = err;
    lost += queue.size();
    for (const auto& l : queue) unwritten -= l.size();
    queue.clear();
    room.notify_all();
  }
};

}  // namespace

asio::awaitable<zarv_base::Status> serve(std::shared_ptr<const Zarv> handler, int in_fd, int out_fd,
                                         size_t max_line, size_t max_behind) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(ex, out_fd);
  if (!shared->stop.ok() || !shared->work.ok()) co_return zarv_base::fail_errno_ctx(errno, "eventfd");
  auto events = std::make_shared<Events>();
  shared->writer_ended = [weak = std::weak_ptr<Events>(events)] {
    if (auto e = weak.lock()) {
      e->writer_ended = true;
      e->wake.notify_one();
    }
  };
  auto server = std::make_shared<Server>(
      ex, std::move(handler), [shared](std::string m) { return shared->push(std::move(m)); }, MAX_RUNNING);

  std::thread([shared] { shared->write_out(); }).detach();
  std::thread reader([shared, events, server, in_fd, max_line, max_behind] {
    std::string line;
    bool too_long = false;
    char buf[65536];
    // `take` gets what to call once the message is over; false once serving ended.
    auto hand_over = [&](size_t bytes, auto take) {
      if (!shared->wait_for_room(max_behind, 2 * MAX_RUNNING + MAX_WAITING)) return false;
      shared->handed(bytes);
      shared->post([take = std::move(take), shared, events, bytes] {
        if (!events->serving) return;
        take([shared, events, bytes] {
          shared->handled(bytes);
          events->wake.notify_one();
        });
      });
      return true;
    };
    auto deliver = [&] {
      bool going = true;
      if (too_long) {
        going = hand_over(0, [server, max_line](Server::Over over) {
          server->refuse_too_long(max_line);
          over();
        });
      } else {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t bytes = line.size();
        if (!line.empty())
          going = hand_over(bytes, [server, l = std::move(line)](Server::Over over) {
            server->receive(l, std::move(over));
          });
      }
      line.clear();
      too_long = false;
      return going;
    };
    for (;;) {
      pollfd p[2] = {{in_fd, POLLIN, 0}, {shared->stop.fd(), POLLIN, 0}};
      int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || p[1].revents != 0) return;
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, size_t(n));
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (!too_long) {
          if (line.size() + piece.size() > max_line) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
          } else {
            line.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!deliver()) return;
        chunk.remove_prefix(nl + 1);
      }
    }
    if ((!line.empty() || too_long) && !deliver()) return;
    shared->post([events] {
      events->input_ended = true;
      events->wake.notify_one();
    });
  });
  // However serving ends, the threads stop, and the reader is gone before this returns.
  struct Stop {
    Shared& shared;
    Events& events;
    std::thread& reader;
    ~Stop() {
      events.serving = false;
      shared.stop_all();
      if (reader.joinable()) reader.join();
    }
  } stop{*shared, *events, reader};

  // Every message read is over (each request answered or cancelled) once the input has ended,
  // unless the client closed the output before.
  while (!events->writer_ended && !(events->input_ended && shared->messages_behind() == 0))
    co_await events->wake.notified();
  if (!events->writer_ended) {
    shared->close_output();
    while (!events->writer_ended) co_await events->wake.notified();
  }
  bool failed, undelivered;
  int error;
  {
    std::lock_guard lock(shared->m);
    failed = shared->failed;
    error = shared->error;
    undelivered = shared->lost > 0 || shared->unhandled > 0;
  }
  if (!failed) co_return zarv_base::Status{};
  // Nobody reads what the calls in flight would answer.
  server->drop_all();
  if (!undelivered) co_return zarv_base::Status{};
  if (error == 0 || error == EPIPE)
    co_return zarv_base::fail(zarv_base::ErrorKind::Other, "standard output closed before every request was answered");
  co_return zarv_base::fail(zarv_base::Error::from_errno(error).add_context("writing standard output"));
}

}  // namespace zarv_mcp
