/*
 * Builds and parses the byte layout of frames, while the coroutines in the header do the stream
 * I/O. Outgoing data is split by data_chunks, and each chunk gets a header whose length counts
 * everything after the four length bytes. On the way in, the reader passes the length through
 * check_frame_length before it allocates the body, then hands kind byte and body together to
 * decode_frame_body. No state is kept between calls.
 */
#include "proto/frame.h"

#include <cstring>

#include <boost/asio/error.hpp>

#include "base/boost_error.h"
#include "base/fmt.h"

namespace zarv_proto {
using zarv_base::ErrorKind;

namespace {
void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}
}  // namespace

zarv_base::Result<std::string> encode_json_frame(std::string_view body) {
  // The kind byte counts towards the length, so the largest body is MAX_FRAME - 1 bytes.
  if (body.size() >= MAX_FRAME) return zarv_base::fail(ErrorKind::InvalidInput, "frame exceeds MAX_FRAME");
  std::string out;
  out.reserve(body.size() + 5);
  put_u32(out, static_cast<uint32_t>(body.size() + 1));
  out.push_back('\0');
  out.append(body);
  return out;
}

std::string encode_data_header(uint64_t position, size_t size) {
  std::string out;
  out.reserve(DATA_HEADER);
  // Nine is the kind byte plus the 8-byte position: 5 data bytes give length 14.
  put_u32(out, static_cast<uint32_t>(size + 9));
  out.push_back('\1');
  put_u64(out, position);
  return out;
}

void put_data_header(char* out, uint64_t position, size_t size) {
  std::string h = encode_data_header(position, size);
  std::memcpy(out, h.data(), h.size());
}

std::string encode_data_frame(uint64_t position, std::string_view bytes) {
  std::string out = encode_data_header(position, bytes.size());
  out.append(bytes);
  return out;
}

// The views borrow from bytes, which must outlive them. Position 100, 10 bytes and max_chunk 4
// give chunks at 100, 104 and 108, the last holding 2 bytes.
std::vector<std::pair<uint64_t, std::string_view>> data_chunks(uint64_t position, std::string_view bytes,
                                                               size_t max_chunk) {
  std::vector<std::pair<uint64_t, std::string_view>> out;
  // A zero step would never advance the loop.
  if (max_chunk == 0) max_chunk = 1;
  if (bytes.empty()) {
    out.emplace_back(position, bytes);
    return out;
  }
  for (size_t off = 0; off < bytes.size(); off += max_chunk)
    out.emplace_back(position + off, bytes.substr(off, max_chunk));
  return out;
}

zarv_base::Error io_error(const boost::system::error_code& ec) {
  // read_frame_rest relies on this kind to tell a closed stream from a failure.
  if (ec == boost::asio::error::eof) return zarv_base::Error(ErrorKind::UnexpectedEof, "early eof");
  if (ec == boost::asio::error::operation_aborted)
    return zarv_base::Error(ErrorKind::Interrupted, "operation cancelled");
  return zarv_base::error_from(ec);
}

zarv_base::Status check_frame_length(uint32_t length) {
  if (length == 0 || length > MAX_FRAME)
    return zarv_base::fail(ErrorKind::Other, fmt::format("bad frame length {}", length));
  return {};
}

zarv_base::Result<Frame> decode_frame_body(std::string body) {
  unsigned char kind = static_cast<unsigned char>(body[0]);
  if (kind == 0) {
    body.erase(0, 1);
    return Frame{Frame::Json{std::move(body)}};
  }
  // Exactly 9 bytes is a valid, empty data frame; fewer fall through to the error.
  if (kind == 1 && body.size() >= 9) {
    uint64_t pos = 0;
    // The unsigned cast stops bytes of 0x80 and above from sign-extending over the higher bits.
    for (int i = 1; i <= 8; ++i) pos = (pos << 8) | static_cast<unsigned char>(body[i]);
    return Frame{Frame::Data{pos, body.substr(9)}};
  }
  return zarv_base::fail(ErrorKind::Other, fmt::format("bad frame kind {}", kind));
}

}  // namespace zarv_proto
