/*
 * Keeps the fixed table of agents and the lookup from a typed name to its row. The lookup first
 * turns an alias into an id, then scans the rows in table order, so a new row can be found by its
 * id with no change to the function.
 */
#include "zarv/ai_tools/table.h"

#include "base/fmt.h"

namespace zarv::ai_tools {

// Values are positional, in the order of Agent's fields. The size must follow the rows: one row
// too few still compiles and leaves a last row with an empty id, which an empty name would then
// match.
const std::array<Agent, 9> AGENTS = {{
    {Kind::ClaudePlugin, Shape::Plain, std::nullopt, "claude-code", "Claude Code", "claude",
     "New Claude Code sessions have it (in a running one: /reload-plugins).", std::nullopt, "claude"},
    {Kind::CodexToml, Shape::Plain, std::nullopt, "codex", "Codex", "codex", "New Codex sessions have it.",
     std::nullopt, "codex"},
    {Kind::JsonFile, Shape::Plain, "mcpServers", "claude-desktop", "Claude Desktop", "claude-desktop",
     "Quit and reopen Claude Desktop to load it.", "Claude.app", std::nullopt},
    {Kind::JsonFile, Shape::Plain, "mcpServers", "cursor", "Cursor", "cursor",
     "Cursor shows it under Settings \u2192 MCP; restart Cursor if it doesn't.", "Cursor.app", "cursor"},
    {Kind::JsonFile, Shape::VsCode, "servers", "vscode", "VS Code", "vscode",
     "Reload the VS Code window; Copilot's agent mode lists it under tools.", "Visual Studio Code.app", "code"},
    {Kind::JsonFile, Shape::Plain, "mcpServers", "windsurf", "Windsurf", "windsurf", "Restart Windsurf to load it.",
     "Windsurf.app", "windsurf"},
    {Kind::JsonFile, Shape::Plain, "mcpServers", "gemini", "Gemini CLI", "gemini", "New Gemini CLI sessions have it.",
     std::nullopt, "gemini"},
    {Kind::JsonFile, Shape::OpenCode, "mcp", "opencode", "opencode", "opencode", "New opencode sessions have it.",
     std::nullopt, "opencode"},
    {Kind::JsonFile, Shape::Zed, "context_servers", "zed", "Zed", "zed",
     "Zed picks it up; its Agent panel lists the tools.", "Zed.app", "zed"},
}};

// The pointer leads into AGENTS itself, so it stays valid and the caller must not free it.
zarv_base::Result<const Agent*> find(std::string_view name) {
  std::string_view id = name;
  if (name == "claude") id = "claude-code";
  else if (name == "desktop") id = "claude-desktop";
  else if (name == "code" || name == "vs-code") id = "vscode";
  // Collected during the scan, so it lists every id only once no row has matched.
  std::string known;
  for (const Agent& a : AGENTS) {
    if (a.id == id) return &a;
    if (!known.empty()) known += ", ";
    known += a.id;
  }
  // Quotes the name as typed, not the id.
  return zarv_base::fail(zarv_base::ErrorKind::InvalidInput, fmt::format("no agent `{}`; known: {}", name, known));
}

}  // namespace zarv::ai_tools
