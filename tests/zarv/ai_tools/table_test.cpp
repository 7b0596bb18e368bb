/*
 * Pins the table of known agents and the lookup by name. The first test compares the table row by
 * row with a full copy, so adding, moving or changing an agent means changing that copy too. The
 * second checks which names find reaches and the exact error for the others, whose list of ids
 * follows the table's order.
 */
#include <gtest/gtest.h>

#include "zarv/ai_tools/table.h"

namespace ai = zarv::ai_tools;

namespace {

TEST(AgentTable, RowsInOrderWithTheirPrincipalsAndKeys) {
  struct Row {
    std::string_view id, principal;
    ai::Kind kind;
    std::optional<std::string_view> key;
    ai::Shape shape;
  };
  // Only claude-code has a principal that differs from its id. The key is set for the JsonFile
  // rows alone, and nullopt marks the two agents of other kinds.
  const std::vector<Row> want = {
      {"claude-code", "claude", ai::Kind::ClaudePlugin, std::nullopt, ai::Shape::Plain},
      {"codex", "codex", ai::Kind::CodexToml, std::nullopt, ai::Shape::Plain},
      {"claude-desktop", "claude-desktop", ai::Kind::JsonFile, "mcpServers", ai::Shape::Plain},
      {"cursor", "cursor", ai::Kind::JsonFile, "mcpServers", ai::Shape::Plain},
      {"vscode", "vscode", ai::Kind::JsonFile, "servers", ai::Shape::VsCode},
      {"windsurf", "windsurf", ai::Kind::JsonFile, "mcpServers", ai::Shape::Plain},
      {"gemini", "gemini", ai::Kind::JsonFile, "mcpServers", ai::Shape::Plain},
      {"opencode", "opencode", ai::Kind::JsonFile, "mcp", ai::Shape::OpenCode},
      {"zed", "zed", ai::Kind::JsonFile, "context_servers", ai::Shape::Zed},
  };
  // This has to stop the test on a mismatch, since the loop indexes AGENTS by the length of want.
  ASSERT_EQ(ai::AGENTS.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(ai::AGENTS[i].id, want[i].id);
    EXPECT_EQ(ai::AGENTS[i].principal, want[i].principal);
    EXPECT_EQ(ai::AGENTS[i].kind, want[i].kind);
    EXPECT_EQ(ai::AGENTS[i].key, want[i].key);
    EXPECT_EQ(ai::AGENTS[i].shape, want[i].shape);
  }
}

TEST(AgentTable, FindTakesIdsAndAliasesExactly) {
  const std::vector<std::pair<std::string_view, std::string_view>> found = {
      {"claude-code", "claude-code"}, {"claude", "claude-code"},    {"desktop", "claude-desktop"},
      {"code", "vscode"},             {"vs-code", "vscode"},         {"vscode", "vscode"},
      {"zed", "zed"},                 {"opencode", "opencode"},      {"claude-desktop", "claude-desktop"},
  };
  for (auto [name, id] : found) {
    auto a = ai::find(name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ((*a)->id, id) << name;
  }
  // Nothing is trimmed, case-folded or matched by likeness: "claude" is found, but "Claude" and "
  // claude" are not. The error quotes the name as given and lists ids only, without aliases.
  for (std::string_view name : {"Claude", " claude", "cursor ", "", "vs code", "gemini-cli"}) {
    auto a = ai::find(name);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error().display(),
              "no agent `" + std::string(name) +
                  "`; known: claude-code, codex, claude-desktop, cursor, vscode, windsurf, gemini, opencode, zed");
  }
}

}  // namespace
