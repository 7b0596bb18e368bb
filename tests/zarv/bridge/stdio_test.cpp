/*
 * Sends frames through a pipe to check their byte format, the errors for bad input and the size
 * limit. Frames go in through write_stdio_frame or as hand-built bytes and come out of a
 * StdioReader, whose result is an error, a frame or no frame at the end of input. A Pipe closes
 * what it still owns, so whoever closes the write end early sets it to -1. Large frames need a
 * thread at the other end, since a full pipe blocks its writer.
 */
#include "zarv/bridge/stdio.h"

#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace bridge = zarv::bridge;
using zarv_proto::Frame;

namespace {

// Reads what `bytes` holds as frames from a pipe whose writer closes after them.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void feed(const std::string& bytes) {
    // The detached thread may outlive this call, so it keeps its own copies of the descriptor and
    // the bytes.
    std::thread([fd = fds[1], bytes] {
      size_t at = 0;
      while (at < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fd);
    }).detach();
    fds[1] = -1;
  }
  std::string drain() {
    ::close(fds[1]);
    // With the write end closed, the loop below ends at end of file instead of blocking.
    fds[1] = -1;
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

std::string be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

TEST(BridgeStdio, RoundTripsBothKinds) {
  Pipe p;
  Frame frames[] = {
      Frame{Frame::Json{"{\"type\":\"ports\"}"}},
      Frame{Frame::Data{0x0102030405060708ull, std::string("\0\x01xyz", 5)}},
      Frame{Frame::Data{7, ""}},
      Frame{Frame::Json{std::string(zarv_proto::MAX_FRAME - 1, 'j')}},
  };
  std::thread writer([&] {
    for (const auto& f : frames) ASSERT_TRUE(bridge::write_stdio_frame(p.fds[1], f).has_value());
    ::close(p.fds[1]);
    p.fds[1] = -1;
  });
  bridge::StdioReader reader(p.fds[0]);
  for (const auto& f : frames) {
    auto got = reader.next();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, f);
  }
  writer.join();
  // The writer closed between two frames, so this is a plain end; closing inside a frame gives
  // "early eof".
  auto end = reader.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(BridgeStdio, RefusesBadInput) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {be32(0), "invalid bridge frame length"},
      {be32(zarv_proto::MAX_FRAME + 1), "invalid bridge frame length"},
      {be32(1) + std::string(1, '\2'), "invalid bridge frame kind"},
      {be32(8) + std::string(1, '\1') + "1234567", "invalid bridge frame kind"},
      {std::string("\0\0", 2), "early eof"},
      {be32(5) + std::string(1, '\0') + "{}", "early eof"},
  };
  for (const auto& c : cases) {
    Pipe p;
    p.feed(c.bytes);
    auto got = bridge::StdioReader(p.fds[0]).next();
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().display(), c.error);
  }
}

TEST(BridgeStdio, LargestFramesAndTooLargeOnes) {
  Pipe p;
  // A data frame of exactly 1 MiB goes out; one byte more is refused before anything is written.
  Frame largest{Frame::Data{1, std::string(zarv_proto::MAX_FRAME - 9, 'd')}};
  // The length also counts the kind byte and the eight-byte number: 1 + 8 + (MAX_FRAME - 8) is
  // MAX_FRAME + 1.
  Frame too_large{Frame::Data{1, std::string(zarv_proto::MAX_FRAME - 8, 'd')}};
  std::thread reader([&] {
    auto got = bridge::StdioReader(p.fds[0]).next();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, largest);
  });
  ASSERT_TRUE(bridge::write_stdio_frame(p.fds[1], largest).has_value());
  reader.join();
  auto refused = bridge::write_stdio_frame(p.fds[1], too_large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "bridge output frame is too large");
  EXPECT_EQ(p.drain(), "");
}

}  // namespace
