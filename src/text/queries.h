#pragma once
// Removes terminal queries (device attributes, status and cursor reports, window, mode and
// setting reports, version and capability requests, colour queries) from device output bound
// for a local terminal, which would otherwise answer them on its input.
#include <cstdint>
#include <string>
#include <string_view>

namespace zarv_text::queries {

inline constexpr size_t QUERY_PENDING_MAX = 4096;

class QueryFilter {
 public:
  enum class State : uint8_t { Ground, Escape, Csi, Osc, Dcs };

  // The bytes of this chunk to write to the terminal. A sequence split across chunks is
  // held back (at most 4,096 bytes) until it is complete.
  std::string push(std::string_view bytes);

  State state() const { return state_; }
  const std::string& pending() const { return pending_; }

 private:
  void end_sequence(std::string& out, bool drop);

  std::string pending_;
  State state_ = State::Ground;
  bool after_escape_ = false;
};

}  // namespace zarv_text::queries
