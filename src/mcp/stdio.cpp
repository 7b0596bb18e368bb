#include "mcp/stdio.h"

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

  explicit StdoutWriter(int out) : fd(out) {}

  bool push(std::string line) {
    std::lock_guard lock(m);
    if (closed || failed) return false;
    line += '\n';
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
          std::lock_guard lock(m);
          failed = true;
          queue.clear();
          break;
        }
        done += size_t(n);
      }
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

asio::awaitable<void> serve(std::shared_ptr<const Zarv> handler, int in_fd, int out_fd, size_t max_line) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = std::make_shared<StdoutWriter>(out_fd);
  std::thread writer_thread([writer] { writer->run(); });
  writer_thread.detach();
  auto server = std::make_shared<Server>(ex, std::move(handler), [writer](std::string m) { return writer->push(std::move(m)); });
  auto ended = std::make_shared<zarv_rt::Notify>();

  std::thread reader([ex, server, ended, in_fd, max_line] {
    std::string line;
    bool too_long = false;
    char buf[65536];
    auto deliver = [&] {
      if (too_long) {
        asio::post(ex, [server, max_line] { server->refuse_too_long(max_line); });
      } else {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) asio::post(ex, [server, l = std::move(line)] { server->receive(l); });
      }
      line.clear();
      too_long = false;
    };
    for (;;) {
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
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
        deliver();
        chunk.remove_prefix(nl + 1);
      }
    }
    if (!line.empty() || too_long) deliver();
    asio::post(ex, [ended] { ended->notify_one(); });
  });
  reader.detach();

  co_await ended->notified();
  server->drop_all();
  writer->close_and_flush(std::chrono::milliseconds(500));
}

}  // namespace zarv_mcp
