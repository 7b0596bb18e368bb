#pragma once
// `zarv agents connect|disconnect AGENT`: giving an agent Zarv's MCP server (and, where it
// takes skills, the zarv-console skill) by editing its own configuration, or taking it away.
// Files that do not change are not rewritten; rewrites keep the old contents as a backup.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zarv/ai_tools/edit_json.h"
#include "zarv/ai_tools/json.h"
#include "zarv/ai_tools/status.h"
#include "zarv/ai_tools/table.h"

namespace zarv::ai_tools {

// The version written into the Claude Code plugin's manifest.
inline constexpr std::string_view PLUGIN_VERSION = "1.1.2";
inline constexpr std::string_view PLUGIN_DESCRIPTION =
    "The serial consoles of your boards and routers, through Zarv: read them, run commands under your rules, "
    "and ask before anything risky.";

// The result of one change, as printed.
struct Outcome {
  bool ok = false;
  std::string message;
  std::optional<std::string> snippet;  // what to paste or remove by hand
  Status status;                       // the agent's status after the change
};

// The JSON object: "ok", "message", "snippet" (when there is one), "status".
std::string outcome_json(const Outcome& o);

// Connects (or disconnects) the agent named `name` and prints the outcome on standard output,
// as text or JSON. True when the change failed; an error only for a name not in the table or
// output that cannot be written, and then nothing is printed.
zarv_base::Result<bool> run_change(std::string_view name, bool connect, bool json);

// The success message, or why the change failed.
Changed<std::string> connect(const Agent& agent);
Changed<std::string> disconnect(const Agent& agent);

// Zarv's entry for a JSON agent: the shape's members in order, running `command`.
Json json_entry(const Agent& agent, const std::string& command);

// Creates `folder` and writes the console skill into it as SKILL.md (every time).
zarv_base::Status write_skill(const std::filesystem::path& folder);

// Publishes the devices' skills into the agents' skill folders that hold the console skill;
// a failure is only reported on standard error.
void sync_device_skills();

// Removes the user-scope entry through which older versions connected Claude Code, by running
// `claude mcp remove`; answers a note for the user, or none when there was no such entry.
zarv_base::Result<std::optional<std::string>> remove_claude_legacy();

// Whether `folder` is Zarv's Claude Code plugin: its manifest names "zarv" by "Zarv".
bool ours(const std::filesystem::path& folder);

}  // namespace zarv::ai_tools
