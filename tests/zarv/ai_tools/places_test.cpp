/*
 * Checks where each agent's configuration file lies and where programs are looked for, both worked
 * out from environment variables and the disk. Each test fills an Env with made-up variables and
 * passes its getter to the functions, so the real environment of the test run plays no part in the
 * expected paths. Tests that depend on existing files build them in a temporary folder and use
 * that as HOME. The last test looks at the running program itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "zarv/ai_tools/places.h"
#include "support/temp_dir.h"

namespace ai = zarv::ai_tools;
namespace fs = std::filesystem;

namespace {

struct Env {
  std::map<std::string, std::string> vars;
  zarv_base::EnvGetter getter() const {
    // The lambda holds a pointer to this Env, so the Env must outlive it, and later changes to
    // vars show through. A missing name gives nullopt while an empty value gives an empty string;
    // several tests below rely on that difference.
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

using Tmp = zarv_test::TempDir;

// The stream is a temporary that closes before chmod runs. chmod sets the bits exactly, where a
// mode given at creation would be cut down by the umask.
void touch(const fs::path& p, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

TEST(AgentPlaces, ConfigurationPathsUnderHomeAndTheConfigFolder) {
  Env e{{{"HOME", "/h"}}};
  const std::vector<std::pair<std::string_view, std::string>> want = {
      {"claude-code", "/h/.claude/skills/zarv"},
      {"codex", "/h/.codex/config.toml"},
      {"claude-desktop", "/h/.config/Claude/claude_desktop_config.json"},
      {"cursor", "/h/.cursor/mcp.json"},
      {"vscode", "/h/.config/Code/User/mcp.json"},
      {"windsurf", "/h/.codeium/windsurf/mcp_config.json"},
      {"gemini", "/h/.gemini/settings.json"},
      {"opencode", "/h/.config/opencode/opencode.json"},
      {"zed", "/h/.config/zed/settings.json"},
  };
  for (auto& [id, path] : want) EXPECT_EQ(ai::config_path(id, e.getter()), path) << id;

  // An absolute XDG_CONFIG_HOME moves the four that live there; a relative one is ignored.
  e.vars["XDG_CONFIG_HOME"] = "/x";
  EXPECT_EQ(ai::config_path("vscode", e.getter()), "/x/Code/User/mcp.json");
  EXPECT_EQ(ai::config_path("claude-desktop", e.getter()), "/x/Claude/claude_desktop_config.json");
  EXPECT_EQ(ai::config_path("zed", e.getter()), "/x/zed/settings.json");
  // This path hangs from HOME, so XDG_CONFIG_HOME leaves it alone.
  EXPECT_EQ(ai::config_path("cursor", e.getter()), "/h/.cursor/mcp.json");
  e.vars["XDG_CONFIG_HOME"] = "rel";
  EXPECT_EQ(ai::config_path("zed", e.getter()), "/h/.config/zed/settings.json");
}

TEST(AgentPlaces, HomeUnsetAndClaudeAndCodexFolders) {
  Env none;
  // Without HOME the root folder stands in, so the paths built on it stay absolute.
  EXPECT_EQ(ai::home(none.getter()), "/");
  EXPECT_EQ(ai::config_path("cursor", none.getter()), "/.cursor/mcp.json");
  EXPECT_EQ(ai::claude_json(none.getter()), "/.claude.json");

  // The overrides work at different depths. CODEX_HOME replaces the .codex folder itself, giving
  // /x/config.toml, while GEMINI_CLI_HOME replaces only the home, giving /g/.gemini/settings.json.
  // CLAUDE_CONFIG_DIR also draws .claude.json inside it, a file that otherwise sits directly in
  // the home.
  Env e{{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_HOME", "/x"}}};
  EXPECT_EQ(ai::plugin_dir(e.getter()), "/c/skills/zarv");
  EXPECT_EQ(ai::claude_json(e.getter()), "/c/.claude.json");
  EXPECT_EQ(ai::config_path("codex", e.getter()), "/x/config.toml");
  // Gemini CLI's own home variable moves its folder; set but empty, Gemini CLI ignores it.
  EXPECT_EQ(ai::config_path("gemini", e.getter()), "/h/.gemini/settings.json");
  e.vars["GEMINI_CLI_HOME"] = "/g";
  EXPECT_EQ(ai::config_path("gemini", e.getter()), "/g/.gemini/settings.json");
  e.vars["GEMINI_CLI_HOME"] = "";
  EXPECT_EQ(ai::config_path("gemini", e.getter()), "/h/.gemini/settings.json");
  // Set but empty: used unchanged, so the plugin folder is relative.
  e.vars["CLAUDE_CONFIG_DIR"] = "";
  EXPECT_EQ(ai::plugin_dir(e.getter()), "skills/zarv");
  EXPECT_EQ(ai::claude_json(e.getter()), ".claude.json");
}

TEST(AgentPlaces, OpencodePrefersTheJsoncFile) {
  Tmp t;
  Env e{{{"HOME", t.path().string()}}};
  const fs::path dir = t.path() / ".config" / "opencode";
  // The answer depends on the disk: with neither file present it is opencode.json, and once both
  // exist opencode.jsonc wins.
  EXPECT_EQ(ai::config_path("opencode", e.getter()), dir / "opencode.json");
  touch(dir / "opencode.json", 0644);
  EXPECT_EQ(ai::config_path("opencode", e.getter()), dir / "opencode.json");
  touch(dir / "opencode.jsonc", 0644);
  EXPECT_EQ(ai::config_path("opencode", e.getter()), dir / "opencode.jsonc");
}

TEST(AgentPlaces, SearchPathKeepsEmptyEntriesThenTheUsualFolders) {
  // Splitting at each colon gives four entries, "/a", "", "/b" and "", the last one from the
  // trailing colon. By Unix custom an empty entry means the current folder, so dropping one would
  // change what is found.
  Env e{{{"HOME", "/h"}, {"PATH", "/a::/b:"}}};
  std::vector<fs::path> want = {"/a", "", "/b", "",
                                "/h/.local/bin", "/h/.npm-global/bin", "/h/.bun/bin", "/h/.opencode/bin",
                                "/h/.cargo/bin", "/h/.volta/bin", "/h/bin",
                                "/usr/local/bin", "/usr/bin", "/home/linuxbrew/.linuxbrew/bin"};
  EXPECT_EQ(ai::search_path(e.getter()), want);
  e.vars["PATH"] = "";
  EXPECT_EQ(ai::search_path(e.getter()).front(), "");
  // An empty PATH still counts as one empty entry, which with the 10 usual folders makes 11. An
  // unset PATH adds none.
  EXPECT_EQ(ai::search_path(e.getter()).size(), 11u);
  e.vars.erase("PATH");
  EXPECT_EQ(ai::search_path(e.getter()).front(), "/h/.local/bin");
}

TEST(AgentPlaces, SearchPathAddsEveryNvmNodeVersion) {
  Tmp t;
  fs::create_directories(t.path() / ".nvm/versions/node/v20.1.0/bin");
  fs::create_directories(t.path() / ".nvm/versions/node/v22.0.0/bin");
  Env e{{{"HOME", t.path().string()}}};
  auto dirs = ai::search_path(e.getter());
  // PATH is unset, so these are the 10 usual folders and the two version folders, which come last.
  // They are sorted before comparing because a folder listing has no promised order.
  ASSERT_EQ(dirs.size(), 12u);
  std::vector<fs::path> nvm(dirs.end() - 2, dirs.end());
  std::sort(nvm.begin(), nvm.end());
  EXPECT_EQ(nvm[0], t.path() / ".nvm/versions/node/v20.1.0/bin");
  EXPECT_EQ(nvm[1], t.path() / ".nvm/versions/node/v22.0.0/bin");
}

TEST(AgentPlaces, WhichPassesOverFilesWithoutExecuteBitsAndFolders) {
  Tmp t;
  const fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c";
  touch(a / "tool", 0644);                 // no execute bit
  fs::create_directories(b / "tool");      // a folder of that name
  touch(c / "tool", 0701);                 // other-less, but owner may run it
  // The order of PATH matters: both unusable candidates come before the good one, so a search that
  // stopped at the first matching name would return the wrong path.
  Env e{{{"HOME", (t.path() / "home").string()}, {"PATH", a.string() + ":" + b.string() + ":" + c.string()}}};
  EXPECT_EQ(ai::which("tool", e.getter()), c / "tool");
  EXPECT_EQ(ai::which("missing", e.getter()), std::nullopt);
  // A link to an executable counts.
  fs::create_directories(t.path() / "home" / "bin");
  // The link lies in the home's bin folder, which is not in PATH, so finding it also shows that
  // the usual folders are searched. The expected result is the link's own path, not its target.
  fs::create_symlink(c / "tool", t.path() / "home" / "bin" / "linked");
  EXPECT_EQ(ai::which("linked", e.getter()), t.path() / "home" / "bin" / "linked");
}

TEST(AgentPlaces, TheProgramAndItsArguments) {
  auto me = ai::me();
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->is_absolute());
  // On Linux /proc/self/exe links to the running executable, here the test program. Comparing with
  // the canonical path requires me() to return a path with its links resolved.
  EXPECT_EQ(fs::canonical("/proc/self/exe"), *me);
  EXPECT_EQ(ai::args("claude"), (std::vector<std::string>{"mcp", "--as", "claude"}));
}

}  // namespace
