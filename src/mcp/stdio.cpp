#include "mcp/stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "mcp/jsonrpc.h"
#include "rt/notify.h"

namespace zarv_mcp {

namespace asio = boost::asio;

namespace {

// How far the server is behind its client: messages read but not yet over (a tool call is
// over once answered or dropped), and answers not yet written. The reader takes no more input
// while it is too far behind, so a client that writes requests and never reads holds the
// server's memory to a bound, not to its backlog, and so does one that asks for more calls
// at once than the daemon answers.
struct Backlog {
  std::mutex m;
  std::condition_variable cv;
  size_t unwritten = 0;        // bytes queued for standard output
  size_t unhandled = 0;        // messages read and not yet over
  size_t unhandled_bytes = 0;  // and their size

  // Waits until the reader may take another message; false when the client closed its side
  // of `in_fd` meanwhile: what it wrote and was not read is not taken any more, and the server
  // ends instead of holding on for calls to end that nobody will ask about.
  bool wait_for_room(size_t max_bytes, size_t max_lines, int in_fd) {
    std::unique_lock lock(m);
    auto room = [&] { return unwritten + unhandled_bytes <= max_bytes && unhandled < max_lines; };
    while (!cv.wait_for(lock, std::chrono::milliseconds(50), room)) {
      if (hung_up(in_fd)) return false;
    }
    return true;
  }
  static bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
#ifdef POLLRDHUP
    p.events |= POLLRDHUP;
#endif
    if (::poll(&p, 1, 0) <= 0) return false;
    short gone = POLLHUP | POLLERR | POLLNVAL;
#ifdef POLLRDHUP
    gone |= POLLRDHUP;
#endif
    return (p.revents & gone) != 0;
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
    cv.notify_all();
  }
  void queued(size_t bytes) {
    std::lock_guard lock(m);
    unwritten += bytes;
  }
  void written(size_t bytes) {
    std::lock_guard lock(m);
    unwritten -= bytes;
    cv.notify_all();
  }
};

// The one writer: lines queued by the io thread, written by a thread of its own so that a
// client slow to read holds up nothing else (and any kind of output file works).
struct StdoutWriter {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
  bool failed = false;
  bool drained = false;
  int fd;
  std::shared_ptr<Backlog> backlog;

  StdoutWriter(int out, std::shared_ptr<Backlog> b) : fd(out), backlog(std::move(b)) {}

  bool push(std::string line) {
    std::lock_guard lock(m);
    if (closed || failed) return false;
    line += '\n';
    backlog->queued(line.size());
    queue.push_back(std::move(line));
    cv.notify_all();
    return true;
  }

  void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) {
          drained = true;
          cv.notify_all();
          return;
        }
        line = std::move(queue.front());
        queue.pop_front();
      }
      size_t done = 0;
      while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Nothing more reaches the client: what waits to be written is gone, and so is the
          // reason to hold back its input.
          std::lock_guard lock(m);
          failed = true;
          size_t dropped = 0;
          for (const auto& l : queue) dropped += l.size();
          queue.clear();
          backlog->written(dropped);
          break;
        }
        done += size_t(n);
      }
      backlog->written(line.size());
    }
  }

  // Stops taking lines and gives the writer a moment to pass on what is queued.
  void close_and_flush(std::chrono::milliseconds within) {
    std::unique_lock lock(m);
    closed = true;
    cv.notify_all();
    cv.wait_for(lock, within, [&] { return drained; });
  }
};

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<const Zarv> handler, int in_fd, int out_fd, size_t max_line,
                            size_t max_behind) {
  auto ex = co_await asio::this_coro::executor;
  auto backlog = std::make_shared<Backlog>();
  auto writer = std::make_shared<StdoutWriter>(out_fd, backlog);
  std::thread writer_thread([writer] { writer->run(); });
  writer_thread.detach();
  auto server = std::make_shared<Server>(ex, std::move(handler), [writer](std::string m) { return writer->push(std::move(m)); });
  auto ended = std::make_shared<zarv_rt::Notify>();

  std::thread reader([ex, server, ended, in_fd, max_line, max_behind, backlog] {
    std::string line;
    bool too_long = false;
    char buf[65536];
    // `take` gets what to call once the message is over.
    bool hung_up = false;
    auto hand_over = [&](size_t bytes, auto take) {
      if (!backlog->wait_for_room(max_behind, MAX_UNHANDLED, in_fd)) {
        hung_up = true;
        return;
      }
      backlog->handed(bytes);
      asio::post(ex, [take = std::move(take), backlog, bytes] { take([backlog, bytes] { backlog->handled(bytes); }); });
    };
    auto deliver = [&] {
      if (too_long) {
        hand_over(0, [server, max_line](Server::Over over) {
          server->refuse_too_long(max_line);
          over();
        });
      } else {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t bytes = line.size();
        if (!line.empty())
          hand_over(bytes, [server, l = std::move(line)](Server::Over over) { server->receive(l, std::move(over)); });
      }
      line.clear();
      too_long = false;
    };
    while (!hung_up) {
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, size_t(n));
      while (!chunk.empty() && !hung_up) {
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
        deliver();
        chunk.remove_prefix(nl + 1);
      }
    }
    if (!hung_up && (!line.empty() || too_long)) deliver();
    asio::post(ex, [ended] { ended->notify_one(); });
  });
  reader.detach();

  co_await ended->notified();
  server->drop_all();
  writer->close_and_flush(std::chrono::milliseconds(500));
}

}  // namespace zarv_mcp
