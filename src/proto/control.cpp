/*
 * Turns modes, contexts, decisions, transaction results and tickets into JSON and text, and back.
 * For the enums, the name tables drive everything: the wire_names and shown_names overloads hand
 * them to the generic enum codec. Structs get a Desc table instead, from which the macros at the
 * end build reading, writing and text output. Decoding escaped input stands apart and uses none of
 * these tables.
 */
#include "proto/control.h"

#include "base/utf8.h"
#include "proto/fields.h"

namespace zarv_proto::control {

namespace {
// Indexed by the enum's numeric value, so the entries must follow the declaration order of
// Context, here and in CONTEXT_SHOWN. A new enumerator needs an entry in both at the same place;
// otherwise name() gives the wrong word or reads past the end.
constexpr std::string_view CONTEXT_NAMES[] = {"unknown", "linux",   "login", "password",   "uboot",
                                              "booting", "zephyr", "nuttx", "micropython"};
constexpr std::string_view CONTEXT_SHOWN[] = {"Unknown", "Linux",  "Login", "Password",   "Uboot",
                                              "Booting", "Zephyr", "Nuttx", "Micropython"};
constexpr std::string_view DECISION_NAMES[] = {"once", "always", "deny"};
constexpr std::string_view DECISION_SHOWN[] = {"Once", "Always", "Deny"};
constexpr std::string_view STATUS_NAMES[] = {"done",    "timeout",   "interrupted_by_human",
                                             "port_lost", "denied",  "pending",
                                             "throttled", "busy_human", "needs_login",
                                             "not_open",  "error"};
constexpr std::string_view STATUS_SHOWN[] = {"Done",      "Timeout",   "InterruptedByHuman", "PortLost",
                                             "Denied",    "Pending",   "Throttled",          "BusyHuman",
                                             "NeedsLogin", "NotOpen",  "Error"};
}  // namespace

// The argument only selects the overload and its value is ignored, which lets Codec<E> ask with a
// default E{}.
std::span<const std::string_view> wire_names(Context) { return CONTEXT_NAMES; }
std::span<const std::string_view> shown_names(Context) { return CONTEXT_SHOWN; }
std::string_view name(Context c) { return CONTEXT_NAMES[static_cast<size_t>(c)]; }
std::span<const std::string_view> wire_names(Decision) { return DECISION_NAMES; }
std::span<const std::string_view> shown_names(Decision) { return DECISION_SHOWN; }
std::string_view name(Decision d) { return DECISION_NAMES[static_cast<size_t>(d)]; }
std::span<const std::string_view> wire_names(TxnStatus) { return STATUS_NAMES; }
std::span<const std::string_view> shown_names(TxnStatus) { return STATUS_SHOWN; }
std::string_view name(TxnStatus s) { return STATUS_NAMES[static_cast<size_t>(s)]; }

// Wraps the number as a JSON value to reuse the tag reader's range check and error text: 8 gives
// Micropython, 9 is refused.
json::JsonResult<Context> context_variant_of(uint64_t index) {
  auto r = detail::read_variant_identifier(json::Value(index), CONTEXT_NAMES);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<Context>(*r);
}

// These three go through the enum codec and so refuse a plain number, unlike context_variant_of.
json::JsonResult<Context> read_context(json::Value v) { return detail::Codec<Context>::read(std::move(v)); }
json::JsonResult<Decision> read_decision(json::Value v) { return detail::Codec<Decision>::read(std::move(v)); }
json::JsonResult<TxnStatus> read_txn_status(json::Value v) { return detail::Codec<TxnStatus>::read(std::move(v)); }

// The end time of a delegation is left out, so two delegations to the same agent get the same
// label.
std::string Mode::label() const {
  if (std::holds_alternative<Observe>(value)) return "observe";
  if (std::holds_alternative<Shared>(value)) return "shared";
  return "delegated to " + std::get<Delegated>(value).agent;
}

TxnResult TxnResult::make(std::string_view port, TxnStatus status, Context context) {
  TxnResult r;
  r.port = std::string(port);
  r.status = status;
  r.context = context;
  return r;
}
// On a temporary the result is moved onward, so chaining after make does not copy its strings.
TxnResult TxnResult::with_reason(std::string_view text) && {
  reason = std::string(text);
  return std::move(*this);
}
TxnResult TxnResult::with_reason(std::string_view text) const& {
  TxnResult copy = *this;
  copy.reason = std::string(text);
  return copy;
}

// Walks the bytes once. Each escape ends in continue or an error return, and the first bad one
// discards what was decoded before it. The result is raw bytes and need not be valid UTF-8: \xff
// gives the single byte 0xFF.
std::expected<std::string, std::string> unescape(std::string_view s) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto hex_val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= s.size()) return std::unexpected("trailing backslash");
    char e = s[i + 1];
    switch (e) {
      case '\\': out.push_back('\\'); ++i; continue;
      case 'e': out.push_back('\x1b'); ++i; continue;
      case 'n': out.push_back('\n'); ++i; continue;
      case 'r': out.push_back('\r'); ++i; continue;
      case 't': out.push_back('\t'); ++i; continue;
      case 'x': {
        // The two bytes after the x; they must not cut a character in two.
        if (i + 4 > s.size() || !zarv_base::is_char_boundary(s, i + 4)) return std::unexpected("\\x needs two hex digits");
        char h = s[i + 2], l = s[i + 3];
        if (!is_hex(h) || !is_hex(l)) return std::unexpected("bad \\x" + std::string(s.substr(i + 2, 2)));
        // For \x41 this is 4 * 16 + 1 = 65, the letter A. The skip of 3 covers the x and both
        // digits; the loop's own step covers the backslash.
        out.push_back(static_cast<char>(hex_val(h) * 16 + hex_val(l)));
        i += 3;
        continue;
      }
      default: {
        size_t len = zarv_base::utf8_seq_len(static_cast<unsigned char>(e));
        // Clamps a character cut off by the end of the text, so the message holds just the bytes
        // present.
        if (i + 1 + len > s.size()) len = s.size() - i - 1;
        return std::unexpected("unknown escape \\" + std::string(s.substr(i + 1, len)));
      }
    }
  }
  return out;
}

}  // namespace zarv_proto::control

namespace zarv_proto::detail {
using namespace zarv_proto::control;

// These tables must come before the macros below, which instantiate the templates that read them.
// Field order is part of the format: it sets the order of keys and the positions in list form. An
// object may lack a def field but not a req field. Fields marked added_later take no list
// position, so the list form of a TxnResult has 12 places and that of a Ticket 8.
ZARV_UNIT_DESC(Mode::Observe, "Observe")
ZARV_UNIT_DESC(Mode::Shared, "Shared")
ZARV_DESC(Mode::Delegated, "Delegated", "struct variant Mode::Delegated",  //
          req("agent", &Mode::Delegated::agent), req("until", &Mode::Delegated::until))

ZARV_DESC(SendInput::Line, "Line", "struct variant SendInput::Line", req("text", &SendInput::Line::text))
ZARV_DESC(SendInput::Raw, "Raw", "struct variant SendInput::Raw", req("text", &SendInput::Raw::text))
ZARV_DESC(SendInput::Ctrl, "Ctrl", "struct variant SendInput::Ctrl", req("key", &SendInput::Ctrl::key))

ZARV_DESC(Omitted, "Omitted", "struct Omitted",  //
          req("lines", &Omitted::lines), req("from", &Omitted::from), req("to", &Omitted::to))

ZARV_DESC(TxnResult, "TxnResult", "struct TxnResult",  //
          req("port", &TxnResult::port), req("status", &TxnResult::status),
          def("ticket", &TxnResult::ticket).omit_none(), def("reason", &TxnResult::reason).omit_none(),
          def("output", &TxnResult::output).omit_none(), def("exit_code", &TxnResult::exit_code).omit_none(),
          def("prompt", &TxnResult::prompt).omit_none(), req("context", &TxnResult::context),
          def("cursor_start", &TxnResult::cursor_start).omit_none(),
          def("cursor_end", &TxnResult::cursor_end).omit_none(), def("omitted", &TxnResult::omitted).omit_none(),
          req("elapsed_ms", &TxnResult::elapsed_ms), def("written", &TxnResult::written).added_later(),
          def("reached", &TxnResult::reached).added_later(), def("length", &TxnResult::length).added_later())

ZARV_DESC(Ticket, "Ticket", "struct Ticket",  //
          req("id", &Ticket::id), req("port", &Ticket::port), req("principal", &Ticket::principal),
          req("kind", &Ticket::kind), req("payload", &Ticket::payload), req("context", &Ticket::context),
          req("created", &Ticket::created), req("expires", &Ticket::expires),
          def("added", &Ticket::added).added_later())

}  // namespace zarv_proto::detail

namespace zarv_proto {
ZARV_RECORD_IMPL(Omitted)
}
namespace zarv_proto::control {
// Tagged values are written by looking up TAGS with the variant's index, so TAGS and the Variant
// alternatives must keep the same order.
ZARV_TAGGED_IMPL(Mode)
ZARV_TAGGED_IMPL(SendInput)
ZARV_RECORD_IMPL(TxnResult)
ZARV_RECORD_IMPL(Ticket)
void TxnResult::write_fields(json::Writer& w) const { detail::write_fields(w, *this); }
}  // namespace zarv_proto::control
