/*
 * Checks which lines of an authorized_keys file count as grants for a name, role and port list,
 * and what kind of file is accepted. Expected lines come from the daemon's own grant_line, which
 * holds the writer and the matcher to one format. The fixture gives each test its own home
 * directory, and match() searches it through matching_grants. A separate test covers the home path
 * taken from the environment, on which the file's place depends.
 */
#include "zarv/bridge/grants.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/remote/grants.h"
#include "zarv/bridge/bridge.h"
#include "support/temp_dir.h"

namespace bridge = zarv::bridge;
namespace fs = std::filesystem;
using Ports = std::optional<std::vector<std::string>>;

namespace {

// One key for all grants, so that lines differ only in name, role, ports or program path.
constexpr const char* KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx7 bob@laptop";

std::string grant(std::string name, std::string role, Ports ports = std::nullopt,
                  std::string exe = "/usr/local/bin/zarv") {
  auto l = zarv_daemon::remote::grant_line(exe, name, role, ports, KEY);
  EXPECT_TRUE(l.has_value());
  std::string line = l.value_or("");
  // grant_line ends its line with a line feed, but matching_grants returns lines without one;
  // dropping it here lets the two be compared directly.
  line.pop_back();
  return line;
}

class BridgeGrants : public ::testing::Test {
 protected:
  zarv_test::TempDir tmp_{"zarv-bg"};
  fs::path keys_ = tmp_.path() / ".ssh" / "authorized_keys";
  // Creates the .ssh directory but not the file, so a test that writes nothing sees a missing
  // file.
  void SetUp() override { fs::create_directories(keys_.parent_path()); }
  std::vector<std::string> match(std::string name, std::string role, Ports ports = std::nullopt) {
    auto m = bridge::matching_grants(tmp_.path(), name, role, ports);
    EXPECT_TRUE(m.has_value()) << m.error().display();
    return m.value_or(std::vector<std::string>{});
  }
};

TEST_F(BridgeGrants, KeepsOnlyExactGrants) {
  std::string viewer = grant("bob", "viewer"), limited = grant("bob", "viewer", std::vector<std::string>{"a", "b"});
  std::string human = grant("bob", "human"), other = grant("bobby", "viewer");
  // The program path is not part of the question, so a grant with another path, even one with a
  // space, must be found too.
  std::string spaced = grant("bob", "viewer", std::nullopt, "/opt/my zarv/zarv");
  // Mixes line endings: the viewer line ends in CR LF and must come back without the CR, and the
  // last line has no ending at all.
  zarv_test::write_file(keys_, "ssh-rsa AAAA mine\n" + viewer + "\r\n" + limited + "\n" + human + "\n" + other +
                                   "\n" + spaced);
  EXPECT_EQ(match("bob", "viewer"), (std::vector<std::string>{viewer, spaced}));
  EXPECT_EQ(match("bob", "viewer", std::vector<std::string>{"a", "b"}), std::vector<std::string>{limited});
  // Ports must be equal as a list: for a grant of a,b neither b,a nor a alone will do. Asking
  // without ports does not find the limited grant either.
  EXPECT_EQ(match("bob", "viewer", std::vector<std::string>{"b", "a"}), std::vector<std::string>{});
  EXPECT_EQ(match("bob", "viewer", std::vector<std::string>{"a"}), std::vector<std::string>{});
  EXPECT_EQ(match("bob", "human"), std::vector<std::string>{human});
  EXPECT_EQ(match("bob", "agent"), std::vector<std::string>{});
  // Names are compared whole, so "bo" does not find "bob", just as "bob" did not find "bobby".
  EXPECT_EQ(match("bo", "viewer"), std::vector<std::string>{});
}

// A missing file counts as a success with no grants; match() itself fails the test on an error.
TEST_F(BridgeGrants, MissingFileHasNoGrants) { EXPECT_EQ(match("bob", "viewer"), std::vector<std::string>{}); }

TEST_F(BridgeGrants, RefusesLinksOtherFilesAndLargeFiles) {
  zarv_test::write_file(tmp_.path() / "real", grant("bob", "viewer") + "\n");
  // The target holds a matching grant, so the refusal can only come from the link.
  fs::create_symlink(tmp_.path() / "real", keys_);
  EXPECT_FALSE(bridge::matching_grants(tmp_.path(), "bob", "viewer", std::nullopt).has_value());
  fs::remove(keys_);

  // Nothing writes to this FIFO. A blocking open for reading would wait forever, so the file type
  // must be settled without waiting.
  ASSERT_EQ(::mkfifo(keys_.c_str(), 0600), 0);
  auto fifo = bridge::matching_grants(tmp_.path(), "bob", "viewer", std::nullopt);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().display(), "SSH grants must be a regular file");
  fs::remove(keys_);

  // The filler alone fills the limit, so the grant in front takes the file over it. The call fails
  // as a whole and does not return the grant it could have read.
  zarv_test::write_file(keys_, grant("bob", "viewer") + "\n" + std::string(bridge::GRANTS_LIMIT, '#'));
  auto large = bridge::matching_grants(tmp_.path(), "bob", "viewer", std::nullopt);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().display(), "SSH grant file is too large");
  // Exactly at the limit is read.
  zarv_test::write_file(keys_, std::string(bridge::GRANTS_LIMIT, '#'));
  EXPECT_EQ(match("bob", "viewer"), std::vector<std::string>{});
}

}  // namespace

// The grants file is found under HOME; a HOME that is empty or relative must not turn it into
// a file under whatever directory the bridge was started in.
TEST(BridgeEnvironment, HomeIsAbsoluteOrRoot) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/bob", "/home/bob"}, {std::nullopt, "/"}, {"", "/"}, {"bob", "/"}, {"./x", "/"},
  };
  for (const auto& c : cases) {
    // Answers for HOME alone, so the result does not depend on the environment the test runs in.
    auto env = bridge::Environment::from([&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return c.home;
      return std::nullopt;
    });
    EXPECT_EQ(env.home, fs::path(c.expected)) << c.home.value_or("(unset)");
    EXPECT_EQ(zarv_daemon::remote::authorized_keys_file(env.home).is_absolute(), true);
  }
}
