#pragma once
// How agents act on ports and people keep control of them: write modes, console contexts,
// input kinds, approval decisions, transaction outcomes and tickets, and the decoding of
// escaped raw input.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/omitted.h"
#include "proto/record.h"

namespace zarv_proto::control {

// Who may write to a port. JSON: an object tagged by "kind".
struct Mode {
  struct Observe {
    bool operator==(const Observe&) const = default;
  };
  struct Shared {
    bool operator==(const Shared&) const = default;
  };
  struct Delegated {
    std::string agent;
    uint64_t until = 0;  // whole seconds since the UNIX epoch
    bool operator==(const Delegated&) const = default;
  };
  using Variant = std::variant<Observe, Shared, Delegated>;
  static constexpr std::string_view TAG_KEY = "kind";
  static constexpr std::string_view TYPE_NAME = "Mode";
  static constexpr std::string_view TAGS[] = {"observe", "shared", "delegated"};

  Variant value = Shared{};

  Mode() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::decay_t<A>, Mode>)
  Mode(A&& a) : value(std::forward<A>(a)) {}

  // "observe", "shared" or "delegated to {agent}" (stored in journals: part of stored data).
  std::string label() const;

  ZARV_RECORD_MEMBERS(Mode)
};

// What a port's console is showing. JSON: its name.
enum class Context : uint8_t { Unknown, Linux, Login, Password, Uboot, Booting, Zephyr, Nuttx, Micropython };
std::span<const std::string_view> wire_names(Context);
std::span<const std::string_view> shown_names(Context);
std::string_view name(Context c);  // "unknown", "linux", ...
// The variant at a place in declaration order, or the error "invalid value: integer `n`,
// expected variant index 0 <= i < 9".
json::JsonResult<Context> context_variant_of(uint64_t index);

// A person's answer to an approval ticket. JSON: its name.
enum class Decision : uint8_t { Once, Always, Deny };
std::span<const std::string_view> wire_names(Decision);
std::span<const std::string_view> shown_names(Decision);
std::string_view name(Decision d);

// The outcome of a transaction. JSON: its name.
enum class TxnStatus : uint8_t {
  Done,
  Timeout,
  InterruptedByHuman,
  PortLost,
  Denied,
  Pending,
  Throttled,
  BusyHuman,
  NeedsLogin,
  NotOpen,
  Error,
};
std::span<const std::string_view> wire_names(TxnStatus);
std::span<const std::string_view> shown_names(TxnStatus);
std::string_view name(TxnStatus s);

// Reads a plain-name value: a string, or an object with one key whose value is null or {}.
json::JsonResult<Context> read_context(json::Value v);
json::JsonResult<Decision> read_decision(json::Value v);
json::JsonResult<TxnStatus> read_txn_status(json::Value v);

// What a send request types into a console. JSON: an object tagged by "kind".
struct SendInput {
  struct Line {
    std::string text;  // typed, then Enter
    bool operator==(const Line&) const = default;
  };
  struct Raw {
    std::string text;  // escaped bytes (see unescape), no Enter
    bool operator==(const Raw&) const = default;
  };
  struct Ctrl {
    char32_t key = U'c';  // the control key this character names
    bool operator==(const Ctrl&) const = default;
  };
  using Variant = std::variant<Line, Raw, Ctrl>;
  static constexpr std::string_view TAG_KEY = "kind";
  static constexpr std::string_view TYPE_NAME = "SendInput";
  static constexpr std::string_view TAGS[] = {"line", "raw", "ctrl"};

  Variant value;

  SendInput() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::decay_t<A>, SendInput>)
  SendInput(A&& a) : value(std::forward<A>(a)) {}

  ZARV_RECORD_MEMBERS(SendInput)
};

// The words of TxnResult::written.
namespace written {
inline constexpr std::string_view NONE = "not_written";
inline constexpr std::string_view CUT = "cut";
inline constexpr std::string_view WHOLE = "whole";
}  // namespace written

// The outcome of an exec, send, reset or secret request. It has no JSON object of its own: the
// txn reply writes these fields beside its tag, absent optionals left out.
struct TxnResult {
  std::string port;
  TxnStatus status = TxnStatus::Done;
  std::optional<uint64_t> ticket;
  std::optional<std::string> reason;
  std::optional<std::string> output;
  std::optional<int32_t> exit_code;
  std::optional<std::string> prompt;
  Context context = Context::Unknown;
  std::optional<uint64_t> cursor_start;
  std::optional<uint64_t> cursor_end;
  std::optional<Omitted> omitted;
  uint64_t elapsed_ms = 0;
  // Added later: what became of the write's bytes, for a transaction that began writing one:
  // "not_written" (none reached the board), "cut" (part of it did, and the line was left
  // unfinished) or "whole". `reached` and `length` count the bytes the board took and the
  // bytes of the whole write (payload and line ending); a secret's are never told.
  std::optional<std::string> written;
  std::optional<uint64_t> reached;
  std::optional<uint64_t> length;

  // A result with every optional absent and elapsed_ms 0.
  static TxnResult make(std::string_view port, TxnStatus status, Context context);
  // The same result with `reason` set (meant to be chained after make).
  TxnResult with_reason(std::string_view text) &&;
  TxnResult with_reason(std::string_view text) const&;

  // Writes the fields only (no braces); the txn reply puts them beside its tag.
  void write_fields(json::Writer& w) const;

  ZARV_RECORD_MEMBERS(TxnResult)
};

// An approval request waiting for a person.
struct Ticket {
  uint64_t id = 0;
  std::string port;
  std::string principal;  // the agent's name
  std::string kind;       // what kind of action is asked for
  std::string payload;    // the action itself
  std::string context;    // the console's context, as text
  uint64_t created = 0;   // whole seconds since the UNIX epoch
  uint64_t expires = 0;
  // What zarv adds to the payload when it runs it (the exit-status marker of an exec), if
  // anything; added later.
  std::optional<std::string> added;

  ZARV_RECORD_MEMBERS(Ticket)
};

// Decodes the escaped text of raw input: \\ \e \n \r \t and \xHH; other bytes pass unchanged.
// Errors: "trailing backslash", "\x needs two hex digits", "bad \x{..}", "unknown escape \{c}".
std::expected<std::string, std::string> unescape(std::string_view text);

}  // namespace zarv_proto::control
