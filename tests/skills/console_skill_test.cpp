// The console skill is what an agent reads before it touches a console: it must be a
// well-formed SKILL.md naming zarv-console, and it must speak of the tools the MCP server has.
#include "skills/console_skill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "mcp/catalogue.h"

namespace {

using zarv_daemon::skills::CONSOLE_SKILL;

TEST(ConsoleSkill, IsASkillFileNamingZarvConsole) {
  EXPECT_EQ(CONSOLE_SKILL.size(), 3435u);
  EXPECT_TRUE(zarv_base::is_valid_utf8(CONSOLE_SKILL));
  ASSERT_TRUE(CONSOLE_SKILL.starts_with("---\nname: zarv-console\ndescription: "));
  // The front matter closes before the body, and the description is one line.
  size_t close = CONSOLE_SKILL.find("\n---\n", 4);
  ASSERT_NE(close, std::string_view::npos);
  std::string_view front = CONSOLE_SKILL.substr(4, close - 4);
  EXPECT_EQ(std::count(front.begin(), front.end(), '\n'), 1) << front;
  EXPECT_TRUE(CONSOLE_SKILL.ends_with("\n"));
  EXPECT_EQ(CONSOLE_SKILL.find('\r'), std::string_view::npos);
  EXPECT_EQ(zarv_daemon::skills::CONSOLE_SKILL_NAME, "zarv-console");
}

TEST(ConsoleSkill, NamesEveryToolOfTheServer) {
  for (const zarv_mcp::ToolDef& tool : zarv_mcp::tools()) {
    std::string quoted = "`" + std::string(tool.name) + "`";
    EXPECT_NE(CONSOLE_SKILL.find(quoted), std::string_view::npos) << "the skill never mentions " << quoted;
  }
}

}  // namespace
