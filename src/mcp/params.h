#pragma once
// The argument records of the tools and their one reader. Each record is declared once, as a
// table of fields bound to its struct's members; the reader and the published input schema
// both come from that table, so they cannot drift apart.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/json.h"

namespace zarv_mcp {

struct ExecParams {
  std::string port;
  std::string command;
  std::optional<uint32_t> timeout_s;
  std::optional<bool> exit_code;
  std::optional<uint32_t> max_bytes;
};
struct PortParams {
  std::string port;
};
struct ReadParams {
  std::string port;
  std::string since;
  std::optional<uint32_t> max_bytes;
  std::optional<bool> timestamps;
};
struct SendParams {
  std::string port;
  std::optional<std::string> line;
  std::optional<std::string> raw;
  std::optional<std::string> ctrl;
};
struct TailParams {
  std::string port;
  std::optional<uint32_t> lines;
  std::optional<bool> timestamps;
  std::optional<uint32_t> max_bytes;
};
struct WaitParams {
  std::string port;
  std::string pattern;
  std::optional<std::string> since;
  std::optional<uint32_t> timeout_s;
  std::optional<uint32_t> max_bytes;
};
struct FloorParams {
  std::string port;
  std::string reason;
  std::optional<uint32_t> seconds;
};
struct ResetParams {
  std::string port;
  std::optional<bool> bootloader;
};
struct SearchParams {
  std::string port;
  std::string pattern;
  std::optional<std::string> since;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> context;
};
struct SecretParams {
  std::string port;
  std::string reason;
};
struct StatusParams {
  uint64_t ticket = 0;
  std::optional<uint32_t> wait_s;
};
struct ProposeParams {
  std::string port;
  std::string notes;
  std::optional<std::string> description;
};
struct TimelineParams {
  std::optional<std::vector<std::string>> ports;
  std::optional<std::string> since;
  std::optional<std::string> grep;
  std::optional<uint32_t> max_bytes;
};

// What a field holds, as the schema and the error texts name it.
enum class FieldKind { Text, U32, U64, Flag, TextList };

// One field of a record, without its binding: what the schema is made from.
struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  bool required;
  std::string_view description;  // empty: none
};

// A record's name and fields in declared order.
struct RecordInfo {
  std::string_view name;
  std::vector<FieldInfo> fields;
};

template <class T>
const RecordInfo& record_info();

// Reads the call's arguments (absent or null: none) into a record. The error is the cause
// text: "missing field `port`", "invalid type: floating point `30.0`, expected u32", ...
template <class T>
std::expected<T, std::string> read_params(const std::optional<zarv_proto::json::Value>& arguments);

// The text a tool call answers when reading fails.
inline std::string deserialize_failure(std::string_view cause) {
  return "failed to deserialize parameters: " + std::string(cause);
}

// A key written twice in an object stands once, at its first place, with its last value;
// applied at every depth.
void collapse_repeated_keys(zarv_proto::json::Value& v);

}  // namespace zarv_mcp
