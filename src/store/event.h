#pragma once
// One record of a port's event journal ("events.jsonl").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarv_store {

struct Event {
  int64_t t = 0;         // ns since the epoch when written
  uint64_t cursor = 0;   // the recording's head at that moment
  std::string kind;
  std::optional<std::string> detail;
  bool operator==(const Event&) const = default;
};

// The journal line of an event: one compact JSON object with the keys "t", "cursor",
// "kind" and, when present, "detail", followed by "\n". Bytes that are not UTF-8 are
// replaced by U+FFFD.
std::string encode_event_line(const Event& e);
// Reads one journal line (its newline and surrounding white space allowed): the object form
// or the four-element list form. Anything else gives nullopt.
std::optional<Event> parse_event_line(std::string_view line);

inline constexpr size_t EVENT_LINE_MAX = 1u << 20;
inline constexpr uint64_t EVENTS_LIMITED_BYTES = 16u << 20;

}  // namespace zarv_store
