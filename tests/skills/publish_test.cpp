// Publishing skills into agents' skill folders: which folders are served, what is written,
// what is removed, and what is never touched (unmanaged directories, links).
#include "skills/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "skills/console_skill.h"
#include "skills/files.h"
#include "skills/render.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace zarv_daemon::skills;
using zarv_daemon::config::Config;
using zarv_store_test::slurp;
using zarv_store_test::spit;
using zarv_store_test::TempDir;

// Checks how published port skills reach the agents' skill folders. AgentDirs finds the folders,
// published collects and redacts the skills under a root, sync_dir makes one folder match a list,
// and sync joins these steps and refreshes the console skill. Tests build real directory trees and
// look at the files afterwards. A marker file tells the directories that may be rewritten or
// removed from those that must be left alone. This helper serves variables from a map, so the
// process environment plays no part.
zarv_base::EnvGetter env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  spit(p, text);
}

// A port's skill directory with skill.json saying published (or not) and a SKILL.md.
void port_skill(const fs::path& root, const std::string& port, bool published, const std::string& text) {
  // Written through Saved itself, so the file has the form the reader expects.
  Saved s;
  s.published = published;
  s.version = 1;
  put(root / port / "skill.json", s.to_json_pretty());
  put(root / port / "SKILL.md", text);
}

TEST(AgentDirs, FromEnvironment) {
  EXPECT_EQ(AgentDirs::from_env("/h", env_of({})), (AgentDirs{"/h/.claude", "/h/.codex"}));
  // A variable that is set but empty is taken as it is; the default under the home directory
  // applies only when it is unset.
  EXPECT_EQ(AgentDirs::from_env("/h", env_of({{"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_HOME", ""}})),
            (AgentDirs{"/c", ""}));
}

TEST(AgentDirs, OnlyFoldersWithTheConsoleSkillAreTargets) {
  TempDir t;
  AgentDirs dirs{t / "claude", t / "codex"};
  EXPECT_TRUE(dirs.targets().empty());
  put(t / "claude/skills/zarv/skills/zarv-console/SKILL.md", "x");
  // The skills folder alone does not make Codex a target; the console skill inside it does, as the
  // next steps show.
  fs::create_directories(t / "codex/skills");
  EXPECT_EQ(dirs.targets(), (std::vector<Target>{{"Claude Code", t / "claude/skills/zarv/skills"}}));
  put(t / "codex/skills/zarv-console/SKILL.md", "x");
  EXPECT_EQ(dirs.targets().size(), 2u);
  EXPECT_EQ(dirs.targets()[1], (Target{"Codex", t / "codex/skills"}));
}

TEST(Published, CollectsPublishedPortsSortedAndRedacted) {
  TempDir t;
  port_skill(t.path(), "zeta", true, "Z token=abc");
  port_skill(t.path(), "Alpha", true, "A");
  port_skill(t.path(), "hidden", false, "H");
  // Published, but its name has a space, so it is left out without failing the rest; so is the
  // loose file below.
  port_skill(t.path(), "bad name", true, "B");
  put(t / "loose.txt", "x");
  Config config;
  // Rules are looked up by the port's name, "zeta", not by the skill name "board-zeta". The
  // pattern matches "token=abc", which leaves "Z [redacted]".
  config.ports["zeta"].redact = {"token=\\w+"};
  auto p = published(t.path(), config);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p, (std::vector<Published>{{"board-alpha", "A"}, {"board-zeta", "Z [redacted]"}}));

  // A missing root means nothing is published and is not an error.
  EXPECT_TRUE(published(t / "missing", config).value().empty());

  port_skill(t.path(), "a_lpha", true, "A2");  // folds to board-a-lpha: no clash
  port_skill(t.path(), "ALPHA", true, "A3");   // folds to board-alpha: clash
  auto clash = published(t.path(), config);
  // A clash fails the whole collection; neither of the two skills is picked.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().display(), COLLIDING);
}

class SyncDir : public ::testing::Test {
 protected:
  TempDir t;
  // Initialized from t, so t has to be declared first.
  fs::path folder = t / "skills";
  void SetUp() override { fs::create_directories(folder); }
  // symlink_status does not follow a link in the last position, so a marker that is itself a link
  // does not count.
  bool managed(const std::string& name) { return fs::is_regular_file(fs::symlink_status(folder / name / MARKER_FILE)); }
};

TEST_F(SyncDir, WritesSkillAndMarker) {
  ASSERT_TRUE(sync_dir(folder, {{"board-a", "text a"}}));
  EXPECT_EQ(slurp(folder / "board-a/SKILL.md"), "text a");
  EXPECT_EQ(slurp(folder / "board-a/.zarv-skill"), MARKER_TEXT);
  EXPECT_EQ(MARKER_TEXT.size(), 51u);
}

TEST_F(SyncDir, EqualFilesAreNotRewrittenChangedOnesAre) {
  ASSERT_TRUE(sync_dir(folder, {{"board-a", "text a"}}));
  struct stat before, after;
  ASSERT_EQ(::stat((folder / "board-a/SKILL.md").c_str(), &before), 0);
  ASSERT_TRUE(sync_dir(folder, {{"board-a", "text a"}}));
  ASSERT_EQ(::stat((folder / "board-a/SKILL.md").c_str(), &after), 0);
  // The same inode shows that the file was not replaced by a new one in the second call.
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(sync_dir(folder, {{"board-a", "text b"}}));
  EXPECT_EQ(slurp(folder / "board-a/SKILL.md"), "text b");
}

TEST_F(SyncDir, RemovesOnlyManagedBoardDirectories) {
  ASSERT_TRUE(sync_dir(folder, {{"board-a", "a"}, {"board-b", "b"}}));
  // A managed directory is removed with all it holds, including files that sync_dir did not write.
  put(folder / "board-a/extra/deep.txt", "x");
  put(folder / "board-x/SKILL.md", "by hand");         // no marker
  put(folder / "other/.zarv-skill", "marker elsewhere");  // not a board- name
  put(t / "elsewhere/.zarv-skill", "m");
  put(t / "elsewhere/SKILL.md", "keep");
  // The link has a board- name and its target holds a marker, so only noticing the link itself
  // saves the target.
  fs::create_directory_symlink(t / "elsewhere", folder / "board-y");
  put(folder / "board-file", "a file");

  // board-a is no longer in the list, so it is the one directory here that has to go.
  ASSERT_TRUE(sync_dir(folder, {{"board-b", "b"}}));
  EXPECT_FALSE(fs::exists(folder / "board-a"));
  EXPECT_TRUE(fs::exists(folder / "board-b/SKILL.md"));
  EXPECT_EQ(slurp(folder / "board-x/SKILL.md"), "by hand");
  EXPECT_TRUE(fs::exists(folder / "other/.zarv-skill"));
  EXPECT_TRUE(fs::is_symlink(folder / "board-y"));
  EXPECT_EQ(slurp(t / "elsewhere/SKILL.md"), "keep");
  EXPECT_TRUE(fs::exists(folder / "board-file"));

  // The disconnect: an empty list removes every managed directory and nothing else.
  ASSERT_TRUE(sync_dir(folder, {}));
  EXPECT_FALSE(fs::exists(folder / "board-b"));
  EXPECT_TRUE(fs::exists(folder / "board-x"));
  EXPECT_TRUE(fs::is_symlink(folder / "board-y"));
}

TEST_F(SyncDir, NeverWritesIntoUnmanagedDirectoriesOrThroughLinks) {
  put(folder / "board-x/SKILL.md", "by hand");
  put(t / "elsewhere/.zarv-skill", "m");
  fs::create_directory_symlink(t / "elsewhere", folder / "board-y");
  // Skipped names do not make the call fail; success does not mean that every skill was written.
  ASSERT_TRUE(sync_dir(folder, {{"board-x", "ours"}, {"board-y", "ours"}}));
  EXPECT_EQ(slurp(folder / "board-x/SKILL.md"), "by hand");
  // A marker left here would let a later call treat the handmade directory as managed and remove
  // it.
  EXPECT_FALSE(fs::exists(folder / "board-x/.zarv-skill"));
  EXPECT_FALSE(fs::exists(t / "elsewhere/SKILL.md"));
}

TEST_F(SyncDir, MissingFolder) {
  // With nothing to write the folder is not created; with a skill to write, missing parents are
  // created as well.
  EXPECT_TRUE(sync_dir(t / "none", {}));
  EXPECT_FALSE(fs::exists(t / "none"));
  ASSERT_TRUE(sync_dir(t / "none/deeper", {{"board-a", "a"}}));
  EXPECT_TRUE(fs::exists(t / "none/deeper/board-a/.zarv-skill"));
}

class Sync : public ::testing::Test {
 protected:
  TempDir t;
  fs::path root = t / "state/skills";
  fs::path claude = t / "claude/skills/zarv/skills";
  fs::path codex = t / "codex/skills";
  // Worked out anew on each call from what is on disk, so a test must put the console skill in
  // place first.
  std::vector<Target> targets() { return AgentDirs{t / "claude", t / "codex"}.targets(); }
};

TEST_F(Sync, PublishesIntoConnectedAgentsOnly) {
  // Outdated text connects this agent just as well, and sync is expected to replace it with
  // CONSOLE_SKILL.
  put(claude / "zarv-console/SKILL.md", "old console text");
  // The folder exists but has no console skill, so Codex counts as not connected and must stay
  // empty.
  fs::create_directories(codex);
  port_skill(root, "gw", true, "---\nname: board-gw\n---\n\n# gw\n");
  port_skill(root, "lab", false, "unpublished");
  ASSERT_TRUE(sync(root, targets(), Config{}));
  EXPECT_EQ(slurp(claude / "zarv-console/SKILL.md"), CONSOLE_SKILL);
  EXPECT_EQ(slurp(claude / "board-gw/SKILL.md"), "---\nname: board-gw\n---\n\n# gw\n");
  EXPECT_FALSE(fs::exists(claude / "board-lab"));
  EXPECT_FALSE(fs::exists(codex / "board-gw"));
  EXPECT_FALSE(fs::exists(codex / "zarv-console"));
}

TEST_F(Sync, RedactionRulesAddedAfterPublishingReachTheCopies) {
  put(claude / "zarv-console/SKILL.md", std::string(CONSOLE_SKILL));
  port_skill(root, "gw", true, "password hunter2\n");
  ASSERT_TRUE(sync(root, targets(), Config{}));
  EXPECT_EQ(slurp(claude / "board-gw/SKILL.md"), "password hunter2\n");
  Config config;
  // The port's own SKILL.md is unchanged; the new copy differs only because redaction is applied
  // on each sync.
  config.ports["gw"].redact = {"hunter\\d"};
  ASSERT_TRUE(sync(root, targets(), config));
  EXPECT_EQ(slurp(claude / "board-gw/SKILL.md"), "password [redacted]\n");
  // A lone parenthesis is not a valid pattern. The sync still succeeds, but the copy is replaced
  // by the WITHHELD text, so a broken rule does not let the unredacted text out.
  config.ports["gw"].redact = {"("};
  ASSERT_TRUE(sync(root, targets(), config));
  EXPECT_EQ(slurp(claude / "board-gw/SKILL.md"), WITHHELD);
}

TEST_F(Sync, NoPublishedSkillsRemovesManagedDirectoriesAndKeepsTheConsole) {
  put(claude / "zarv-console/SKILL.md", std::string(CONSOLE_SKILL));
  // Leaves a managed directory behind, as an earlier publication would.
  ASSERT_TRUE(sync_dir(claude, {{"board-old", "x"}}));
  ASSERT_TRUE(sync(root, targets(), Config{}));  // the root does not even exist
  EXPECT_FALSE(fs::exists(claude / "board-old"));
  EXPECT_EQ(slurp(claude / "zarv-console/SKILL.md"), CONSOLE_SKILL);
}

TEST_F(Sync, CollisionWritesNothing) {
  put(claude / "zarv-console/SKILL.md", "old");
  // "A.B" and "a-b" both fold to board-a-b.
  port_skill(root, "A.B", true, "1");
  port_skill(root, "a-b", true, "2");
  auto s = sync(root, targets(), Config{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), COLLIDING);
  // The console text is still the old one, so the clash has to be found before any folder is
  // touched.
  EXPECT_EQ(slurp(claude / "zarv-console/SKILL.md"), "old");
  EXPECT_FALSE(fs::exists(claude / "board-a-b"));
}

TEST_F(Sync, LinkedConsoleDirectoryStopsThePublication) {
  put(t / "elsewhere/SKILL.md", "theirs");
  fs::create_directories(claude);
  // The link leads to a SKILL.md, so the folder still counts as a target and the refusal comes
  // from sync itself.
  fs::create_directory_symlink(t / "elsewhere", claude / "zarv-console");
  auto s = sync(root, targets(), Config{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), SYMLINK_DIR);
  EXPECT_EQ(slurp(t / "elsewhere/SKILL.md"), "theirs");
}

}  // namespace
