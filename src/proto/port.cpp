/*
 * Turns port states into readable labels and describes how the port records map to JSON. The
 * descriptions in the detail namespace pair each key with a struct member, and the macro lines at
 * the end follow them to supply the members the header declares. PortInfo::to_value builds on that
 * by writing the record as text and parsing it again, so both forms come from the same field list.
 */
#include "proto/port.h"

#include "proto/fields.h"

namespace zarv_proto {

// The visitor is compiled once for each alternative. Those with data get their own branch, and the
// rest share the last one.
std::string PortState::label() const {
  return std::visit(
      [&](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Busy>) {
          std::string out = "busy (";
          // The comma goes before each holder but the first: "a" and "b" give "busy (a, b)", and
          // an empty list gives "busy ()".
          for (size_t i = 0; i < s.holders.size(); ++i) {
            if (i) out += ", ";
            out += s.holders[i];
          }
          return out + ")";
        } else if constexpr (std::is_same_v<S, Faulted>) {
          return "faulted: " + s.error;
        } else if constexpr (std::is_same_v<S, Quarantined>) {
          return "quarantined: " + s.error;
        } else {
          // TAGS is indexed by the variant's position, so both lists must keep the same order:
          // Opening is alternative 2 and TAGS[2] is "opening".
          return std::string(TAGS[value.index()]);
        }
      },
      value);
}

json::Value PortInfo::to_value() const {
  // The compact text always parses; the parsed value keeps the writing order.
  auto v = json::parse_value(to_json());
  // A failed parse would yield a default value rather than an error.
  return v ? std::move(*v) : json::Value();
}

}  // namespace zarv_proto

namespace zarv_proto::detail {
using control::Context;
using control::Mode;

// States without data need only a name here. This capitalised name is separate from the lowercase
// tag in TAGS.
ZARV_UNIT_DESC(PortState::Absent, "Absent")
ZARV_UNIT_DESC(PortState::Idle, "Idle")
ZARV_UNIT_DESC(PortState::Opening, "Opening")
ZARV_UNIT_DESC(PortState::Open, "Open")
ZARV_DESC(PortState::Busy, "Busy", "struct variant PortState::Busy", req("holders", &PortState::Busy::holders))
ZARV_DESC(PortState::Faulted, "Faulted", "struct variant PortState::Faulted", req("error", &PortState::Faulted::error))
ZARV_DESC(PortState::Quarantined, "Quarantined", "struct variant PortState::Quarantined",
          req("error", &PortState::Quarantined::error))

ZARV_DESC(PortInfo, "PortInfo", "struct PortInfo",  //
          req("name", &PortInfo::name), req("configured", &PortInfo::configured), req("state", &PortInfo::state),
          opt("node", &PortInfo::node), req("identity", &PortInfo::identity), req("baud", &PortInfo::baud),
          req("clients", &PortInfo::clients), req("head", &PortInfo::head), def("context", &PortInfo::context),
          def("mode", &PortInfo::mode), def("frozen", &PortInfo::frozen), def("lent", &PortInfo::lent),
          def("human_busy", &PortInfo::human_busy).omit_false(),
          def("description", &PortInfo::description).omit_none(),
          def("recording_stopped", &PortInfo::recording_stopped).added_later())

ZARV_DESC(SearchMatch, "SearchMatch", "struct SearchMatch",  //
          req("cursor", &SearchMatch::cursor), opt("time", &SearchMatch::time),
          def("time_ms", &SearchMatch::time_ms).omit_none(), req("line", &SearchMatch::line),
          req("before", &SearchMatch::before), req("after", &SearchMatch::after))

}  // namespace zarv_proto::detail

namespace zarv_proto {
ZARV_TAGGED_IMPL(PortState)
ZARV_RECORD_IMPL(PortInfo)
ZARV_RECORD_IMPL(SearchMatch)
}  // namespace zarv_proto
