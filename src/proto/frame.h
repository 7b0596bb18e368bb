#pragma once
// The frame: the unit on every daemon connection. A 4-byte big-endian length L (counting the
// kind byte and the body), a kind byte (0 = JSON, 1 = data) and the body. A data body starts
// with the 8-byte big-endian log position of its first byte.
//
// The stream operations are coroutines over any Asio stream (socket, pipe, stdio descriptor).
// A stream is read by one task and written by one task; each frame leaves as one buffer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace zarv_proto {

// The largest length L a reader accepts.
inline constexpr uint32_t MAX_FRAME = 0x100000;
// The most console bytes one data frame can carry.
inline constexpr size_t MAX_DATA_CHUNK = MAX_FRAME - 9;

struct Frame {
  struct Json {
    std::string body;
    bool operator==(const Json&) const = default;
  };
  struct Data {
    uint64_t position = 0;
    std::string bytes;
    bool operator==(const Data&) const = default;
  };
  std::variant<Json, Data> value;

  bool is_json() const { return std::holds_alternative<Json>(value); }
  bool is_data() const { return std::holds_alternative<Data>(value); }
  const Json* json() const { return std::get_if<Json>(&value); }
  const Data* data() const { return std::get_if<Data>(&value); }
  bool operator==(const Frame&) const = default;
};

// Whole frames as bytes. A JSON body of MAX_FRAME bytes or more is refused with
// "frame exceeds MAX_FRAME" (invalid input).
zarv_base::Result<std::string> encode_json_frame(std::string_view body);
std::string encode_data_frame(uint64_t position, std::string_view bytes);
// The first DATA_HEADER bytes of that frame, for a data frame of `size` bytes.
inline constexpr size_t DATA_HEADER = 13;
std::string encode_data_header(uint64_t position, size_t size);
// The same header written into `out` (DATA_HEADER bytes).
void put_data_header(char* out, uint64_t position, size_t size);

// Splits console bytes into chunks that each fit one data frame, with the position of each
// chunk's first byte. An empty input gives one empty chunk.
std::vector<std::pair<uint64_t, std::string_view>> data_chunks(uint64_t position, std::string_view bytes,
                                                               size_t max_chunk = MAX_DATA_CHUNK);

// Maps an Asio/system error code to an Error (end of stream becomes UnexpectedEof "early eof").
zarv_base::Error io_error(const boost::system::error_code& ec);

// The outcome of decoding a frame header + body already in hand (used by the reader).
zarv_base::Result<Frame> decode_frame_body(std::string body);
zarv_base::Status check_frame_length(uint32_t length);

namespace detail {
template <class Stream>
boost::asio::awaitable<zarv_base::Status> write_all(Stream& stream, std::string_view buf) {
  size_t done = 0;
  while (done < buf.size()) {
    boost::system::error_code ec;
    size_t n = co_await stream.async_write_some(boost::asio::buffer(buf.data() + done, buf.size() - done),
                                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    if (n == 0) co_return zarv_base::fail(zarv_base::ErrorKind::WriteZero, "failed to write whole buffer");
    done += n;
  }
  co_return zarv_base::Status{};
}

// Fills buf exactly; an end of stream is UnexpectedEof "early eof".
template <class Stream>
boost::asio::awaitable<zarv_base::Status> read_exact(Stream& stream, char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    boost::system::error_code ec;
    size_t n = co_await stream.async_read_some(boost::asio::buffer(buf + done, len - done),
                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    done += n;
    if (ec) {
      if (done == len) break;
      co_return std::unexpected(io_error(ec));
    }
    if (n == 0) co_return zarv_base::fail(zarv_base::ErrorKind::UnexpectedEof, "early eof");
  }
  co_return zarv_base::Status{};
}
}  // namespace detail

// Writes one JSON frame holding an already-serialised compact JSON body.
template <class Stream>
boost::asio::awaitable<zarv_base::Status> write_json_body(Stream& stream, std::string_view body) {
  auto frame = encode_json_frame(body);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await detail::write_all(stream, *frame);
}

// Writes one JSON frame holding `message` (anything with `std::string to_json() const`).
template <class Stream, class Message>
  requires requires(const Message& m) {
    { m.to_json() } -> std::convertible_to<std::string>;
  }
boost::asio::awaitable<zarv_base::Status> write_json(Stream& stream, const Message& message) {
  std::string body = message.to_json();
  co_return co_await write_json_body(stream, body);
}

// Writes one data frame. The caller keeps bytes within MAX_DATA_CHUNK (see data_chunks).
template <class Stream>
boost::asio::awaitable<zarv_base::Status> write_data(Stream& stream, uint64_t position, std::string_view bytes) {
  // The header and the bytes go out in one gathered write: the bytes are not copied.
  std::string header = encode_data_header(position, bytes.size());
  std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(header), boost::asio::buffer(bytes)};
  boost::system::error_code ec;
  size_t n =
      co_await boost::asio::async_write(stream, buffers, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  // A stream that takes nothing ends the write early without an error.
  if (n != header.size() + bytes.size())
    co_return zarv_base::fail(zarv_base::ErrorKind::WriteZero, "failed to write whole buffer");
  co_return zarv_base::Status{};
}

// Bodies up to this size are allocated whole when their length arrives; larger ones grow as
// their bytes arrive, so a peer that announces a large frame and stalls holds only what it
// sent (at most twice that).
inline constexpr size_t BODY_STEP = 64 * 1024;

namespace detail {
// The rest of a frame of which the first `have` length bytes are in `len_bytes`.
template <class Stream>
boost::asio::awaitable<zarv_base::Result<std::optional<Frame>>> read_frame_rest(Stream& stream,
                                                                                unsigned char (&len_bytes)[4],
                                                                                size_t have) {
  auto head = co_await read_exact(stream, reinterpret_cast<char*>(len_bytes) + have, 4 - have);
  if (!head) {
    if (head.error().kind() == zarv_base::ErrorKind::UnexpectedEof) co_return std::optional<Frame>{};
    co_return std::unexpected(std::move(head.error()));
  }
  uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) | (uint32_t{len_bytes[2]} << 8) |
                 uint32_t{len_bytes[3]};
  if (auto ok = check_frame_length(len); !ok) co_return std::unexpected(std::move(ok.error()));
  std::string body;
  while (body.size() < len) {
    size_t at = body.size();
    size_t step = std::min<size_t>(len - at, std::max(BODY_STEP, at));
    body.resize(at + step);
    auto rest = co_await read_exact(stream, body.data() + at, step);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
  }
  auto frame = decode_frame_body(std::move(body));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return std::optional<Frame>(std::move(*frame));
}
}  // namespace detail

// Reads one frame. nullopt means the stream ended cleanly at a frame boundary (or inside the
// four length bytes).
template <class Stream>
boost::asio::awaitable<zarv_base::Result<std::optional<Frame>>> read_frame(Stream& stream) {
  unsigned char len_bytes[4];
  co_return co_await detail::read_frame_rest(stream, len_bytes, 0);
}

}  // namespace zarv_proto
