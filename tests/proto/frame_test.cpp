/*
 * Pins down the frame layout: a four-byte big-endian length that counts what follows it, then a
 * kind byte, then either JSON text (kind 0) or an eight-byte position and raw bytes (kind 1). The
 * stream tests queue a writer and a reader on one io_context, and nothing moves until it is run. A
 * read ends in one of three ways: a frame, an error, or success without a frame when the stream is
 * over. The read loops stop on that last outcome, so a writer has to close its end when it is
 * done.
 */
#include "be32.h"
#include "proto/frame.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include "test_paths.h"

namespace asio = boost::asio;
using namespace zarv_proto;
using zarv_base::ErrorKind;
using Sock = asio::local::stream_protocol::socket;

namespace {

// Runs one coroutine to its end and hands back its result. Work already queued on io, such as a
// pending send, runs in the same call, which is how a writer and a reader make progress together.
// The coroutine must finish with a value, because out is dereferenced unchecked.
template <class T>
T run(asio::io_context& io, std::function<asio::awaitable<T>()> f) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await f(); }, asio::detached);
  io.run();
  // After run() has used up its work the context counts as stopped, and a later run() would return
  // at once without this.
  io.restart();
  return std::move(*out);
}

// io is declared first because both sockets are built on it and must be destroyed before it.
struct Pair {
  asio::io_context io;
  Sock a{io}, b{io};
  Pair() { asio::local::connect_pair(a, b); }
  // Sends raw bytes from a, then closes a (runs alongside the next read).
  void send_raw_and_close(std::string bytes) {
    // The coroutine does its work after this function has returned, so the lambda owns the bytes
    // instead of referring to the parameter.
    asio::co_spawn(io, [this, bytes = std::move(bytes)]() -> asio::awaitable<void> {
      if (!bytes.empty()) co_await asio::async_write(a, asio::buffer(bytes), asio::use_awaitable);
      a.close();
    }, asio::detached);
  }
  zarv_base::Result<std::optional<Frame>> read() {
    return run<zarv_base::Result<std::optional<Frame>>>(io, [this] { return read_frame(b); });
  }
};

// The least that write_json needs: a to_json method. The body is passed on as it is and need not
// be valid JSON, so a test can choose its exact size.
struct Msg {
  std::string body;
  std::string to_json() const { return body; }
};

}  // namespace

TEST(Frame, ReadOutcomesOfRawStreams) {
  // A set frame means success, a set error means failure, and neither means a clean end of the
  // stream. The table shows where the line runs: a stream cut inside the four length bytes still
  // counts as a clean end, while one cut inside the body is an UnexpectedEof. Kind 1 needs a
  // length of at least 9, one byte for the kind and eight for the position, so 8 is refused and 9
  // gives empty data.
  struct Case {
    std::string name;
    std::string bytes;
    // Expected: no frame (empty error), or an error text, or a frame.
    std::optional<std::string> error;
    ErrorKind kind = ErrorKind::Other;
    std::optional<Frame> frame = std::nullopt;
  } cases[] = {
      {"empty stream", "", std::nullopt, ErrorKind::Other, std::nullopt},
      {"one length byte", std::string(1, '\0'), std::nullopt, ErrorKind::Other, std::nullopt},
      {"three length bytes", std::string(3, '\0'), std::nullopt, ErrorKind::Other, std::nullopt},
      {"length zero", be32(0), "bad frame length 0", ErrorKind::Other, std::nullopt},
      {"length too big", be32(0xFFFFFFFF) + "x", "bad frame length 4294967295", ErrorKind::Other, std::nullopt},
      {"length one over", be32(MAX_FRAME + 1), "bad frame length 1048577", ErrorKind::Other, std::nullopt},
      {"kind 2", be32(1) + "\x02", "bad frame kind 2", ErrorKind::Other, std::nullopt},
      {"kind 1 short", be32(8) + "\x01" + std::string(7, 'p'), "bad frame kind 1", ErrorKind::Other, std::nullopt},
      {"kind 1 length one", be32(1) + "\x01", "bad frame kind 1", ErrorKind::Other, std::nullopt},
      {"body ends early", be32(10) + std::string("\0{}", 3), "early eof", ErrorKind::UnexpectedEof, std::nullopt},
      {"empty json", be32(1) + std::string(1, '\0'), {}, ErrorKind::Other, Frame{Frame::Json{""}}},
      {"empty data", be32(9) + "\x01" + std::string(7, '\0') + "\x05", {}, ErrorKind::Other,
       Frame{Frame::Data{5, ""}}},
      {"data", be32(12) + "\x01" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "abc", {},
       ErrorKind::Other, Frame{Frame::Data{0x0102030405060708ull, "abc"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sender closes its socket, so a pair serves for one case.
    Pair p;
    p.send_raw_and_close(c.bytes);
    auto r = p.read();
    if (c.frame) {
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, *c.frame);
    } else if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
      EXPECT_EQ(r.error().kind(), c.kind);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_FALSE(r->has_value());
    }
  }
}

TEST(Frame, LargestJsonBodyPassesAndOneMoreIsRefusedUntouched) {
  Pair p;
  // The limit includes the kind byte, which leaves MAX_FRAME - 1 bytes for the largest JSON body.
  std::string body(MAX_FRAME - 1, 'x');
  // Writer and reader are both spawned before run(), since a frame this large may not fit in the
  // socket buffers and the write then waits for the reader. Inside a coroutine EXPECT has to be
  // used with explicit ifs, because a failing ASSERT does a plain return.
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    // Named messages: g++ 12 mishandles brace-initialised temporaries inside co_await.
    Msg ok{body}, too_big{body + "y"};
    auto w = co_await write_json(p.a, ok);
    EXPECT_TRUE(w);
    auto big = co_await write_json(p.a, too_big);
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_EQ(big.error().display(), "frame exceeds MAX_FRAME");
      EXPECT_EQ(big.error().kind(), ErrorKind::InvalidInput);
    }
    p.a.close();
  }, asio::detached);
  std::optional<Frame> first;
  bool ended = false;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    auto r1 = co_await read_frame(p.b);
    EXPECT_TRUE(r1 && r1->has_value());
    if (r1 && r1->has_value()) first = **r1;
    auto r2 = co_await read_frame(p.b);  // the refused frame left nothing on the stream
    ended = r2 && !r2->has_value();
  }, asio::detached);
  p.io.run();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json()->body.size(), MAX_FRAME - 1);
  EXPECT_TRUE(ended);

  // A raw frame of exactly MAX_FRAME is read back.
  Pair q;
  // These bytes bypass the encoder, so the reader's own limit is tested: a length of exactly
  // MAX_FRAME is accepted.
  q.send_raw_and_close(be32(MAX_FRAME) + std::string(1, '\0') + std::string(MAX_FRAME - 1, 'z'));
  auto r = q.read();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->json()->body.size(), MAX_FRAME - 1);
}

TEST(Frame, EncodingsAreExact) {
  // The length is 9: one kind byte plus eight position bytes. The explicit count of 13 is needed
  // because a plain literal would end at its first zero byte.
  EXPECT_EQ(encode_data_frame(0, ""), std::string("\0\0\0\x09\x01\0\0\0\0\0\0\0\0", 13));
  // The literal is split before "ab" because both letters are hex digits and would otherwise join
  // the \x08 escape. The length is 1 + 8 + 2 = 11, or 0x0b.
  EXPECT_EQ(encode_data_frame(0x0102030405060708ull, "ab"),
            std::string("\0\0\0\x0b\x01\x01\x02\x03\x04\x05\x06\x07\x08" "ab", 15));
  EXPECT_EQ(*encode_json_frame("{}"), std::string("\0\0\0\x03\0{}", 7));
  EXPECT_EQ(*encode_json_frame(""), std::string("\0\0\0\x01\0", 5));
}

TEST(Frame, ReaderFedOneByteAtATime) {
  Pair p;
  // The last frame carries no bytes, which shows that empty data is still a frame and not taken
  // for the end.
  std::string stream = *encode_json_frame(R"({"type":"ok"})") + encode_data_frame(42, "hello") +
                       encode_data_frame(43, "");
  std::vector<Frame> got;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    for (char c : stream) {
      co_await asio::async_write(p.a, asio::buffer(&c, 1), asio::use_awaitable);
      co_await asio::post(p.io, asio::use_awaitable);  // let the reader see each byte alone
    }
    p.a.close();
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await read_frame(p.b);
      if (!r || !r->has_value()) co_return;
      got.push_back(**r);
    }
  }, asio::detached);
  p.io.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].json()->body, R"({"type":"ok"})");
  EXPECT_EQ(*got[1].data(), (Frame::Data{42, "hello"}));
  EXPECT_EQ(*got[2].data(), (Frame::Data{43, ""}));
}

namespace {
// A stream that accepts nothing: each write reports 0 bytes without an error.
struct ZeroWriter {
  asio::io_context& io;
  using executor_type = asio::io_context::executor_type;
  // Asio's composed operations ask the stream for its executor, so a stand-alone stream type has
  // to supply one.
  executor_type get_executor() { return io.get_executor(); }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers&, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler) {
          // The handler is posted, not called here, because an asynchronous operation must not
          // complete from inside the call that starts it.
          asio::post(io, [h = std::move(handler)]() mutable { h(boost::system::error_code{}, 0); });
        },
        token);
  }
};
}  // namespace

TEST(Frame, WriteThatAcceptsNothingIsWriteZero) {
  asio::io_context io;
  ZeroWriter w{io};
  auto r = run<zarv_base::Status>(io, [&] { return write_data(w, 1, "abc"); });
  ASSERT_FALSE(r);
  // Zero bytes without an error is neither progress nor failure, so the writing side has to turn
  // it into an error of its own.
  EXPECT_EQ(r.error().kind(), ErrorKind::WriteZero);
}

TEST(Frame, WorksOverPipes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context io;
  asio::posix::stream_descriptor rd(io, fds[0]), wr(io, fds[1]);
  std::vector<Frame> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Msg m{R"({"a":1})"};
    EXPECT_TRUE(co_await write_json(wr, m));
    // 100000 bytes are more than a Linux pipe holds by default (64 KiB), so the write goes through
    // in parts while the reader drains the pipe.
    EXPECT_TRUE(co_await write_data(wr, 7, std::string(100000, 'q')));
    wr.close();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await read_frame(rd);
      if (!r || !r->has_value()) co_return;
      got.push_back(**r);
    }
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data()->bytes.size(), 100000u);
}

TEST(Frame, DataChunksNeverExceedTheLimit) {
  // A chunk can hold MAX_FRAME - 9 bytes. Two full ones carry 2 * MAX_FRAME - 18, which leaves 23
  // bytes over, so three chunks are the fewest possible.
  std::string big(MAX_FRAME * 2 + 5, 'b');
  auto chunks = data_chunks(100, big);
  ASSERT_EQ(chunks.size(), 3u);
  uint64_t next = 100;
  size_t total = 0;
  for (auto& [pos, bytes] : chunks) {
    EXPECT_EQ(pos, next);
    EXPECT_LE(bytes.size() + 9, MAX_FRAME);
    next += bytes.size();
    total += bytes.size();
  }
  EXPECT_EQ(total, big.size());
  // Empty input still gives one chunk, not an empty list.
  EXPECT_EQ(data_chunks(3, "").size(), 1u);
}

// An independent peer written with Python's struct module.
TEST(Frame, InteropWithAnIndependentPeer) {
  std::string script = std::string(ZARV_SOURCE_DIR) + "/tests/proto/frame_peer.py";
  // Python encodes, we decode.
  FILE* in = ::popen(("'" ZARV_PYTHON "' " + script + " encode").c_str(), "r");
  ASSERT_TRUE(in);
  asio::io_context io;
  // The descriptor object closes what it owns and pclose closes the FILE, so rd gets a duplicate.
  asio::posix::stream_descriptor rd(io, ::dup(::fileno(in)));
  std::vector<Frame> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await read_frame(rd);
      EXPECT_TRUE(r);
      if (!r || !r->has_value()) co_return;
      got.push_back(**r);
    }
  }, asio::detached);
  io.run();
  ::pclose(in);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].json()->body, R"({"type":"hello","protocol":1})");
  EXPECT_EQ(*got[1].data(), (Frame::Data{0, ""}));
  // The largest position shows that all 64 bits survive. The literal is split after \xff because
  // the b of "boot" is a hex digit.
  EXPECT_EQ(*got[2].data(), (Frame::Data{~0ull, std::string("\0\xff" "boot\r\n", 8)}));
  EXPECT_EQ(got[3].json()->body, "");

  // We encode, Python decodes.
  char tmpl[] = "/tmp/zarv-frame-XXXXXX";
  // mkstemp writes the real name over the X's, so tmpl must be a writable array and names the file
  // from here on.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string bytes = *encode_json_frame(R"({"type":"ok"})") + encode_data_frame(9, "\x01z");
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  FILE* out = ::popen(("'" ZARV_PYTHON "' " + script + " decode < " + tmpl).c_str(), "r");
  ASSERT_TRUE(out);
  std::string text;
  char buf[256];
  while (size_t n = ::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  ::pclose(out);
  ::unlink(tmpl);
  // Data bytes are printed in hex: 0x01 and 'z' (0x7a) become 017a.
  EXPECT_EQ(text, "json {\"type\":\"ok\"}\ndata 9 017a\n");
}
