/*
 * Runs the JSON config editor on real files and checks what is left on disk: the exact text, the
 * permission bits, the backup and any temporary file. Each test starts in a new folder, writes a
 * file with `put`, calls `edit_json` or `write_with_backup`, and looks at the result through
 * `read`, `mode` and `backup`. An entry passed to `edit_json` is stored as `zarv` in the named
 * section, while `std::nullopt` removes it. A refused edit has to leave the file as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "zarv/ai_tools/backup_write.h"
#include "zarv/ai_tools/edit_json.h"
#include "zarv/ai_tools/jsonc.h"
#include "support/temp_dir.h"

namespace ai = zarv::ai_tools;
namespace fs = std::filesystem;

namespace {

// The entry most tests store. Its members and arguments are expected in the written file in
// exactly this order.
const ai::Json ENTRY(ai::JsonObject{{"command", ai::Json("/bin/zarv")},
                                    {"args", ai::Json(ai::JsonArray{ai::Json("mcp"), ai::Json("--as"), ai::Json("cursor")})}});

class EditJson : public testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("zae");
    dir_ = tmp_->path();
    file_ = dir_ / "mcp.json";
  }
  void TearDown() override { tmp_.reset(); }
  void put(const std::string& text, mode_t mode = 0644) {
    // The stream is a temporary, so it is closed and the text is on file when this statement ends.
    // The bits are then set with `chmod`, since those of a newly created file depend on the umask.
    std::ofstream(file_, std::ios::binary) << text;
    ::chmod(file_.c_str(), mode);
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static mode_t mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type that `stat` reports along with the permissions: a regular
    // file's 0100600 becomes 0600.
    return st.st_mode & 07777;
  }
  fs::path backup() const { return dir_ / "mcp.json.zarv-backup"; }
  std::optional<zarv_test::TempDir> tmp_;
  fs::path dir_, file_;
};

TEST_F(EditJson, ANewFileGetsTheSectionAndNoBackup) {
  // The `.cursor` folder doesn't exist yet, so the edit has to create it before it can write. With
  // no earlier file there is nothing to back up, and the temporary `.mcp.json.zarv-new` has to be
  // gone at the end.
  fs::path nested = dir_ / ".cursor" / "mcp.json";
  ASSERT_TRUE(ai::edit_json(nested, "mcpServers", ENTRY));
  EXPECT_EQ(read(nested), R"({
  "mcpServers": {
    "zarv": {
      "command": "/bin/zarv",
      "args": [
        "mcp",
        "--as",
        "cursor"
      ]
    }
  }
}
)");
  EXPECT_FALSE(fs::exists(dir_ / ".cursor" / "mcp.json.zarv-backup"));
  EXPECT_FALSE(fs::exists(dir_ / ".cursor" / ".mcp.json.zarv-new"));
}

TEST_F(EditJson, OtherMembersKeepOrderAndNumberText) {
  // These numbers would change if they were read as doubles and printed again: 1.0 could become 1,
  // 3e2 could become 300, and the 21-digit id would lose its last digits. The trailing comma in
  // `[1, 2,]` is accepted on reading and isn't written back.
  put(R"({"theme": "dark", "zoom": 14.5, "ratio": 1.0, "id": 123456789012345678901,
          "mcpServers": {"other": {"command": "x", "timeout": 3e2}}, "last": [1, 2,]})");
  ASSERT_TRUE(ai::edit_json(file_, "mcpServers", ENTRY));
  auto doc = ai::read_json(file_);
  ASSERT_TRUE(doc);
  EXPECT_EQ(ai::pretty(*doc), R"({
  "theme": "dark",
  "zoom": 14.5,
  "ratio": 1.0,
  "id": 123456789012345678901,
  "mcpServers": {
    "other": {
      "command": "x",
      "timeout": 3e2
    },
    "zarv": {
      "command": "/bin/zarv",
      "args": [
        "mcp",
        "--as",
        "cursor"
      ]
    }
  },
  "last": [
    1,
    2
  ]
})");
  EXPECT_TRUE(fs::exists(backup()));
}

TEST_F(EditJson, AMissingSectionGoesLast) {
  put("{\"a\": 1, \"b\": {}}");
  ASSERT_TRUE(ai::edit_json(file_, "servers", ENTRY));
  auto doc = ai::read_json(file_);
  ASSERT_TRUE(doc);
  const auto& members = *doc->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].first, "servers");
}

TEST_F(EditJson, AnEqualEntryWritesNothingWithOrWithoutComments) {
  // The second round has a comment in the file. An edit that changes nothing writes nothing, so no
  // comment would be lost and the call has to succeed instead of asking for a manual edit.
  for (std::string head : {"", "// mine\n"}) {
    SCOPED_TRACE(head);
    put(head + R"({"mcpServers": {"zarv": {"command": "/bin/zarv", "args": ["mcp", "--as", "cursor"]}}})");
    struct stat before{};
    ::stat(file_.c_str(), &before);
    ASSERT_TRUE(ai::edit_json(file_, "mcpServers", ENTRY));
    struct stat after{};
    ::stat(file_.c_str(), &after);
    // The two checks catch different kinds of writing: replacing the file by a renamed one gives a
    // new inode, and rewriting it in place changes the modification time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(backup()));
  }
}

TEST_F(EditJson, CommentsAndAChangeAskForAManualEdit) {
  const std::string text = "{\n  // keep me\n  \"mcpServers\": {\"zarv\": {\"command\": \"/old\"}}\n}\n";
  put(text);
  // Storing and removing both fail with a manual edit, which carries a message and a snippet for
  // the user to apply. The file keeps its comment, and no backup appears because nothing was
  // written.
  auto set = ai::edit_json(file_, "mcpServers", ENTRY);
  ASSERT_FALSE(set);
  ASSERT_TRUE(set.error().manual());
  EXPECT_EQ(set.error().display(), file_.string() + " has comments, and rewriting it would lose them. Add this to it yourself:");
  EXPECT_EQ(set.error().manual()->snippet, R"({
  "mcpServers": {
    "zarv": {
      "command": "/bin/zarv",
      "args": [
        "mcp",
        "--as",
        "cursor"
      ]
    }
  }
})");
  auto removed = ai::edit_json(file_, "mcpServers", std::nullopt);
  ASSERT_FALSE(removed);
  ASSERT_TRUE(removed.error().manual());
  EXPECT_EQ(removed.error().display(),
            file_.string() + " has comments, and rewriting it would lose them. Remove the zarv entry from it yourself:");
  EXPECT_EQ(removed.error().manual()->snippet, "\"mcpServers\": { … remove \"zarv\" … }");
  EXPECT_EQ(read(file_), text);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(EditJson, RemovalMovesTheLastMemberIntoItsPlace) {
  struct Case {
    std::string in, out;
  };
  // In the second case `zarv` stands first of three, so `b`, the last member, moves into its place
  // and the order becomes `b`, `a`. A section left without members stays as `{}`.
  const std::vector<Case> cases = {
      {R"({"s": {"a": 1, "zarv": {}, "b": 2}})", "{\n  \"s\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n"},
      {R"({"s": {"zarv": {}, "a": 1, "b": 2}})", "{\n  \"s\": {\n    \"b\": 2,\n    \"a\": 1\n  }\n}\n"},
      {R"({"s": {"a": 1, "zarv": {}}})", "{\n  \"s\": {\n    \"a\": 1\n  }\n}\n"},
      {R"({"s": {"zarv": {}}, "t": 0})", "{\n  \"s\": {},\n  \"t\": 0\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    put(c.in);
    ASSERT_TRUE(ai::edit_json(file_, "s", std::nullopt));
    EXPECT_EQ(read(file_), c.out);
  }
  // Nothing to remove: nothing written.
  put(R"({"s": {"a": 1}})");
  // The cases above left a backup behind; it has to go first, or the last check would find that
  // one.
  fs::remove(backup());
  ASSERT_TRUE(ai::edit_json(file_, "s", std::nullopt));
  EXPECT_EQ(read(file_), R"({"s": {"a": 1}})");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(EditJson, Refusals) {
  struct Case {
    std::string text, want;
  };
  const std::string p = file_.string();
  // The third text ends after 15 characters, the space after the colon included, and that is the
  // column in the message. The byte 0xff can't occur in UTF-8, so the last text fails on reading,
  // before it is parsed as JSON.
  const std::vector<Case> cases = {
      {"[1, 2]", p + " isn't a JSON object"},
      {"{\"mcpServers\": [1]}", "`mcpServers` in " + p + " isn't an object"},
      {"{\"mcpServers\": ", p + " isn't valid JSON: EOF while parsing a value at line 1 column 15"},
      {"{\"a\": \"\xff\"}", "reading " + p + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto r = ai::edit_json(file_, "mcpServers", ENTRY);
    ASSERT_FALSE(r);
    // These refusals offer no snippet; `manual()` is set when comments are the obstacle.
    EXPECT_FALSE(r.error().manual());
    EXPECT_EQ(r.error().display(), c.want);
    EXPECT_EQ(read(file_), c.text);
  }
}

TEST_F(EditJson, ABlankFileIsAnEmptyObjectAndStillBackedUp) {
  put("  \n");
  ASSERT_TRUE(ai::edit_json(file_, "mcpServers", ENTRY));
  // White space counts as old contents and is kept byte for byte. A backup is left out only when
  // the old text is completely empty, as the last test shows.
  EXPECT_EQ(read(backup()), "  \n");
}

TEST_F(EditJson, APrivateFileStaysPrivateAndSoDoesItsBackup) {
  put(R"({"mcpServers": {"x": {"env": {"API_KEY": "secret"}}}})", 0600);
  ::umask(022);
  // With a umask of 022 a newly created file would normally be readable by everyone, so 0600 on
  // the new file and its backup has to come from the old file's mode.
  ASSERT_TRUE(ai::edit_json(file_, "mcpServers", ENTRY));
  EXPECT_EQ(mode(file_), 0600u);
  EXPECT_EQ(mode(backup()), 0600u);
  // An older backup with looser bits is tightened too.
  ::chmod(backup().c_str(), 0644);
  ASSERT_TRUE(ai::edit_json(file_, "mcpServers", std::nullopt));
  EXPECT_EQ(mode(file_), 0600u);
  EXPECT_EQ(mode(backup()), 0600u);
}

TEST_F(EditJson, ALinkedFileIsEditedThroughTheLink) {
  fs::create_directories(dir_ / "dotfiles");
  const fs::path real = dir_ / "dotfiles" / "mcp.json";
  std::ofstream(real) << "{}";
  ::chmod(real.c_str(), 0640);
  // The link's target is relative, so it has to be resolved from the folder of the link, not from
  // the current directory.
  fs::create_symlink("dotfiles/mcp.json", file_);
  ASSERT_TRUE(ai::edit_json(file_, "mcpServers", ENTRY));
  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // the real one unchanged. The write therefore goes to the target, which keeps its 0640, and the
  // backup lies beside the target.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(fs::read_symlink(file_), "dotfiles/mcp.json");
  EXPECT_NE(read(real).find("\"zarv\""), std::string::npos);
  EXPECT_EQ(mode(real), 0640u);
  EXPECT_EQ(read(dir_ / "dotfiles" / "mcp.json.zarv-backup"), "{}");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(EditJson, WriteWithBackupNeedsAParentAndNamesItsFiles) {
  EXPECT_EQ(ai::write_with_backup("/", "", "x").error().display(), "a config file has a parent");
  put("old");
  ASSERT_TRUE(ai::write_with_backup(file_, "old", "new"));
  EXPECT_EQ(read(file_), "new");
  EXPECT_EQ(read(backup()), "old");
  EXPECT_FALSE(fs::exists(dir_ / ".mcp.json.zarv-new"));
  // No old contents: no backup is made (the earlier one stays).
  ASSERT_TRUE(ai::write_with_backup(file_, "", "newer"));
  // The backup still holds `old`, not the `new` that was just replaced, because the call passed an
  // empty old text.
  EXPECT_EQ(read(backup()), "old");
}

}  // namespace
