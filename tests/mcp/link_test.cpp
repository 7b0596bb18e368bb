// The link to the daemon's agent socket against scripted stand-in daemons: what each way a
// daemon can answer (or fail to) gives the MCP tools.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "mcp/link.h"
#include "proto/frame.h"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using zarv_proto::Reply;
using zarv_proto::Request;

// Most significant byte first, the order of the frame length on the socket. The casts to char keep
// the low eight bits of each shift: 1048577 is 0x00100001 and gives the bytes 00 10 00 01.
std::string be32(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}
// The length counts the kind byte as well as the body, hence the + 1. The 13 bytes of
// {"type":"ok"} are sent as length 14, then kind 0 for JSON, then the text.
std::string json_frame(const std::string& body) { return be32(uint32_t(body.size() + 1)) + '\0' + body; }
const std::string WELCOME = json_frame(R"({"type":"welcome","proto":1,"version":"1.1.2","pid":7})");

// What the stand-in daemon does once a client connected: it may read the client's two frames
// first, then writes `answer` and closes.
struct Script {
  const char* what;
  bool read_first;
  std::string answer;
  std::string expect;  // "reply:<tag>" or the error text
};

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and the short name
    // leaves room within the small limit on the length of a Unix socket path.
    dir = std::filesystem::temp_directory_path() / ("zl" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "a.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs one exchange against a stand-in daemon playing `s`; returns what the link gave.
  std::string run(const Script& s, std::string* heard = nullptr) {
    asio::io_context io;
    // Closing an acceptor leaves its socket file behind, and binding to an existing path fails. A
    // test that calls run many times reuses the path, so the old file has to go first.
    std::filesystem::remove(path);
    // The acceptor listens from here on, before the client is started, so the connection can't be
    // refused for coming too early.
    stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(path));
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto sock = co_await acceptor.async_accept(asio::use_awaitable);
      if (s.read_first) {
        // hello and the request, both there before anything is answered.
        std::string got;
        char buf[4096];
        // A read may end anywhere, even inside a length, so the frames are counted afresh from the
        // start of got after each one. The loop ends once two whole frames are there.
        for (int frames = 0; frames < 2;) {
          size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
          got.append(buf, n);
          frames = 0;
          for (size_t at = 0; at + 4 <= got.size();) {
            // The casts to uint8_t stop a byte of 0x80 or more from being sign-extended and
            // spoiling the other bits of the length.
            uint32_t len = (uint8_t(got[at]) << 24) | (uint8_t(got[at + 1]) << 16) | (uint8_t(got[at + 2]) << 8) |
                           uint8_t(got[at + 3]);
            if (at + 4 + len > got.size()) break;
            ++frames;
            at += 4 + len;
          }
        }
        if (heard) *heard = got;
      }
      boost::system::error_code ec;
      // The client may hang up before the whole answer is written. The error then lands in ec
      // instead of being thrown, and the reading loop below is skipped.
      co_await asio::async_write(sock, asio::buffer(s.answer), asio::redirect_error(asio::use_awaitable, ec));
      // Closing just the sending side gives the client an end of stream, which the scripts that
      // stop early depend on, while its own bytes can still be read.
      sock.shutdown(stream_protocol::socket::shutdown_send, ec);
      // Keep reading until the client closes, so nothing is reset under its feet.
      char sink[256];
      while (!ec) co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }, asio::detached);
    std::string out;
    Request req = Request::Ports{};
    asio::co_spawn(io, zarv_mcp::agent_request(path, "claude", req), [&](std::exception_ptr e, zarv_mcp::Answer a) {
      if (e) out = "exception";
      else out = a ? "reply:" + std::string(a->tag()) : a.error();
    });
    // This returns as soon as both coroutines are finished. If one hangs, the ten seconds run out
    // and the result stays empty, which fails the comparison instead of blocking the test run.
    io.run_for(std::chrono::seconds(10));
    return out;
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(Link, EveryWayADaemonCanAnswer) {
  // The message is padded so that the body is MAX_FRAME - 1 bytes: the 2 taken off are the closing
  // quote and brace. With the kind byte the length is then exactly MAX_FRAME, the largest one
  // accepted.
  std::string big = R"({"type":"error","message":")";
  big += std::string(zarv_proto::MAX_FRAME - 1 - big.size() - 2, 'x') + "\"}";
  // Where the stream ends decides the text: inside the length it counts as a closed connection,
  // inside the body as "early eof". The data frame of length 10 passes the framing and is refused
  // for its kind, while the one of length 5 is already a bad frame.
  const Script scripts[] = {
      {"the answer", true, WELCOME + json_frame(R"({"type":"ports","ports":[]})"), "reply:ports"},
      {"an error reply is an answer", true, WELCOME + json_frame(R"({"type":"error","message":"no"})"), "reply:error"},
      {"a welcome sent before reading still works", false, WELCOME + json_frame(R"({"type":"ok"})"), "reply:ok"},
      {"greets, then closes", true, WELCOME, "the daemon closed the connection"},
      {"closes inside the length", true, WELCOME + std::string("\0\0", 2), "the daemon closed the connection"},
      {"closes inside a frame", true, WELCOME + be32(20) + '\0' + "{", "early eof"},
      {"length 0", true, WELCOME + be32(0), "bad frame length 0"},
      {"length above 1 MiB", true, WELCOME + be32(zarv_proto::MAX_FRAME + 1), "bad frame length 1048577"},
      {"length of exactly 1 MiB is read", true, WELCOME + json_frame(big), "reply:error"},
      {"kind 2", true, WELCOME + be32(3) + "\x02xy", "bad frame kind 2"},
      {"a data frame too short", true, WELCOME + be32(5) + "\x01" + "abcd", "bad frame kind 1"},
      {"a data frame where a reply is due", true, WELCOME + be32(10) + "\x01" + std::string(8, '\0') + "z",
       "expected a JSON frame, got data"},
      {"a refused greeting is the daemon's answer", true,
       json_frame(R"({"type":"error","message":"too many connections"})"), "reply:error"},
  };
  for (const Script& s : scripts) EXPECT_EQ(run(s), s.expect) << s.what;
  std::string other = run({"another greeting", true, json_frame(R"({"type":"ok"})"), ""});
  EXPECT_TRUE(other.starts_with("unexpected greeting: Ok")) << other;
  std::string bad_json = run({"not a reply", true, WELCOME + json_frame(R"({"type":"nope"})"), ""});
  EXPECT_NE(bad_json.find("unknown variant"), std::string::npos) << bad_json;
}

// The script holds its answer back until both frames have arrived. A client that waited for the
// welcome before sending its request would stall until the time limit.
TEST_F(Link, SaysHelloUnderItsNameAndSendsTheRequestAtOnce) {
  std::string heard;
  EXPECT_EQ(run({"", true, WELCOME + json_frame(R"({"type":"ok"})"), ""}, &heard), "reply:ok");
  EXPECT_EQ(heard, json_frame(R"({"type":"hello","proto":1,"client":"claude"})") + json_frame(R"({"type":"ports"})"));
}

TEST_F(Link, NoDaemonIsUnreachable) {
  asio::io_context io;
  std::string out;
  Request req = Request::Ports{};
  // Nothing listens on the first path, and the second is too long for a Unix socket address. Both
  // failures must read the same to an agent, with the cause in brackets.
  for (std::string p : {path, std::string(200, 'x')}) {
    asio::co_spawn(io, zarv_mcp::agent_request(p, "claude", req), [&](std::exception_ptr, zarv_mcp::Answer a) {
      out = a ? "reply" : a.error();
    });
    // A context that has run out of work stays stopped, and the second pass would return at once
    // with the text of the first still in out.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(out.starts_with("the zarv daemon isn't reachable (")) << out;
    EXPECT_TRUE(out.ends_with("); the human can start it with `zarv daemon start`")) << out;
  }
}

}  // namespace
