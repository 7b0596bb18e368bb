/*
 * Tests how the bridge finds the SSH grants that belong to one name, role and port list, and
 * whether the daemon's side reads the same lines the same way. The fixture keeps an
 * authorized_keys file under a temporary home; tests write it whole and then ask for the matching
 * lines. The long table sends one line at a time through parsing, matching and removal, in that
 * order, since removal rewrites the file the other step reads. The last test covers how the home
 * directory that leads to this file is chosen.
 */
#include "zarv/bridge/grants.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/grants.h"
#include "support/temp_dir.h"
#include "zarv/bridge/bridge.h"

namespace bridge = zarv::bridge;
namespace fs = std::filesystem;
using Ports = std::optional<std::vector<std::string>>;

namespace {

constexpr const char* KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx7 bob@laptop";

// Builds a line with the daemon's own writer, so the matcher is tested against the form that is
// really written to the file. The executable path can vary because it is not part of what a match
// compares.
std::string grant(std::string name, std::string role, Ports ports = std::nullopt,
                  std::string exe = "/usr/local/bin/zarv") {
  auto l = zarv_daemon::remote::grant_line(exe, name, role, ports, KEY);
  EXPECT_TRUE(l.has_value());
  std::string line = l.value_or("");
  // Drops the line end: matches come back without one, and each test adds its own, "\r\n", "\n" or
  // none.
  line.pop_back();
  return line;
}

class BridgeGrants : public ::testing::Test {
 protected:
  zarv_test::TempDir tmp_{"zarv-bg"};
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path keys_ = tmp_.path() / ".ssh" / "authorized_keys";
  // Makes only the directory. The file itself stays absent until a test creates it, which the
  // missing-file test relies on.
  void SetUp() override { fs::create_directories(keys_.parent_path()); }
  // An error is recorded as a test failure and then turned into an empty list. A test that expects
  // an empty list therefore still tells "read, nothing found" from "could not be read".
  std::vector<std::string> match(std::string name, std::string role, Ports ports = std::nullopt) {
    auto m = bridge::matching_grants(tmp_.path(), name, role, ports);
    EXPECT_TRUE(m.has_value()) << m.error().display();
    return m.value_or(std::vector<std::string>{});
  }
};

TEST_F(BridgeGrants, KeepsOnlyExactGrants) {
  std::string viewer = grant("bob", "viewer"), limited = grant("bob", "viewer", std::vector<std::string>{"a", "b"});
  std::string human = grant("bob", "human"), other = grant("bobby", "viewer");
  std::string spaced = grant("bob", "viewer", std::nullopt, "/opt/my zarv/zarv");
  // The first grant ends in "\r\n" and the last has no line end at all; both must be found and
  // returned bare.
  zarv_test::write_file(keys_, "ssh-rsa AAAA mine\n" + viewer + "\r\n" + limited + "\n" + human + "\n" + other +
                                   "\n" + spaced);
  // Both lines are unlimited viewer grants for bob and differ only in the path of the program, so
  // both are returned in file order. The grant limited to ports is left out, as no port list means
  // unlimited, not "whatever the ports".
  EXPECT_EQ(match("bob", "viewer"), (std::vector<std::string>{viewer, spaced}));
  EXPECT_EQ(match("bob", "viewer", std::vector<std::string>{"a", "b"}), std::vector<std::string>{limited});
  // Port lists are compared in order and as a whole: neither "b,a" nor the single port "a" matches
  // a grant for "a,b".
  EXPECT_EQ(match("bob", "viewer", std::vector<std::string>{"b", "a"}), std::vector<std::string>{});
  EXPECT_EQ(match("bob", "viewer", std::vector<std::string>{"a"}), std::vector<std::string>{});
  EXPECT_EQ(match("bob", "human"), std::vector<std::string>{human});
  EXPECT_EQ(match("bob", "agent"), std::vector<std::string>{});
  EXPECT_EQ(match("bo", "viewer"), std::vector<std::string>{});
}

// A file that does not exist is a success with an empty list, not an error; match would report an
// error.
TEST_F(BridgeGrants, MissingFileHasNoGrants) { EXPECT_EQ(match("bob", "viewer"), std::vector<std::string>{}); }

TEST_F(BridgeGrants, RefusesLinksOtherFilesAndLargeFiles) {
  zarv_test::write_file(tmp_.path() / "real", grant("bob", "viewer") + "\n");
  fs::create_symlink(tmp_.path() / "real", keys_);
  // Refused although the link's target holds a grant that would match.
  EXPECT_FALSE(bridge::matching_grants(tmp_.path(), "bob", "viewer", std::nullopt).has_value());
  fs::remove(keys_);

  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // lookup has to refuse it without waiting.
  ASSERT_EQ(::mkfifo(keys_.c_str(), 0600), 0);
  auto fifo = bridge::matching_grants(tmp_.path(), "bob", "viewer", std::nullopt);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().display(), "SSH grants must be a regular file");
  fs::remove(keys_);

  // The grant stands at the very start, yet the file is refused as a whole; it is not read up to
  // the limit and matched on that part.
  zarv_test::write_file(keys_, grant("bob", "viewer") + "\n" + std::string(bridge::GRANTS_LIMIT, '#'));
  auto large = bridge::matching_grants(tmp_.path(), "bob", "viewer", std::nullopt);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().display(), "SSH grant file is too large");
  // Exactly at the limit is read.
  zarv_test::write_file(keys_, std::string(bridge::GRANTS_LIMIT, '#'));
  EXPECT_EQ(match("bob", "viewer"), std::vector<std::string>{});
}

// The bridge admits a key by the lines it reads; a revoke removes lines by what it reads.
// Whatever a line holds, a grant the bridge admits is one the revoke of its name removes, and
// the lines around it stay byte for byte.
TEST_F(BridgeGrants, EveryAdmittedLineIsRevokedByItsName) {
  using namespace std::string_literals;
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx7";
  const std::string cmd = "command=\"/usr/local/bin/zarv bridge --role viewer --as bob\"";
  // Rows give only what differs from an unlimited viewer grant. Some fix a choice of the parser:
  // the first of two --as names counts, options inside a quoted path do not, a missing role reads
  // as agent, "a,,b" keeps its empty port, and a line behind "#" still counts as a grant. The NUL
  // row needs its "s" suffix, or the text would end at the NUL.
  struct Case {
    std::string what, line;
    std::optional<std::string> name;  // the grant the line holds, if any
    std::string role = "viewer";
    Ports ports = std::nullopt;
  } cases[] = {
      {"plain", cmd + ",restrict " + key + " bob@laptop", "bob"},
      {"Latin-1 comment", cmd + ",restrict " + key + " caf\xe9 d\xfcsseldorf", "bob"},
      {"bytes ff fe", cmd + ",restrict " + key + " \xff\xfe", "bob"},
      {"NUL byte", cmd + ",restrict " + key + " a\0b"s, "bob"},
      {"invalid UTF-8 in the path", "command=\"/opt/\xc3/zarv bridge --role viewer --as bob\",restrict " + key, "bob"},
      {"invalid UTF-8 after the name", "command=\"/x bridge --role viewer --as bob \xff\" " + key, "bob"},
      {"a long comment", cmd + ",restrict " + key + " " + std::string(200000, 'c'), "bob"},
      {"carriage return inside", cmd + ",restrict " + key + " a\rb", "bob"},
      {"tabs", "command=\"/x bridge --role viewer --as bob\t\"\t" + key + "\tbob", "bob"},
      // Not a grant to either side: the bridge it would start refuses to run.
      {"tabs between the words", "command=\"/x\tbridge\t--role\tviewer\t--as\tbob\"\t" + key, std::nullopt},
      {"no key", cmd, "bob"},
      {"options first", "no-pty," + cmd + " " + key, "bob"},
      {"leading blanks", "   " + cmd + ",restrict " + key, "bob"},
      {"a path with spaces", "command=\"'/opt/my zarv/zarv' bridge --role viewer --as bob\",restrict " + key, "bob"},
      {"a path that holds --as", "command=\"'/opt/x --as eve/zarv' bridge --role viewer --as bob\" " + key, "bob"},
      {"two names", "command=\"/x bridge --role viewer --as bob --as eve\" " + key, "bob"},
      {"no role", "command=\"'/o/ bridge --role x' bridge --as bob\" " + key, "bob", "agent"},
      {"ports", "command=\"/x bridge --role human --as bob --ports a,,b\" " + key, "bob", "human",
       std::vector<std::string>{"a", "", "b"}},
      {"no-break space before the name", "command=\"/x bridge --role viewer --as\xc2\xa0" "bob\" " + key, std::nullopt},
      {"no closing quote", "command=\"/x bridge --role viewer --as bob " + key, std::nullopt},
      {"no name", "command=\"/x bridge --role viewer --as\" " + key, std::nullopt},
      {"commented out", "# " + cmd + " " + key, "bob"},
      {"another key", key + " bob@laptop", std::nullopt},
  };
  // The neighbours hold bytes that are not valid UTF-8, so a removal that decoded and re-encoded
  // the file would show.
  const std::string before = "ssh-rsa AAAAB3 caf\xe9\r\n# \xff\n";
  const std::string after = "ssh-ed25519 AAAA other \x80\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = zarv_daemon::remote::parse_grants(c.line);
    ASSERT_EQ(parsed.size(), c.name ? 1u : 0u);
    zarv_test::write_file(keys_, before + c.line + "\n" + after);
    if (!c.name) {
      // With no grant on the line, grant_as may find no name or find bob, but no other name.
      EXPECT_EQ(zarv_daemon::remote::grant_as(c.line).value_or("bob"), "bob");
      continue;
    }
    EXPECT_EQ(parsed[0].name, *c.name);
    EXPECT_EQ(parsed[0].role, c.role);
    EXPECT_EQ(parsed[0].ports, c.ports);
    EXPECT_EQ(match(*c.name, c.role, c.ports), std::vector<std::string>{c.line});
    auto removed = zarv_daemon::remote::remove_grants(tmp_.path(), *c.name);
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(match(*c.name, c.role, c.ports), std::vector<std::string>{});
    // The neighbours keep their odd bytes, but the "\r\n" of the first line comes back as "\n".
    EXPECT_EQ(zarv_test::read_file(keys_), "ssh-rsa AAAAB3 caf\xe9\n# \xff\n" + after);
  }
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
    // Stands in for the process environment: it answers for HOME alone and reports other variables
    // as unset, so the result does not depend on where the test runs.
    auto env = bridge::Environment::from([&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return c.home;
      return std::nullopt;
    });
    EXPECT_EQ(env.home, fs::path(c.expected)) << c.home.value_or("(unset)");
    EXPECT_EQ(zarv_daemon::remote::authorized_keys_file(env.home).is_absolute(), true);
  }
}
