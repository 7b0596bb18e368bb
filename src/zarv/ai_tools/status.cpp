/*
 * Finds out, without changing anything, whether each agent is installed and whether its Zarv entry
 * starts this program. status reads the command from the agent's configuration with the reader
 * that fits its format, and runs_me compares that command with the running program. The state
 * follows from the command, the note and the skill, tested in that order. A configuration that
 * can't be read or parsed counts as one without an entry, so no error reaches the caller.
 */
#include "zarv/ai_tools/status.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "toml_edit/document.h"

#include "zarv/ai_tools/jsonc.h"
#include "zarv/ai_tools/places.h"

namespace zarv::ai_tools {

namespace {

// status tests for the opening words "turned off" to tell this note from the others, so the two
// must change together.
constexpr std::string_view TURNED_OFF = "turned off in Claude Code (/plugin to turn it on)";

// The string at a path of members, or none.
std::optional<std::string> string_at(const Json& doc, std::initializer_list<std::string_view> keys) {
  const Json* at = &doc;
  for (std::string_view k : keys) {
    // get answers null for a value that is not an object, so a file of an unexpected shape ends
    // the walk here.
    at = at->get(k);
    if (!at) return std::nullopt;
  }
  if (const std::string* s = at->as_string()) return *s;
  return std::nullopt;
}

std::optional<std::string> json_command(const fs::path& file, std::string_view key) {
  auto doc = read_json(file);
  if (!doc) return std::nullopt;
  return string_at(*doc, {key, ENTRY, "command"});
}

// Here the command is an array of the program and its arguments, and only the first element is
// returned. An empty array, or a first element that is not a string, counts as no command.
std::optional<std::string> opencode_command(const fs::path& file, std::string_view key) {
  auto doc = read_json(file);
  if (!doc) return std::nullopt;
  const Json* section = doc->get(key);
  const Json* entry = section ? section->get(ENTRY) : nullptr;
  const Json* command = entry ? entry->get("command") : nullptr;
  const JsonArray* words = command ? command->as_array() : nullptr;
  if (!words || words->empty()) return std::nullopt;
  if (const std::string* s = words->front().as_string()) return *s;
  return std::nullopt;
}

std::optional<std::string> codex_command(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  auto doc = zarv_daemon::toml_edit::Document::parse(*text);
  if (!doc) return std::nullopt;
  const std::string entry(ENTRY);
  // Both levels must be tables before the command is looked up below them.
  if (!doc->is_table_like({"mcp_servers"}) || !doc->is_table_like({"mcp_servers", entry})) return std::nullopt;
  const auto* command = doc->value({"mcp_servers", entry, "command"});
  if (!command || command->kind != zarv_daemon::toml_edit::Value::Kind::String) return std::nullopt;
  return command->text;
}

std::optional<std::string> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether an entry's command is this very program: by real path, a bare name through the
// search path.
bool runs_me(const std::string& command) {
  // Links are resolved on both sides, so a command /usr/local/bin/x that links to /opt/x matches a
  // program running as /opt/x. A command that can't be resolved answers false, and status then
  // calls the entry outdated.
  auto mine = me();
  if (!mine) return false;
  std::optional<std::string> resolved;
  if (command.starts_with('/')) {
    resolved = real_path(command);
  } else if (command.find('/') == std::string::npos) {
    // A name without a slash is resolved through which, whose list also holds folders outside
    // $PATH.
    if (auto found = which(command)) resolved = real_path(*found);
  } else {
    resolved = real_path(command);
  }
  return resolved && fs::path(*resolved) == *mine;
}

}  // namespace

Status status(const Agent& agent) {
  Status s;
  s.id = agent.id;
  s.name = agent.name;
  s.principal = agent.principal;
  const fs::path config = config_path(agent.id);
  s.config = display(config);

  // No application bundles here: a program on the search path or the configuration file.
  if (agent.cli && which(*agent.cli)) s.installed = true;
  // For Claude Code `config` is the plugin folder, which is never a regular file, so its user file
  // is tested instead.
  if (!s.installed) s.installed = regular_file(agent.kind == Kind::ClaudePlugin ? claude_json() : config);

  switch (agent.kind) {
    case Kind::ClaudePlugin: {
      s.command = json_command(config / ".mcp.json", "mcpServers");
      if (s.command) {
        auto settings = read_json(claude_dir() / "settings.json");
        const Json* enabled = settings ? settings->get("enabledPlugins") : nullptr;
        const Json* ours = enabled ? enabled->get(std::string(ENTRY) + "@skills-dir") : nullptr;
        // Only an explicit false counts as turned off; a missing member or any other value leaves
        // the note unset.
        if (ours && *ours == Json(false)) s.note = std::string(TURNED_OFF);
      } else {
        // Without a plugin, a server entry in the user file still counts, but the note set here
        // makes the state "outdated" at best.
        s.command = json_command(claude_json(), "mcpServers");
        if (s.command) s.note = "an MCP server without the zarv-console skill";
      }
      s.skill = present(config / "skills" / "zarv-console" / "SKILL.md");
      break;
    }
    case Kind::CodexToml:
      s.command = codex_command(config);
      s.skill = present(codex_home() / "skills" / "zarv-console" / "SKILL.md");
      break;
    case Kind::JsonFile:
      // The key is dereferenced unchecked, so each JsonFile agent in the table must have one.
      s.command = agent.shape == Shape::OpenCode ? opencode_command(config, *agent.key)
                                                 : json_command(config, *agent.key);
      break;
  }

  if (!s.command) {
    s.state = "off";
    return s;
  }
  if (!runs_me(*s.command)) {
    // This replaces any note set above: an entry that starts another program is reported as that
    // first, even if the plugin is turned off.
    s.note = "runs " + *s.command;
    s.state = "outdated";
  } else if (s.note) {
    // A plugin the user turned off is still connected; list_line shows it as disabled because it
    // has a note.
    s.state = s.note->starts_with("turned off") ? "connected" : "outdated";
  } else if (s.skill || agent.kind == Kind::JsonFile) {
    // No skill is looked for with JsonFile agents, so `skill` stays false there and must not count
    // against them.
    s.state = "connected";
  } else {
    s.note = "missing the zarv-console skill";
    s.state = "outdated";
  }
  return s;
}

// Writes one complete object at the writer's current position; listing calls it once per status
// between begin_array and end_array.
void write_status(zarv_proto::json::Writer& w, const Status& s) {
  w.begin_object();
  w.member("id", s.id);
  w.member("name", s.name);
  w.member("principal", s.principal);
  w.member("installed", s.installed);
  w.member("state", s.state);
  w.member_if("command", s.command);
  w.member("config", s.config);
  w.member("skill", s.skill);
  w.member_if("note", s.note);
  w.end_object();
}

}  // namespace zarv::ai_tools
