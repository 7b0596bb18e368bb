/*
 * Holds the agent table and its lookup against literal expectations. One test walks za::AGENTS by
 * index, so a row that is added, dropped or moved fails it; the other passes names to za::find and
 * checks the id reached or the whole error text. That text lists the ids in table order, so a
 * change to the table touches both tests.
 */
#include <gtest/gtest.h>

#include "zarv/ai_tools/table.h"

namespace za = zarv::agents;

namespace {

TEST(AgentTable, RowsInOrderWithTheirPrincipalsAndKeys) {
  struct Row {
    std::string_view id, principal;
    za::Kind kind;
    // Unset in the ClaudePlugin and CodexToml rows. Each JsonFile row has a key, and it varies by
    // agent: "servers" for vscode, "mcp" for opencode.
    std::optional<std::string_view> key;
    za::Shape shape;
  };
  const std::vector<Row> want = {
      {"claude-code", "claude", za::Kind::ClaudePlugin, std::nullopt, za::Shape::Plain},
      {"codex", "codex", za::Kind::CodexToml, std::nullopt, za::Shape::Plain},
      {"claude-desktop", "claude-desktop", za::Kind::JsonFile, "mcpServers", za::Shape::Plain},
      {"cursor", "cursor", za::Kind::JsonFile, "mcpServers", za::Shape::Plain},
      {"vscode", "vscode", za::Kind::JsonFile, "servers", za::Shape::VsCode},
      {"windsurf", "windsurf", za::Kind::JsonFile, "mcpServers", za::Shape::Plain},
      {"gemini", "gemini", za::Kind::JsonFile, "mcpServers", za::Shape::Plain},
      {"opencode", "opencode", za::Kind::JsonFile, "mcp", za::Shape::OpenCode},
      {"zed", "zed", za::Kind::JsonFile, "context_servers", za::Shape::Zed},
  };
  // Must stop the test on a mismatch, since the loop indexes AGENTS up to want.size() and a
  // shorter table would be read past its end.
  ASSERT_EQ(za::AGENTS.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(za::AGENTS[i].id, want[i].id);
    EXPECT_EQ(za::AGENTS[i].principal, want[i].principal);
    EXPECT_EQ(za::AGENTS[i].kind, want[i].kind);
    EXPECT_EQ(za::AGENTS[i].key, want[i].key);
    EXPECT_EQ(za::AGENTS[i].shape, want[i].shape);
  }
}

TEST(AgentTable, FindTakesIdsAndAliasesExactly) {
  const std::vector<std::pair<std::string_view, std::string_view>> found = {
      {"claude-code", "claude-code"}, {"claude", "claude-code"},    {"desktop", "claude-desktop"},
      {"code", "vscode"},             {"vs-code", "vscode"},         {"vscode", "vscode"},
      {"zed", "zed"},                 {"opencode", "opencode"},      {"claude-desktop", "claude-desktop"},
  };
  for (auto [name, id] : found) {
    auto a = za::find(name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ((*a)->id, id) << name;
  }
  // Case and spaces count: "Claude" fails although "claude" is found. The error quotes the name
  // unchanged, so the empty name reads as a pair of backticks with nothing between.
  for (std::string_view name : {"Claude", " claude", "cursor ", "", "vs code", "gemini-cli"}) {
    auto a = za::find(name);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error().display(),
              "no agent `" + std::string(name) +
                  "`; known: claude-code, codex, claude-desktop, cursor, vscode, windsurf, gemini, opencode, zed");
  }
}

}  // namespace
