#pragma once
// The AI coding agents Zarv can be given to, and how each one is wired: a plugin folder for
// Claude Code, a table in Codex's TOML file, an entry in a JSON file for the others.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace zarv::ai_tools {

enum class Kind : uint8_t {
  ClaudePlugin = 0,  // a plugin folder in Claude Code's directory
  CodexToml = 1,     // a table in Codex's config.toml, edited in place
  JsonFile = 2,      // an entry in a JSON configuration file
};

// The form of the entry written into a JSON file.
enum class Shape : uint8_t {
  Plain = 0,     // {"command", "args"}
  VsCode = 1,    // {"type": "stdio", "command", "args"}
  OpenCode = 2,  // {"type": "local", "command": [...], "enabled": true}
  Zed = 3,       // {"source": "custom", "command", "args"}
};

struct Agent {
  Kind kind;
  Shape shape;
  std::optional<std::string_view> key;  // the top-level member holding a JSON file's servers
  std::string_view id;                  // the name on the command line and in JSON
  std::string_view name;                // the display name
  std::string_view principal;           // the name after `--as`
  std::string_view hint;                // how the agent picks a change up
  std::optional<std::string_view> app;  // its application bundle elsewhere; not looked for here
  std::optional<std::string_view> cli;  // its own command-line program
};

// The server's name in every agent's configuration, and the Claude Code plugin's name.
inline constexpr std::string_view ENTRY = "zarv";

extern const std::array<Agent, 9> AGENTS;

// The row for a name typed by the user: an id, or "claude", "desktop", "code", "vs-code".
// Exact comparison. "no agent `{}`; known: {}" otherwise.
zarv_base::Result<const Agent*> find(std::string_view name);

}  // namespace zarv::ai_tools
