#pragma once
#include <cstdint>
#include <string>

// A frame's four-byte big-endian length prefix, for tests that write frames by hand.
inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
