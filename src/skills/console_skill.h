#pragma once
// The built-in console skill: how an agent works a serial console through Zarv's MCP tools.
// The daemon publishes it as zarv-console/SKILL.md into each agent skill folder it serves, and
// `zarv agents connect` installs the same text; both take it from here, so they never differ.
#include <string_view>

namespace zarv_daemon::skills {

// The whole SKILL.md, front matter included (it names the skill "zarv-console").
extern const std::string_view CONSOLE_SKILL;

// The folder name the console skill is written under in an agent's skill folder.
inline constexpr std::string_view CONSOLE_SKILL_NAME = "zarv-console";

}  // namespace zarv_daemon::skills
