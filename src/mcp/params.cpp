/*
 * Reads the JSON arguments of a tool call into typed structs. A `Table<T>` lists bindings, each
 * joining a field's description to a pointer to its struct member; `read_params` looks up every
 * JSON key among them and hands the value to `assign`, where the type of the member pointer picks
 * the conversion. `record_info` keeps only the descriptive half of the same bindings. Both
 * templates have their bodies here, so other files can use them only through the explicit
 * instantiations near the end. `collapse_repeated_keys` uses none of the tables: it rewrites a
 * JSON value in place.
 */
#include "mcp/params.h"

#include <unordered_map>

namespace zarv_mcp {

namespace json = zarv_proto::json;

namespace {

// The member types a record may have. A new type needs an alternative here and a branch in
// `assign`, whose last `else` takes whatever optional is left for a list of strings.
template <class T>
using Member = std::variant<std::string T::*, std::optional<std::string> T::*, std::optional<uint32_t> T::*,
                            uint64_t T::*, std::optional<bool> T::*, std::optional<std::vector<std::string>> T::*>;

// `assign` converts by the type of `member`; `info.kind` only words the errors and describes the
// field. The helpers below set both together so that they agree.
template <class T>
struct Binding {
  FieldInfo info;
  Member<T> member;
};

// Name and description are kept as views, and the bindings end up in static storage, so pass
// string literals or other text that lives as long as the program.
template <class T>
Binding<T> text(std::string_view name, std::string T::*m, std::string_view description = {}) {
  return {{name, FieldKind::Text, true, description}, m};
}
// Same kind as `text`, so a wrong type gets the same error; what differs is that the key may be
// missing or null.
template <class T>
Binding<T> opt_text(std::string_view name, std::optional<std::string> T::*m, std::string_view description = {}) {
  return {{name, FieldKind::Text, false, description}, m};
}
template <class T>
Binding<T> opt_u32(std::string_view name, std::optional<uint32_t> T::*m, std::string_view description = {}) {
  return {{name, FieldKind::U32, false, description}, m};
}
// A required number. `Member` has no optional 64-bit alternative, so a field of this kind can't be
// left out.
template <class T>
Binding<T> u64(std::string_view name, uint64_t T::*m, std::string_view description = {}) {
  return {{name, FieldKind::U64, true, description}, m};
}
template <class T>
Binding<T> opt_flag(std::string_view name, std::optional<bool> T::*m, std::string_view description = {}) {
  return {{name, FieldKind::Flag, false, description}, m};
}
// An empty array is not the same as no key: the first gives an engaged optional with an empty
// vector, the second leaves it unset.
template <class T>
Binding<T> opt_list(std::string_view name, std::optional<std::vector<std::string>> T::*m,
                    std::string_view description = {}) {
  return {{name, FieldKind::TextList, false, description}, m};
}

// Declared without a body, so using a struct that has no specialization fails to compile.
template <class T>
struct Table;

// `name` turns up in the error for arguments that are not an object, as "struct ExecParams". The
// order of the fields matters too: with both `port` and `command` missing, `port` is the one
// reported.
template <>
struct Table<ExecParams> {
  static constexpr std::string_view name = "ExecParams";
  static std::vector<Binding<ExecParams>> fields() {
    using P = ExecParams;
    return {
        text("port", &P::port),
        text("command", &P::command, "One command line, exactly as you'd type it at the prompt (no newlines)."),
        opt_u32("timeout_s", &P::timeout_s, "Seconds to wait for the prompt to come back (default 30, max 90)."),
        opt_flag("exit_code", &P::exit_code,
                 "Also report the exit status (Linux shells only; appends a marker the console shows)."),
        opt_u32("max_bytes", &P::max_bytes),
    };
  }
};
template <>
struct Table<PortParams> {
  static constexpr std::string_view name = "PortParams";
  static std::vector<Binding<PortParams>> fields() { return {text("port", &PortParams::port)}; }
};
template <>
struct Table<ReadParams> {
  static constexpr std::string_view name = "ReadParams";
  static std::vector<Binding<ReadParams>> fields() {
    using P = ReadParams;
    return {
        text("port", &P::port),
        text("since", &P::since,
             "Where to start: a cursor from a previous reply (`c:12345`), a time back from now\n(`30s`, `10m`, "
             "`2h`), `start` for the oldest retained output, or `50l` for the last 50 lines."),
        opt_u32("max_bytes", &P::max_bytes,
                "Output budget in bytes (default 16384); continue from the reply's `next` cursor."),
        opt_flag("timestamps", &P::timestamps),
    };
  }
};
// Only `port` is required, so the reader accepts none, one or several of `line`, `raw` and `ctrl`.
template <>
struct Table<SendParams> {
  static constexpr std::string_view name = "SendParams";
  static std::vector<Binding<SendParams>> fields() {
    using P = SendParams;
    return {
        text("port", &P::port),
        opt_text("line", &P::line, "A line to type, followed by Enter."),
        opt_text("raw", &P::raw, "Raw text with escapes (`\\r`, `\\n`, `\\t`, `\\e`, `\\xNN`), no Enter added."),
        opt_text("ctrl", &P::ctrl, "A control key: `c` for Ctrl-C, `d` for Ctrl-D…"),
    };
  }
};
template <>
struct Table<TailParams> {
  static constexpr std::string_view name = "TailParams";
  static std::vector<Binding<TailParams>> fields() {
    using P = TailParams;
    return {
        text("port", &P::port, "Port name, from `ports`."),
        opt_u32("lines", &P::lines, "How many lines (default 50)."),
        opt_flag("timestamps", &P::timestamps, "Prefix lines with their receive time."),
        opt_u32("max_bytes", &P::max_bytes,
                "Output budget in bytes (default 16384); older lines beyond it are omitted."),
    };
  }
};
// Limits such as "max 90" are text for the client. The reader checks the type and the 32-bit
// range, so a `timeout_s` of 500 is read as 500.
template <>
struct Table<WaitParams> {
  static constexpr std::string_view name = "WaitParams";
  static std::vector<Binding<WaitParams>> fields() {
    using P = WaitParams;
    return {
        text("port", &P::port),
        text("pattern", &P::pattern,
             "Regular expression matched against each new line and the current unfinished line, so\nprompts work: "
             "`login: $`, `# $`, `=> $`."),
        opt_text("since", &P::since,
                 "Where to start looking (default `now`; pass a cursor to not miss output since a read)."),
        opt_u32("timeout_s", &P::timeout_s, "Seconds to wait (default 30, max 90)."),
        opt_u32("max_bytes", &P::max_bytes),
    };
  }
};
template <>
struct Table<FloorParams> {
  static constexpr std::string_view name = "FloorParams";
  static std::vector<Binding<FloorParams>> fields() {
    using P = FloorParams;
    return {
        text("port", &P::port),
        text("reason", &P::reason, "Why you need to drive the console (shown to the human)."),
        opt_u32("seconds", &P::seconds, "For how long (default 600, max 3600)."),
    };
  }
};
template <>
struct Table<ResetParams> {
  static constexpr std::string_view name = "ResetParams";
  static std::vector<Binding<ResetParams>> fields() {
    using P = ResetParams;
    return {
        text("port", &P::port),
        opt_flag("bootloader", &P::bootloader, "Run the bootloader sequence instead of a plain reset."),
    };
  }
};
template <>
struct Table<SearchParams> {
  static constexpr std::string_view name = "SearchParams";
  static std::vector<Binding<SearchParams>> fields() {
    using P = SearchParams;
    return {
        text("port", &P::port),
        text("pattern", &P::pattern, "Regular expression (RE2 syntax), matched against each line."),
        opt_text("since", &P::since, "How far back (default `1h`; `start` for everything retained)."),
        opt_u32("limit", &P::limit, "Most matches to return, newest kept (default 20)."),
        opt_u32("context", &P::context, "Lines of context before and after each match (default 0)."),
    };
  }
};
template <>
struct Table<SecretParams> {
  static constexpr std::string_view name = "SecretParams";
  static std::vector<Binding<SecretParams>> fields() {
    using P = SecretParams;
    return {
        text("port", &P::port),
        text("reason", &P::reason, "What is needed and why (e.g. \"root password to log in\")."),
    };
  }
};
template <>
struct Table<StatusParams> {
  static constexpr std::string_view name = "StatusParams";
  static std::vector<Binding<StatusParams>> fields() {
    using P = StatusParams;
    return {
        u64("ticket", &P::ticket, "The ticket from a `pending` result."),
        opt_u32("wait_s", &P::wait_s, "Seconds to wait for the outcome (default 30, max 60)."),
    };
  }
};
template <>
struct Table<ProposeParams> {
  static constexpr std::string_view name = "ProposeParams";
  static std::vector<Binding<ProposeParams>> fields() {
    using P = ProposeParams;
    return {
        text("port", &P::port),
        text("notes", &P::notes,
             "The whole Notes section you suggest, in Markdown (it replaces the current notes): how\nto log in, "
             "flash and recover the device, its quirks, what not to do. Don't repeat\n\"What Zarv saw\"."),
        opt_text("description", &P::description,
                 "When agents should read the skill, in one or two sentences (leave out to keep it)."),
    };
  }
};
// No field is required here, so a call without arguments yields a record with every optional
// unset.
template <>
struct Table<TimelineParams> {
  static constexpr std::string_view name = "TimelineParams";
  static std::vector<Binding<TimelineParams>> fields() {
    using P = TimelineParams;
    return {
        opt_list("ports", &P::ports, "Ports to merge (default: all)."),
        opt_text("since", &P::since, "How far back (default `10m`)."),
        opt_text("grep", &P::grep, "Only lines matching this regular expression."),
        opt_u32("max_bytes", &P::max_bytes),
    };
  }
};

std::string expected_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::U32: return "u32";
    case FieldKind::U64: return "u64";
    case FieldKind::Flag: return "a boolean";
    case FieldKind::TextList: return "a sequence";
  }
  // Reached only by a value outside the enumerators. Leaving out a `default` lets the compiler
  // warn when a new kind has no case above.
  return {};
}

std::string type_error(const json::Value& v, FieldKind kind) {
  return json::invalid_type(v, expected_text(kind)).text();
}

// An unsigned integer of at most `max`, with the reader's refusals.
std::expected<uint64_t, std::string> read_unsigned(const json::Value& v, uint64_t max, FieldKind kind) {
  if (const uint64_t* n = v.as_u64()) {
    // The right type but too large: 4294967296 for a u32 is an invalid value, not an invalid type.
    // With `UINT64_MAX` as the limit this never triggers.
    if (*n > max) return std::unexpected(json::invalid_value(v, expected_text(kind)).text());
    return *n;
  }
  // A negative integer such as -5 is also refused as an invalid value. What is no integer at all,
  // such as 30.0 or a string, falls through to the type error.
  if (v.as_i64()) return std::unexpected(json::invalid_value(v, expected_text(kind)).text());
  return std::unexpected(type_error(v, kind));
}

// Converts one JSON value into the member that `b` points at. On an error the member keeps what it
// held, since each check comes before the write.
template <class T>
std::expected<void, std::string> assign(T& record, const Binding<T>& b, const json::Value& v) {
  return std::visit(
      [&](auto member) -> std::expected<void, std::string> {
        using M = std::remove_reference_t<decltype(record.*member)>;
        M& field = record.*member;
        // The lambda is instantiated once for each alternative of `Member`, and `if constexpr`
        // drops the branches that would not compile for the others. A required field has no null
        // case: null fails the type check here.
        if constexpr (std::is_same_v<M, std::string>) {
          if (!v.is_string()) return std::unexpected(type_error(v, b.info.kind));
          field = *v.as_string();
        } else if constexpr (std::is_same_v<M, uint64_t>) {
          auto n = read_unsigned(v, UINT64_MAX, FieldKind::U64);
          if (!n) return std::unexpected(n.error());
          field = *n;
        } else {
          // Optional fields: null is the same as leaving the key out.
          if (v.is_null()) {
            // Clears rather than skips, so that if the key came earlier in the same object, a
            // later null wins over its value.
            field.reset();
            return {};
          }
          using V = typename M::value_type;
          if constexpr (std::is_same_v<V, std::string>) {
            if (!v.is_string()) return std::unexpected(type_error(v, b.info.kind));
            field = *v.as_string();
          } else if constexpr (std::is_same_v<V, uint32_t>) {
            auto n = read_unsigned(v, UINT32_MAX, FieldKind::U32);
            if (!n) return std::unexpected(n.error());
            // The cast loses nothing: `read_unsigned` has already refused anything above
            // `UINT32_MAX`.
            field = static_cast<uint32_t>(*n);
          } else if constexpr (std::is_same_v<V, bool>) {
            if (!v.as_bool()) return std::unexpected(type_error(v, b.info.kind));
            field = *v.as_bool();
          } else {
            const json::Array* items = v.as_array();
            if (!items) return std::unexpected(type_error(v, b.info.kind));
            // Collected aside and moved in at the end, so a bad item halfway through leaves no
            // partial list in the record.
            std::vector<std::string> out;
            out.reserve(items->size());
            for (const json::Value& item : *items) {
              // The error is about the item, not the list: for ["a", 5] it names the 5 and expects
              // "a string", not "a sequence".
              if (!item.is_string()) return std::unexpected(type_error(item, FieldKind::Text));
              out.push_back(*item.as_string());
            }
            field = std::move(out);
          }
        }
        return {};
      },
      b.member);
}

}  // namespace

template <class T>
const RecordInfo& record_info() {
  // Built on the first call for each T and kept until the program ends, so callers may hold on to
  // the reference. Initialization of a local static is thread-safe.
  static const RecordInfo info = [] {
    RecordInfo r{Table<T>::name, {}};
    for (const Binding<T>& b : Table<T>::fields()) r.fields.push_back(b.info);
    return r;
  }();
  return info;
}

template <class T>
std::expected<T, std::string> read_params(const std::optional<json::Value>& arguments) {
  static const std::vector<Binding<T>> fields = Table<T>::fields();
  T record{};
  // Tracks which bindings were filled, by index into `fields`. The record alone can't tell: a
  // `ticket` of 0 or an empty `port` may have been given.
  std::vector<bool> given(fields.size(), false);
  static const json::Object no_members;
  // Absent and null arguments go through the same steps as an empty object, so they too end in the
  // missing-field check below.
  const json::Object* members = &no_members;
  if (arguments && !arguments->is_null()) {
    members = arguments->as_object();
    if (!members)
      return std::unexpected(json::invalid_type(*arguments, "struct " + std::string(Table<T>::name)).text());
  }
  for (const auto& [key, value] : *members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no binding is passed over without an error.
      if (fields[i].info.name != key) continue;
      if (auto ok = assign(record, fields[i], value); !ok) return std::unexpected(ok.error());
      given[i] = true;
      break;
    }
  }
  // Runs after all keys are read, so a bad value is reported before a missing field: {"port": 5}
  // for `ExecParams` fails on the type of `port`, not on the absent `command`.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].info.required && !given[i]) return std::unexpected(json::missing_field(fields[i].info.name).text());
  return record;
}

// Emits both templates for one record. A record without its line below compiles here, but other
// files that use it fail to link.
#define ZARV_MCP_RECORD(T)                                  \
  template const RecordInfo& record_info<T>();              \
  template std::expected<T, std::string> read_params<T>(const std::optional<json::Value>&);
ZARV_MCP_RECORD(ExecParams)
ZARV_MCP_RECORD(PortParams)
ZARV_MCP_RECORD(ReadParams)
ZARV_MCP_RECORD(SendParams)
ZARV_MCP_RECORD(TailParams)
ZARV_MCP_RECORD(WaitParams)
ZARV_MCP_RECORD(FloorParams)
ZARV_MCP_RECORD(ResetParams)
ZARV_MCP_RECORD(SearchParams)
ZARV_MCP_RECORD(SecretParams)
ZARV_MCP_RECORD(StatusParams)
ZARV_MCP_RECORD(ProposeParams)
ZARV_MCP_RECORD(TimelineParams)
#undef ZARV_MCP_RECORD

void collapse_repeated_keys(json::Value& v) {
  if (json::Array* items = v.as_array()) {
    for (json::Value& item : *items) collapse_repeated_keys(item);
    return;
  }
  json::Object* members = v.as_object();
  if (!members) return;
  json::Object out;
  out.reserve(members->size());
  // Maps each key to its index in `out`, which stays valid while `out` grows and spares a search
  // through the earlier members.
  std::unordered_map<std::string, size_t> at;
  for (auto& [key, value] : *members) {
    collapse_repeated_keys(value);
    // `out.size()` is the index a new key is about to get. In {"a":1,"b":2,"a":3}, `a` gets 0 and
    // `b` gets 1; the second `a` finds 0 and overwrites its value, giving {"a":3,"b":2}. Values
    // are replaced whole, never merged. The map copies the key, so it can still be moved into
    // `out` afterwards.
    auto [it, fresh] = at.try_emplace(key, out.size());
    if (fresh)
      out.emplace_back(std::move(key), std::move(value));
    else
      out[it->second].second = std::move(value);
  }
  *members = std::move(out);
}

}  // namespace zarv_mcp
