#pragma once
// What an agent learns before it calls anything: the server's identity and instructions, and
// the tools with their descriptions and input schemas, all from one table.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mcp/params.h"
#include "proto/json.h"

namespace zarv_mcp {

inline constexpr std::string_view SERVER_NAME = "zarv";
inline constexpr std::string_view SERVER_VERSION = "1.1.2";
extern const std::string_view INSTRUCTIONS;

enum class ToolId : uint8_t {
  Ports,
  Tail,
  Read,
  Search,
  Wait,
  Timeline,
  Exec,
  Send,
  Reset,
  RequestFloor,
  ReleaseFloor,
  RequestSecret,
  Skill,
  ProposeSkill,
  TxnStatus,
};

struct ToolDef {
  ToolId id;
  std::string_view name;
  std::string_view description;
  const RecordInfo* record;  // nullptr: `ports`, which takes nothing
  bool progress;             // sends progress notifications while it runs
};

// The tools in the order they are registered.
std::span<const ToolDef> tools();
// By name, byte for byte.
const ToolDef* find_tool(std::string_view name);

// A record's published input schema (made once).
const zarv_proto::json::Value& input_schema(const RecordInfo* record);
// The tools/list result: every tool sorted by name, one page.
const zarv_proto::json::Value& tool_list();
// The initialize result's members beside the protocol revision.
zarv_proto::json::Value server_info();

}  // namespace zarv_mcp
