#pragma once
// A place in a port's recording: an exact byte cursor, the last N lines, the current end, the
// beginning, or a moment some milliseconds ago. JSON: {"kind":"cursor","value":1234}
// ("head" and "start" carry no value). People type it as "c:1234", "50l", "10m", "now", "start".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "proto/json.h"

namespace zarv_proto {

struct Since {
  struct Cursor {
    uint64_t value = 0;
    bool operator==(const Cursor&) const = default;
  };
  struct TailLines {
    uint32_t value = 0;
    bool operator==(const TailLines&) const = default;
  };
  struct Head {
    bool operator==(const Head&) const = default;
  };
  struct Start {
    bool operator==(const Start&) const = default;
  };
  struct AgoMs {
    uint64_t value = 0;
    bool operator==(const AgoMs&) const = default;
  };
  using Variant = std::variant<Cursor, TailLines, Head, Start, AgoMs>;
  static constexpr std::string_view KINDS[] = {"cursor", "tail_lines", "head", "start", "ago_ms"};

  Variant value = Head{};

  Since() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::decay_t<A>, Since>)
  Since(A&& a) : value(std::forward<A>(a)) {}
  bool operator==(const Since&) const = default;

  // The typed form: "now"/"head", "start", "c:N" or "c:+N", "Nms", "Ns", "Nm", "Nh", "Nd", "Nl"
  // (one leading "-" ignored, surrounding Unicode white space trimmed). The one error is
  // "bad position `{text}` (try 10m, 30s, start, now, c:1234, 50l)" quoting the text as given.
  static std::expected<Since, std::string> parse(std::string_view text);

  void to_json(json::Writer& w) const;
  std::string to_json() const;
  // A field's value: an object (object form) or a list (list form); anything else fails with
  // "invalid type: ..., expected adjacently tagged enum Since".
  static json::JsonResult<Since> from_json(json::Value v);
  void debug(std::string& out) const;  // Cursor(1234), TailLines(50), Head, Start, AgoMs(600000)
  std::string debug() const;
};

}  // namespace zarv_proto
