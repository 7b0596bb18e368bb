/*
 * Checks that append_port adds a port's table to the config file, leaves the text already there
 * alone, and fails if the table is gone afterwards. The fixture prepares a fresh path and the
 * expected block for each test. The optional last argument is called after the append and before
 * the final check, so a test can act as the daemon rewriting the file at that moment.
 */
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/match.h"
#include "store/files.h"
#include "support/temp_dir.h"
#include "zarv/config_cmd/config_cmd.h"

namespace {

namespace fs = std::filesystem;
using zarv_daemon::config::Match;

class Append : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("zcfg");
    root_ = tmp_->path();
    // `conf` isn't created here, so the first append has to make the directory as well.
    path_ = root_ / "conf" / "config.toml";
    match_.serial = "CP1";
    block_ = zarv_daemon::config::port_block("gw", match_, 115200, true);
  }
  void TearDown() override { tmp_.reset(); }
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::optional<zarv_test::TempDir> tmp_;
  fs::path root_, path_;
  Match match_;
  std::string block_;
};

TEST_F(Append, CreatesTheFileOrAppendsToIt) {
  ASSERT_TRUE(zarv::config_cmd::append_port(path_, block_, "gw", match_));
  EXPECT_EQ(text(), block_);

  fs::remove(path_);
  const std::string mine = "# mine\n[defaults]\nbaud = 9600   # slow\n";
  std::ofstream(path_) << mine;
  ASSERT_TRUE(zarv::config_cmd::append_port(path_, block_, "gw", match_));
  // Compared byte for byte, so comments and spacing must survive.
  EXPECT_EQ(text(), mine + block_);
}

TEST_F(Append, ATableLostToAConcurrentRewriteIsAnError) {
  const std::string before = "[ports.board]\nmatch = { serial = \"ZB1\" }\n";
  fs::create_directories(path_.parent_path());
  std::ofstream(path_) << before;
  // The daemon edits the text it read before the append and renames its result over the file.
  auto daemon_edit = [&] {
    // Built from the text before the append, so this rewrite drops the `gw` table.
    ASSERT_TRUE(zarv_store::atomic_write(path_, before + "description = \"edited\"\n"));
  };
  auto st = zarv::config_cmd::append_port(path_, block_, "gw", match_, daemon_edit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "`gw` didn't stay in " + path_.string() +
                                      ": the file was rewritten while the port was being added (the daemon edits "
                                      "it too); run the command again");

  // A rewrite that kept the table is fine.
  std::ofstream(path_, std::ios::trunc) << before;
  // text() runs inside the callback, when the file already holds the new table, so this rewrite
  // keeps it.
  auto kept = [&] { ASSERT_TRUE(zarv_store::atomic_write(path_, "# edited\n" + text())); };
  EXPECT_TRUE(zarv::config_cmd::append_port(path_, block_, "gw", match_, kept));
}

}  // namespace
