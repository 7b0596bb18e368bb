// The ssh way to another machine's daemon: `zarv bridge` run there, frames over ssh's pipes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/env.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "zarv/client/remote.h"
#include "zarv/client/start.h"

namespace zarv::client {

namespace asio = boost::asio;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;

namespace {

// ssh blocks once a full error pipe is not read: what it says after the greeting is dropped.
asio::awaitable<void> drain(asio::posix::stream_descriptor err) {
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    // The error comes back in ec instead of being thrown, so the end of the pipe simply ends the
    // loop.
    co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// What ssh said on its error output, at most 4096 bytes within 200 ms.
asio::awaitable<std::string> collect(asio::posix::stream_descriptor& err) {
  using namespace asio::experimental::awaitable_operators;
  // Lives outside the read lambda, so whatever arrived before the timer won is still returned.
  std::string got;
  auto read = [&]() -> asio::awaitable<void> {
    std::array<char, 4096> buf;
    while (got.size() < buf.size()) {
      boost::system::error_code ec;
      // Asks for no more than the room left: with 4000 bytes collected, at most 96 more are read.
      size_t n = co_await err.async_read_some(asio::buffer(buf.data(), buf.size() - got.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
      got.append(buf.data(), n);
      if (ec) co_return;
    }
  };
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await (read() || t.async_wait(asio::use_awaitable));
  co_return got;
}

// Lines of blanks are passed over: "\n  \nPermission denied\n" gives "Permission denied". Without
// a final newline the text's end closes the last line, and start then moves past the size, which
// stops the loop. Empty input gives an empty string.
std::string first_nonempty_line(const std::string& bytes) {
  std::string text = zarv_base::lossy_utf8(bytes);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = zarv_base::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string ssh_program() {
  auto v = zarv_base::process_env("ZARV_SSH");
  // Not valid text counts as unset; the value names one program, never split into words.
  if (v && zarv_base::lossy_utf8(*v) == *v && !v->empty()) return *v;
  return "ssh";
}

// Runs ssh as a child process and greets the daemon through its pipes. The target is held by
// reference, so it must outlive the wait, and its host must be set, as connect_to_inner checks
// first. With capture, ssh's error output is read here and can become the returned error;
// otherwise it goes to this process's own.
asio::awaitable<Result<Conn>> connect_ssh(const Target& target, std::string label, Role role, bool capture) {
  const std::string& host = *target.host;
  auto remote = client::lookup(target.paths, host);
  if (!remote) co_return fail(std::move(remote.error()));
  std::string program = ssh_program();
  auto control = client::control_path();
  if (!control) co_return fail(std::move(control.error()));

  zarv_rt::SpawnOptions o;
  // -T asks for no terminal, which could alter the frames' bytes. A link that stays silent is
  // given up after about 15 seconds, three unanswered probes 5 seconds apart. The Control options
  // let later calls share one ssh connection, kept for 60 seconds after its last use. The "--"
  // ends the options, so what follows is the destination and the remote command.
  o.argv = {program,
            "-T",
            "-o",
            "ServerAliveInterval=5",
            "-o",
            "ServerAliveCountMax=3",
            "-o",
            "ControlMaster=auto",
            "-o",
            "ControlPath=" + *control,
            "-o",
            "ControlPersist=60",
            "--",
            remote->ssh,
            remote->command(fmt::format("bridge --role {}", role_name(role)))};
  o.in = zarv_rt::Stdio::Pipe;
  o.out = zarv_rt::Stdio::Pipe;
  o.err = capture ? zarv_rt::Stdio::Pipe : zarv_rt::Stdio::Inherit;
  auto ex = co_await asio::this_coro::executor;
  auto child = zarv_rt::Child::spawn(ex, o);
  if (!child) co_return fail(std::move(child.error()).add_context("running " + program));
  // The pipe ends are taken before the child is moved into conn. ssh's output becomes the reader
  // and its input the writer.
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Conn conn(std::move(*out), std::move(*in), std::move(*child));

  // No time limit here: ssh's keep-alive ends a dead link.
  auto greeted = co_await conn.hello(std::move(label));
  std::string context = fmt::format("talking to zarv on {} over ssh", host);
  if (!greeted) {
    if (err) {
      // ssh's own first line explains more than the greeting's error, which is often just a closed
      // connection. That error is used when ssh said nothing.
      std::string line = first_nonempty_line(co_await collect(*err));
      if (!line.empty()) co_return fail(ErrorKind::Other, context + ": " + line);
    }
    co_return fail(std::move(greeted.error()).add_context(context));
  }
  // The detached drain owns the pipe's end, so it goes on after this coroutine returns and stops
  // when the pipe closes or fails.
  if (err) asio::co_spawn(ex, drain(std::move(*err)), asio::detached);
  co_return std::move(conn);
}

}  // namespace zarv::client
