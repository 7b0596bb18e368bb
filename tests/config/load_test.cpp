// Loading config.toml from disk: a missing file, read failures passed on unchanged, and
// parse failures prefixed with the path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

using zarv_daemon::config::Config;
namespace fs = std::filesystem;

namespace {

class ConfigLoad : public ::testing::Test {
 protected:
  zarv_test::TempDir tmp_{"zcfg", "/tmp"};

  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of the statement, so the file is complete and
    // closed before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Refers into tmp_ and must stay declared after it, because members are initialized in
  // declaration order.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(ConfigLoad, MissingFileGivesTheDefaults) {
  auto c = Config::load((dir_ / "config.toml").string());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(*c, Config{});
  // Stated as a number because the comparison above would still hold if the default changed: both
  // sides would change together.
  EXPECT_EQ(c->defaults.baud, 115200u);
}

TEST_F(ConfigLoad, ReadsAFile) {
  auto path = write("config.toml", "[defaults]\nbaud = 9600\n[ports.lab]\nmatch = { vid = 0x0403 }\n");
  auto c = Config::load(path);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->defaults.baud, 9600u);
  EXPECT_EQ(c->ports.at("lab").match.vid, 0x0403);
}

TEST_F(ConfigLoad, ParseFailureNamesThePath) {
  // Valid TOML with a refused value, so this failure comes from the configuration's own checks and
  // not from the TOML parser.
  auto path = write("config.toml", "[defaults]\nbaud = 1200\n");
  auto c = Config::load(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), zarv_base::ErrorKind::Other);
  EXPECT_EQ(c.error().display(), path + ": defaults: 1200 baud reboots many boards into their bootloader");
  // Through parse alone the message has no path.
  EXPECT_EQ(Config::parse("[defaults]\nbaud = 1200\n").error(),
            "defaults: 1200 baud reboots many boards into their bootloader");

  path = write("syntax.toml", "[defaults\n");
  c = Config::load(path);
  ASSERT_FALSE(c);
  // The column and the parser's wording after it are left open.
  EXPECT_TRUE(c.error().display().starts_with(path + ": TOML parse error at line 1, column "));
}

TEST_F(ConfigLoad, RefusesWhatIsNotAPlainFileNamingWhatItIs) {
  auto target = write("real.toml", "[defaults]\nbaud = 9600\n");
  // The link leads to a valid file, so following it would load a configuration and fail the test.
  auto link = (dir_ / "config.toml").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto dangling = (dir_ / "dangling.toml").string();  // a dangling link is not a missing file
  ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), dangling.c_str()), 0);
  auto adir = (dir_ / "adir").string();
  fs::create_directory(adir);
  // Has no writer, so a blocking open for reading would hang the test.
  auto fifo = (dir_ / "fifo.toml").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string kind;
  };
  // /dev/null can be opened and reads as empty, so it has to be refused by its type and not by its
  // content.
  for (const Case& c : std::vector<Case>{{link, "a symbolic link"},
                                         {dangling, "a symbolic link"},
                                         {adir, "a directory"},
                                         {fifo, "a FIFO"},
                                         {"/dev/null", "a device"}}) {
    auto got = Config::load(c.path);
    ASSERT_FALSE(got) << c.path << " must not be read";
    EXPECT_EQ(got.error().display(), "the configuration file " + c.path + " is " + c.kind + "; it must be a regular file");
  }
}

TEST_F(ConfigLoad, SizeAndEncoding) {
  // Two bytes in front, 1048576 - 3 of filler and one line feed make exactly 1 MiB. It is all one
  // comment, so nothing but the size can matter.
  std::string text = "# " + std::string((1 << 20) - 3, 'x') + "\n";
  ASSERT_EQ(text.size(), 1u << 20);
  EXPECT_TRUE(Config::load(write("exact.toml", text)));

  // One more line feed gives 1048577 bytes, the smallest size that is refused.
  auto big = write("big.toml", text + "\n");
  auto c = Config::load(big);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "reading the configuration file " + big + ": file exceeds the size limit");

  // The byte e9 opens a three-byte sequence in UTF-8, but a line feed follows it. Being inside a
  // comment does not excuse it, as the encoding is checked for the whole file.
  auto latin1 = write("latin1.toml", "# caf\xe9\n");
  c = Config::load(latin1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "reading the configuration file " + latin1 + ": stream did not contain valid UTF-8");
}

}  // namespace
