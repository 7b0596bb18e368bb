// A scripted conversation over a real socket pair: this library on the client side, an
// independent Python peer (written from the wire format alone) on the daemon side.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include "proto/message_frame.h"
#include "test_paths.h"

namespace asio = boost::asio;
using namespace zarv_proto;

namespace {

// Plays one fixed conversation in strict turns: hello and welcome, attach and its reply followed
// by two data frames, exec and its result, then the end of the stream. The coroutine checks a
// reply before sending the next request and returns a text naming the first mismatch, so an empty
// string means that all steps passed. The first test starts the peer on the other end of a socket
// pair, runs the coroutine to its end and then collects the child's exit status. The second test
// needs no socket and hands frames built in place to the converters.
asio::awaitable<std::string> client(asio::local::stream_protocol::socket& sock) {
  auto next_reply = [&]() -> asio::awaitable<zarv_base::Result<Reply>> {
    auto f = co_await read_frame(sock);
    if (!f) co_return std::unexpected(f.error());
    if (!*f) co_return zarv_base::fail(zarv_base::ErrorKind::UnexpectedEof, "peer closed");
    co_return reply_of(**f);
  };
  // Messages are named locals: g++ 12 mishandles temporaries inside co_await expressions.
  const Request hello = Request::Hello{1, "proto-test"};
  auto sent = co_await write_json(sock, hello);
  if (!sent) co_return "hello not written";
  auto welcome = co_await next_reply();
  if (!welcome) co_return "welcome: " + welcome.error().display();
  // get_if gives null when the reply is of another kind, so the null test has to come before the
  // fields are read.
  auto* w = std::get_if<Reply::Welcome>(&welcome->value);
  if (!w || w->proto != 1 || w->version != "1.1.2" || w->pid == 0) co_return "bad welcome: " + welcome->debug();

  const Request attach = Request::Attach{"board", Since::TailLines{50}, false};
  sent = co_await write_json(sock, attach);
  if (!sent) co_return "attach not written";
  auto attached = co_await next_reply();
  if (!attached) co_return "attached: " + attached.error().display();
  auto* a = std::get_if<Reply::Attached>(&attached->value);
  if (!a || a->port.name != "board" || a->head != 11 || a->port.context != control::Context::Linux ||
      !std::holds_alternative<PortState::Open>(a->port.state.value))
    co_return "bad attached: " + attached->debug();
  std::string bytes;
  // The position is a byte offset into the console stream: "login: " is 7 bytes long, so the text
  // after it starts at 7.
  for (uint64_t expect_pos : {uint64_t{0}, uint64_t{7}}) {
    auto f = co_await read_frame(sock);
    if (!f || !*f || !(*f)->data() || (*f)->data()->position != expect_pos) co_return "bad data frame";
    // A data frame is not a message.
    auto not_reply = reply_of(**f);
    if (not_reply || not_reply.error().display() != "expected a JSON frame, got data") co_return "data read as reply";
    bytes += (*f)->data()->bytes;
  }
  // 0xff cannot occur in UTF-8, so this shows that console bytes pass through unchanged.
  if (bytes != "login: \xffok\r\n") co_return "bad console bytes";

  const Request exec = Request::Exec{"board", "uname -a", 5000, 4096, true};
  sent = co_await write_json(sock, exec);
  if (!sent) co_return "exec not written";
  auto txn = co_await next_reply();
  if (!txn) co_return "txn: " + txn.error().display();
  auto* t = std::get_if<Reply::Txn>(&txn->value);
  if (!t || t->result.status != control::TxnStatus::Done || t->result.output != "Linux board\n" ||
      t->result.exit_code != 0 || t->result.elapsed_ms != 42 || t->result.reason)
    co_return "bad txn: " + txn->debug();
  // A read error and a further frame both fail here; the clean end is a successful read that holds
  // no frame.
  auto end = co_await read_frame(sock);
  if (!end || *end) co_return "expected the peer to close";
  co_return "";
}

}  // namespace

TEST(Conversation, HelloAttachExecWithPythonDaemon) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // fds[1] goes to the peer (inherited: no close-on-exec); fds[0] stays here.
  std::string script = ZARV_SOURCE_DIR "/tests/proto/daemon_peer.py";
  std::string fd_arg = std::to_string(fds[1]);
  // posix_spawn takes non-const pointers and a null terminator. The pointers refer to script and
  // fd_arg, which must stay alive and unchanged until the call returns.
  char* argv[] = {const_cast<char*>(ZARV_PYTHON), script.data(), fd_arg.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, ZARV_PYTHON, nullptr, nullptr, argv, environ), 0);
  close(fds[1]);  // the peer's end now lives only in the peer, so its close ends our stream

  asio::io_context io;
  // The socket takes ownership of fds[0] and closes it when destroyed, so there is no close for it
  // here.
  asio::local::stream_protocol::socket sock(io, asio::local::stream_protocol(), fds[0]);
  std::string outcome = "not run";
  // An exception inside the coroutine arrives as e and becomes an outcome that fails the
  // comparison below.
  asio::co_spawn(io, client(sock), [&](std::exception_ptr e, std::string r) { outcome = e ? "exception" : r; });
  io.run();
  int status = -1;
  // The wait must follow run(): the peer can get through its script only while the client is
  // answering.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Conversation, FrameConversions) {
  // A JSON frame with an empty body is a valid frame; it is the parser that refuses it. The error
  // kind is Other here, while json::parse reports InvalidData for bad text.
  Frame empty{Frame::Json{""}};
  EXPECT_EQ(request_of(empty).error().display(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(request_of(empty).error().kind(), zarv_base::ErrorKind::Other);
  Frame data{Frame::Data{5, "x"}};
  EXPECT_EQ(reply_of(data).error().display(), "expected a JSON frame, got data");
  EXPECT_EQ(request_of(data).error().display(), "expected a JSON frame, got data");
  Frame ok{Frame::Json{R"({"type":"ok"})"}};
  EXPECT_TRUE(std::holds_alternative<Reply::Ok>(reply_of(ok)->value));
  // The object takes 13 bytes and the space is the 14th, so the stray x is at column 15.
  Frame bad{Frame::Json{R"({"type":"ok"} x)"}};
  EXPECT_EQ(reply_of(bad).error().display(), "trailing characters at line 1 column 15");
}
