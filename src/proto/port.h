#pragma once
// Records that describe a port and what was read from its recording: the public snapshot of a
// port (PortInfo), its life state (PortState), one search hit (SearchMatch). The note of left-out
// lines (Omitted) is in proto/omitted.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/control.h"
#include "proto/json.h"
#include "proto/omitted.h"
#include "proto/record.h"

namespace zarv_proto {

// A port's life state. JSON: an object tagged by "state".
struct PortState {
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Opening {
    bool operator==(const Opening&) const = default;
  };
  struct Open {
    bool operator==(const Open&) const = default;
  };
  struct Busy {
    std::vector<std::string> holders;  // other processes that hold the device
    bool operator==(const Busy&) const = default;
  };
  struct Faulted {
    std::string error;
    bool operator==(const Faulted&) const = default;
  };
  struct Quarantined {
    std::string error;
    bool operator==(const Quarantined&) const = default;
  };
  using Variant = std::variant<Absent, Idle, Opening, Open, Busy, Faulted, Quarantined>;
  static constexpr std::string_view TAG_KEY = "state";
  static constexpr std::string_view TYPE_NAME = "PortState";
  static constexpr std::string_view TAGS[] = {"absent", "idle", "opening", "open", "busy", "faulted", "quarantined"};

  Variant value;

  PortState() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::decay_t<A>, PortState>)
  PortState(A&& a) : value(std::forward<A>(a)) {}

  // "absent", "idle", "opening", "open", "busy (a, b)", "faulted: {error}", "quarantined: {error}".
  std::string label() const;

  ZARV_RECORD_MEMBERS(PortState)
};

// The public snapshot of one port.
struct PortInfo {
  std::string name;
  bool configured = false;  // false for a device that was only detected
  PortState state;
  std::optional<std::string> node;  // device node of the bound device
  std::string identity;
  uint32_t baud = 0;
  uint32_t clients = 0;
  uint64_t head = 0;  // log cursor of the end of the recording
  control::Context context = control::Context::Unknown;
  control::Mode mode = control::Mode::Shared{};
  bool frozen = false;
  bool lent = false;
  bool human_busy = false;                 // written only when true
  std::optional<std::string> description;  // written only when present
  // Why the port's output is not being recorded (a write to its recording failed, as on a full
  // disk); written only when present.
  std::optional<std::string> recording_stopped;

  // As a parsed JSON value (keys in writing order), for callers that build documents.
  json::Value to_value() const;

  ZARV_RECORD_MEMBERS(PortInfo)
};

// One hit of a search through a port's recording.
struct SearchMatch {
  uint64_t cursor = 0;
  std::optional<std::string> time;    // local time of day "HH:MM:SS.mmm"; written as null when absent
  std::optional<uint64_t> time_ms;    // written only when present
  std::string line;
  std::vector<std::string> before;
  std::vector<std::string> after;

  ZARV_RECORD_MEMBERS(SearchMatch)
};

}  // namespace zarv_proto
