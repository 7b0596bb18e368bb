/*
 * Connects to the daemon's local Unix socket and exchanges requests and replies over it as frames.
 * try_connect_socket takes a connected descriptor, checks the user at the other end, splits it
 * into a reader and a writer, then runs hello against a timer. hello sends its greeting through
 * request, which writes and then waits in reply, so a connection over ssh pipes can be greeted by
 * the same code. The pid that hello stores is afterwards compared with the one the kernel
 * reported. Failures travel as Result values, and an absent daemon is an empty optional rather
 * than an error.
 */
#include "zarv/client/conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fmt.h"
#include "proto/frame.h"
#include "proto/message_frame.h"

namespace zarv::client {

namespace asio = boost::asio;
using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_proto::Reply;
using zarv_proto::Request;

Conn::Conn(asio::posix::stream_descriptor r, asio::posix::stream_descriptor w, std::optional<zarv_rt::Child> c)
    : child(std::move(c)), reader(std::move(r)), writer(std::move(w)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

asio::awaitable<Result<Reply>> Conn::reply() {
  for (;;) {
    auto frame = co_await zarv_proto::read_frame(reader);
    if (!frame) co_return fail(std::move(frame.error()));
    // Two layers: a failed read is an error in the Result, while an empty optional inside a good
    // Result means the stream ended.
    if (!*frame) co_return fail(ErrorKind::UnexpectedEof, "the daemon closed the connection");
    // A request's answer never waits behind console output: data frames are not ours.
    if ((*frame)->is_data()) continue;
    co_return zarv_proto::reply_of(**frame);
  }
}

// Replies carry nothing here that ties them to a request, so finish one request before starting
// the next on the same Conn.
asio::awaitable<Result<Reply>> Conn::request(const Request& req) {
  if (auto st = co_await zarv_proto::write_json(writer, req); !st) co_return fail(std::move(st.error()));
  co_return co_await reply();
}

asio::awaitable<Status> Conn::hello(std::string label) {
  // A named request: g++ 12 mishandles a temporary inside a co_await expression.
  Request greeting = Request::Hello{PROTOCOL, std::move(label)};
  auto answer = co_await request(greeting);
  if (!answer) co_return fail(std::move(answer.error()));
  if (auto* w = std::get_if<Reply::Welcome>(&answer->value)) {
    // The protocol is compared before pid is stored, so a refused welcome leaves pid at 0.
    if (w->proto != PROTOCOL)
      co_return fail(ErrorKind::InvalidData,
                     fmt::format("the daemon speaks protocol {}, but this client requires {}; update Zarv and reconnect",
                                 w->proto, PROTOCOL));
    pid = w->pid;
    co_return Status{};
  }
  if (auto* e = std::get_if<Reply::Error>(&answer->value)) co_return fail(ErrorKind::Other, e->message);
  co_return fail(ErrorKind::InvalidData, "unexpected greeting from the daemon: " + answer->debug());
}

std::filesystem::path daemon_log(const zarv_proto::Paths& paths) { return zarv_proto::join_path(paths.logs, "daemon.log"); }

// The error that connect returns once its attempts run out. With the default limits that is 100
// pauses of 50 ms, 5 seconds of waiting plus the attempts themselves.
Error did_not_come_up(const zarv_proto::Paths& paths) {
  return Error(ErrorKind::TimedOut, fmt::format("the daemon didn't come up; see {}", daemon_log(paths).string()));
}

namespace {

// A connected Unix stream socket, nullopt when nothing listens there.
Result<std::optional<int>> connect_unix(const std::filesystem::path& path) {
  auto failed = [&](int err) { return zarv_base::fail_errno_ctx(err, "connecting to " + path.string()); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // One byte stays free for the terminating zero that addr's zero-initialisation supplies. On
  // Linux sun_path holds 108 bytes, so a path of 107 fits and one of 108 is refused.
  if (p.size() >= sizeof addr.sun_path) return failed(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.data(), p.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    // No socket file, or one left behind by a dead daemon: nobody is running.
    if (err == ENOENT || err == ECONNREFUSED) return std::optional<int>();
    return failed(err);
  }
  return std::optional<int>(fd);
}

}  // namespace

// The path and label are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<Attempt> try_connect_socket(std::filesystem::path socket, std::string label, Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto connected = connect_unix(socket);
  if (!connected) co_return fail(std::move(connected.error()));
  // The empty result is what lets connect start a daemon and keep trying; an error ends its loop
  // at once.
  if (!*connected) co_return std::optional<Conn>();
  int fd = **connected;
  asio::posix::stream_descriptor reader(ex, fd);

  // Who is at the other end, before a single byte goes there.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    co_return zarv_base::fail_errno_ctx(errno, "reading the daemon socket's peer credentials");
  if (cred.uid != ::geteuid()) co_return fail(ErrorKind::PermissionDenied, "the daemon socket belongs to another user");

  // Each stream_descriptor closes its own descriptor, so the writer needs a duplicate of the
  // socket. The 3 keeps the copy clear of standard input, output and error.
  int wfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (wfd < 0) co_return zarv_base::fail_errno_ctx(errno, "connecting to " + socket.string());
  Conn conn(std::move(reader), asio::posix::stream_descriptor(ex, wfd));
  if (cred.pid > 0) conn.peer_pid = static_cast<uint32_t>(cred.pid);

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex);
  timer.expires_after(limits.greeting);
  // Whichever side finishes first cancels the other, and both have ended before this resumes, so
  // hello no longer uses conn afterwards. Index 0 is the greeting, 1 the timer.
  auto raced = co_await (conn.hello(std::move(label)) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1)
    co_return fail(Error(ErrorKind::TimedOut, "deadline has elapsed")
                       .add_context("the local daemon did not complete its greeting within 5 seconds"));
  if (auto& st = std::get<0>(raced); !st) co_return fail(std::move(st.error()));

  // Rejects 0 and whatever doesn't fit a positive signed pid: 4294967295, for example, becomes -1.
  if (static_cast<int32_t>(conn.pid) <= 0) co_return fail(ErrorKind::InvalidData, "the daemon reported an invalid process ID");
  if (conn.peer_pid && *conn.peer_pid != conn.pid)
    co_return fail(ErrorKind::InvalidData, "the daemon's reported process ID does not match its socket peer");
  co_return std::optional<Conn>(std::move(conn));
}

asio::awaitable<Attempt> try_connect(zarv_proto::Paths paths, std::string label, Limits limits) {
  co_return co_await try_connect_socket(paths.human_socket, std::move(label), limits);
}

}  // namespace zarv::client
