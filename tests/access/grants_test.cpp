/*
 * Checks how a grant, an authorized_keys line that ties an SSH key to a forced bridge command, is
 * built, read back, added and removed. The first tests work on strings alone: `line_for` builds a
 * line, and the parsing tests read such lines and handwritten ones. The `GrantFiles` tests edit a
 * key file in a temporary home and look at its bytes, modes and directory entries afterwards.
 * Tests that need a lock held elsewhere or a failing write fork a child, which reports through its
 * exit status.
 */
#include "access/grants.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/remotes.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

namespace remote = zarv_daemon::remote;
namespace fs = std::filesystem;
using PortList = std::optional<std::vector<std::string>>;
using zarv_test::read_file;
using zarv_test::write_file;
using namespace std::string_literals;

namespace {

// The key data ends in "x7pQ+/k=", the eight characters that parsing shows after the "…"; the
// expectations below depend on that ending.
constexpr const char* KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx7pQ+/k= alice@laptop";
constexpr const char* EXE = "/usr/local/bin/zarv";

// Builds a line that is expected to be valid. A refusal fails the test with the error text and
// gives back an empty string, so the caller's own comparison still runs.
std::string line_for(std::string name, std::string role = "viewer", PortList ports = std::nullopt,
                     std::string key = KEY, std::string exe = EXE) {
  auto l = remote::grant_line(exe, name, role, ports, key);
  EXPECT_TRUE(l.has_value()) << l.error();
  return l.value_or("");
}

// `lstat` reports a link itself and not its target. The mask drops the file type and keeps the
// permission bits with set-uid, set-gid and sticky.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Nothing can be escaped inside single quotes, so a quote in the text closes the quoting, adds \'
// and opens it again: it's becomes 'it'\''s'.
TEST(ShellQuote, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/usr/local/bin/zarv", "/usr/local/bin/zarv"},
      {"a-b_c.d+e@f:g/1", "a-b_c.d+e@f:g/1"},
      {"/opt/my apps/zarv", "'/opt/my apps/zarv'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::shell_quote(c.in), c.out) << c.in;
}

TEST(GrantLine, WritesTheForcedCommandAndTheTrimmedKey) {
  EXPECT_EQ(line_for("bob", "viewer"),
            "command=\"/usr/local/bin/zarv bridge --role viewer --as bob\",restrict " + std::string(KEY) + "\n");
  // Blanks, tabs and line ends around the key are cut off, since a line break left inside would
  // split the grant in two. The ports are joined by commas without spaces and so stay one shell
  // word.
  EXPECT_EQ(line_for("ci", "agent", std::vector<std::string>{"uart0", "jtag"}, "  \r\n\t" + std::string(KEY) + "  \r\n"),
            "command=\"/usr/local/bin/zarv bridge --role agent --as ci --ports uart0,jtag\",restrict " +
                std::string(KEY) + "\n");
  // An empty port list writes no --ports part.
  EXPECT_EQ(line_for("bob", "human", std::vector<std::string>{}),
            "command=\"/usr/local/bin/zarv bridge --role human --as bob\",restrict " + std::string(KEY) + "\n");
  // A path with a space is quoted for the shell that runs the forced command.
  EXPECT_EQ(line_for("bob", "viewer", std::nullopt, KEY, "/opt/my apps/zarv"),
            "command=\"'/opt/my apps/zarv' bridge --role viewer --as bob\",restrict " + std::string(KEY) + "\n");
}

// The line keeps the comment byte for byte, but parsing joins its words with single spaces: the
// double space and the tab both come back as one space.
TEST(GrantLine, KeepsTheCommentAsSubmitted) {
  std::string key = "ssh-ed25519 AAAAC3Nz+/== bob's  work\tlaptop";
  std::string line = line_for("bob", "viewer", std::nullopt, key);
  EXPECT_EQ(line, "command=\"/usr/local/bin/zarv bridge --role viewer --as bob\",restrict " + key + "\n");
  auto g = remote::parse_grants(line);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].comment, "bob's work laptop");
  // The display form is the key type and the last eight characters of the key data: "AAAAC3Nz+/=="
  // becomes "…C3Nz+/==".
  EXPECT_EQ(g[0].key, "ssh-ed25519 …C3Nz+/==");
}

TEST(GrantLine, TakesEveryKeyTypeTheServerReadsAndPrintableComments) {
  for (std::string type : {"ssh-ed25519", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                           "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"}) {
    // The longest comment here is exactly at the limit and is accepted; one byte more is refused
    // in the test of refusals below.
    for (std::string comment : {std::string(""), std::string("héllo wörld ✓"), std::string(remote::KEY_COMMENT_LIMIT, 'c')}) {
      std::string key = type + " AAAA " + comment;
      auto l = remote::grant_line(EXE, "bob", "viewer", std::nullopt, key);
      ASSERT_TRUE(l.has_value()) << key << ": " << l.error();
      // With an empty comment `key` ends in a space, which the grant drops, so the expected line
      // is built from the trimmed key.
      EXPECT_EQ(*l, "command=\"/usr/local/bin/zarv bridge --role viewer --as bob\",restrict " +
                        std::string(zarv_base::trim(key)) + "\n");
    }
  }
}

// Lines before the first one that looks like a key are skipped and those after it are ignored. A
// second key carried along would stand on a line without the forced command, and the SSH server
// would give it an ordinary login.
TEST(GrantLine, TakesTheFirstPublicKeyLineOnly) {
  std::string text = "# my keys\r\nnot a key\n  ecdsa-sha2-nistp256 AAAAE2Vj= first  \nssh-rsa AAAAB3 second\n";
  EXPECT_EQ(line_for("bob", "viewer", std::nullopt, text),
            "command=\"/usr/local/bin/zarv bridge --role viewer --as bob\",restrict ecdsa-sha2-nistp256 AAAAE2Vj= first\n");
  EXPECT_EQ(line_for("bob", "viewer", std::nullopt, "sk-ssh-ed25519@openssh.com AAAA x"),
            "command=\"/usr/local/bin/zarv bridge --role viewer --as bob\",restrict sk-ssh-ed25519@openssh.com AAAA x\n");
}

// The role is checked before the name, the key and the path: the second row has all four wrong and
// reports only the role. Of several bad ports the first is named, so the empty one is reported and
// not "x y".
TEST(GrantLine, RefusesWithTheFirstFailedCheck) {
  const std::string not_key = "that isn't an SSH public key (it starts with ssh-ed25519, ssh-rsa, ecdsa-…)";
  const std::string damaged = "that public key looks damaged";
  const std::string bad_path =
      "Zarv's path must be absolute and contain no quotes, backslashes, or control characters";
  const std::string unknown_type =
      "that public key's type isn't one the SSH server knows (ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256, …)";
  const std::string unprintable = "that public key's comment must be printable UTF-8";
  const std::string too_long = "that public key's comment is too long (at most 256 bytes)";
  // Each row expects one exact message. The first line that starts like a key is final: in "  sk-
  // \nssh-ed25519 AAAA" the good second line does not help. "sk-" alone is damaged because no key
  // data follows, while "sk- AAAA" has data but an unknown type. The literal "\x85" "b" is split
  // because a hex escape would otherwise take the "b" as another digit.
  struct Case {
    std::string exe, name, role;
    PortList ports;
    std::string key, error;
  } cases[] = {
      {EXE, "bob", "owner", {}, KEY, "role must be agent, viewer, or human"},
      {"relative", "bad name", "owner", {}, "junk", "role must be agent, viewer, or human"},
      {EXE, "bad name", "viewer", {}, KEY, "name `bad name`: use letters, digits, `-`, `_`, `.`"},
      {EXE, " bob ", "viewer", {}, KEY, "name ` bob `: use letters, digits, `-`, `_`, `.`"},
      {EXE, "..", "viewer", {}, KEY, "name `..`: use letters, digits, `-`, `_`, `.`"},
      {EXE, std::string(129, 'a'), "viewer", {}, KEY,
       "name `" + std::string(129, 'a') + "`: use letters, digits, `-`, `_`, `.`"},
      {EXE, "bob", "viewer", {}, "", not_key},
      {EXE, "bob", "viewer", {}, "rsa AAAA\nSSH-RSA AAAA", not_key},
      {EXE, "bob", "viewer", {}, "sk-", damaged},
      {EXE, "bob", "viewer", {}, "  sk-  \nssh-ed25519 AAAA", damaged},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA\"x", damaged},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA c\"omment", damaged},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AA-A", damaged},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA,command=x", damaged},
      {EXE, "bob", "viewer", {}, "ssh-ed25519,command=sh AAAA", unknown_type},
      {EXE, "bob", "viewer", {}, "ssh-ed25519x AAAA", unknown_type},
      {EXE, "bob", "viewer", {}, "ecdsa-sha2-nistp256-cert-v01@openssh.com AAAA", unknown_type},
      {EXE, "bob", "viewer", {}, "sk- AAAA", unknown_type},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA \xff\xfe", unprintable},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA caf\xe9", unprintable},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA bob\x1b[2J@laptop", unprintable},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA bob\rat laptop", unprintable},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA a\xc2\x85" "b", unprintable},
      // Characters that hide or reorder the text around them, wherever the comment is shown.
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA pot\u202Epal@ic", unprintable},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA a\u2066b\u2069", unprintable},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA bob\u200B@laptop", unprintable},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA " + std::string(remote::KEY_COMMENT_LIMIT + 1, 'c'), too_long},
      {EXE, "bob", "viewer", {}, "ssh-ed25519 AAAA " + std::string(100000, 'c'), too_long},
      {"/usr/bin/\xff" "zarv", "bob", "viewer", {}, KEY, "Zarv's path is not valid UTF-8"},
      {"", "bob", "viewer", {}, KEY, bad_path},
      {"zarv", "bob", "viewer", {}, KEY, bad_path},
      {"/opt/it's/zarv", "bob", "viewer", {}, KEY, bad_path},
      {"/opt/\"x\"/zarv", "bob", "viewer", {}, KEY, bad_path},
      {"/opt/a\\b/zarv", "bob", "viewer", {}, KEY, bad_path},
      {"/opt/a\nb/zarv", "bob", "viewer", {}, KEY, bad_path},
      {"/opt/a\xc2\x85" "b/zarv", "bob", "viewer", {}, KEY, bad_path},
      {EXE, "bob", "viewer", std::vector<std::string>{"uart0", "", "x y"}, KEY, "port ``?"},
      {EXE, "bob", "viewer", std::vector<std::string>{"uart0", "a,b"}, KEY, "port `a,b`?"},
  };
  for (const auto& c : cases) {
    auto l = remote::grant_line(c.exe, c.name, c.role, c.ports, c.key);
    // Stops at an unexpected success, since `error()` may only be read when there is no value. The
    // `*l` in the message is evaluated only when the check fails, and then a value is there.
    ASSERT_FALSE(l.has_value()) << c.exe << " " << c.name << " " << c.key << " gave " << *l;
    EXPECT_EQ(l.error(), c.error) << c.exe << " " << c.name << " " << c.key;
  }
}

// A round trip: what `grant_line` wrote must come back through `parse_grants`, `grant_as` and
// `is_grant`. Port order and repeats survive ("b", "a", "b"), and a name of 128 characters is
// still allowed, where 129 is refused above.
TEST(ParseGrants, GivesBackWhatWentIntoEveryLine) {
  struct Case {
    std::string exe, name, role;
    PortList ports;
  } cases[] = {
      {EXE, "bob", "viewer", std::nullopt},
      {EXE, "a", "agent", std::vector<std::string>{"uart0"}},
      {EXE, "x.y-z_1", "human", std::vector<std::string>{"b", "a", "b"}},
      {EXE, std::string(128, 'n'), "viewer", std::vector<std::string>{}},
      {"/opt/my apps/zarv", "bob", "agent", std::vector<std::string>{"p"}},
      // Words inside a quoted path are not the bridge's arguments.
      {"/opt/x --as eve --role human --ports all/zarv", "bob", "viewer", std::vector<std::string>{"p"}},
      {"/opt/a bridge --role human --as eve/zarv", "bob", "viewer", std::nullopt},
      {"/opt/caf\xc3\xa9\xc2\xa0zarv/zarv", "bob", "viewer", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string line = line_for(c.name, c.role, c.ports, KEY, c.exe);
    auto g = remote::parse_grants(line);
    ASSERT_EQ(g.size(), 1u) << line;
    EXPECT_EQ(g[0].name, c.name) << line;
    EXPECT_EQ(g[0].role, c.role) << line;
    // An empty port list leaves no trace in the line, so it reads back as no list at all.
    PortList want = c.ports && !c.ports->empty() ? c.ports : std::nullopt;
    EXPECT_EQ(g[0].ports, want) << line;
    EXPECT_EQ(g[0].key, "ssh-ed25519 …x7pQ+/k=") << line;
    EXPECT_EQ(g[0].comment, "alice@laptop") << line;
    EXPECT_EQ(remote::grant_as(line), c.name) << line;
    EXPECT_TRUE(remote::is_grant(line)) << line;
  }
}

// Eleven lines give six grants. A line is passed over when `--as` or `--role` is missing, when the
// quote is never closed, or, in the "after-an-option" line, when the command follows another
// option and a comma.
TEST(ParseGrants, ReadsHandWrittenLines) {
  std::string text =
      "ssh-ed25519 AAAAplain me@host\r\n"
      "# command=\"zarv bridge --role human --as commented\" is a comment\n"
      "command=\"/z bridge --role viewer\",restrict ssh-rsa AAAA nobody\n"
      "command=\"zarv bridge --as norole\" ssh-rsa AAAAB3xyz\n"
      "command=\"zarv bridge --role x --as spaced\",restrict ssh-ed25519 AAAA0123456789   two  words \r\n"
      "command=\"zarv bridge --role viewer --as emptyports --ports\",restrict ssh-ed25519 Q\n"
      "command=\"zarv bridge --role viewer --as commas --ports ,a,,\",restrict\n"
      "command=\"zarv bridge --role viewer --as unclosed\n"
      "environment=\"A=1\",command=\"zarv bridge --role viewer --as after-an-option\" ssh-ed25519 AAAA\n"
      "no-pty ssh-ed25519 AAAA command=\"x bridge --role agent --as late\" k\n"
      "command=\"zarv --as last bridge --role \",restrict ssh-rsa AAAAB3xyz\n";
  auto g = remote::parse_grants(text);
  ASSERT_EQ(g.size(), 6u);
  // A comment that quotes a grant is read as one: the file has no other way to tell.
  EXPECT_EQ(g[0].name, "commented");
  EXPECT_EQ(g[0].role, "human");
  // The words after the closing quote are read as key type, key data and comment, whatever they
  // are: "is a comment" gives type "is", data "a" and comment "comment".
  EXPECT_EQ(g[0].key, "is …a");
  EXPECT_EQ(g[0].comment, "comment");
  EXPECT_EQ(g[1].name, "spaced");
  EXPECT_EQ(g[1].role, "x");
  // Only the last eight characters are shown, so "AAAA0123456789" becomes "…23456789". Shorter
  // data, such as the "Q" below, is shown whole after the "…".
  EXPECT_EQ(g[1].key, "ssh-ed25519 …23456789");
  EXPECT_EQ(g[1].comment, "two words");
  EXPECT_EQ(g[2].name, "emptyports");
  // `--ports` without a value counts as no port list, not as an empty one.
  EXPECT_EQ(g[2].ports, std::nullopt);
  EXPECT_EQ(g[2].key, "ssh-ed25519 …Q");
  EXPECT_EQ(g[3].name, "commas");
  // Splitting at commas keeps empty pieces: ",a,," gives "", "a", "" and "".
  EXPECT_EQ(g[3].ports, (std::vector<std::string>{"", "a", "", ""}));
  // Nothing follows `restrict` on this line, so type and data are both empty and only the space
  // and the "…" remain.
  EXPECT_EQ(g[3].key, " …");
  EXPECT_EQ(g[3].comment, "");
  // What stands before `command=` is ignored here, including a complete key; type and data are
  // taken from after the closing quote, where only "k" is left.
  EXPECT_EQ(g[4].name, "late");
  EXPECT_EQ(g[4].key, "k …");
  // Nothing follows "--role": the grant is an agent's.
  EXPECT_EQ(g[5].name, "last");
  EXPECT_EQ(g[5].role, "agent");
  EXPECT_EQ(g[5].ports, std::nullopt);
}

// Here the line has to begin with `command="`, and `--as` has to come after `--role`; a `from=`
// option in front is enough to say no. Unlike `parse_grants`, these two functions accept a quote
// that is never closed. An empty name still makes a grant, but `grant_as` gives nothing for it.
TEST(IsGrant, NeedsACommandThatRunsTheBridgeWithRoleAndName) {
  struct Case {
    std::string line;
    bool grant;
    std::optional<std::string> as;
  } cases[] = {
      {"ssh-ed25519 AAAA", false, std::nullopt},
      {"command=\"zarv bridge --role viewer --as bob\" k", true, "bob"},
      {"command=\"zarv bridge --role viewer --as \" k", true, std::nullopt},
      {"command=\"zarv bridge --role viewer --as bob", true, "bob"},
      {"command=zarv bridge --role viewer --as bob", false, std::nullopt},
      {"command=\"zarv bridge --as bob --role x\" k", false, std::nullopt},
      {"command=\"/bin/sh\" k bridge --role x --as bob", false, std::nullopt},
      {"from=\"10.0.0.1\",command=\"zarv bridge --role viewer --as bob\" k", false, std::nullopt},
      {"command=\"zarv  bridge --role viewer --as bob\" k", true, "bob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote::is_grant(c.line), c.grant) << c.line;
    EXPECT_EQ(remote::grant_as(c.line), c.as) << c.line;
  }
  // The same empty name keeps the line out of the parsed list, although `is_grant` says yes to
  // such a line.
  EXPECT_EQ(remote::parse_grants("command=\"zarv bridge --role viewer --as \",restrict k d").size(), 0u);
}

// Only the temporary directory exists at first: neither the home nor its .ssh is created here, so
// a test that writes files must make them itself. The members build on each other and must stay in
// this order.
class GrantFiles : public ::testing::Test {
 protected:
  zarv_test::TempDir tmp_{"zarv-grants"};
  fs::path home_ = tmp_.path() / "home";
  fs::path keys_ = home_ / ".ssh" / "authorized_keys";

  // The sorted names in .ssh, used to show that an edit leaves no temporary file behind.
  std::vector<std::string> dir_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_ / ".ssh")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(GrantFiles, AddCreatesPrivateFilesAndAppends) {
  ::umask(022);
  std::string bob = line_for("bob");
  ASSERT_TRUE(remote::add_grant(home_, bob).has_value());
  // With the umask at 022, default creation modes would give 0755 and 0644, so 0700 and 0600 must
  // come from `add_grant` itself.
  EXPECT_EQ(mode_of(home_ / ".ssh"), 0700u);
  EXPECT_EQ(mode_of(keys_), 0600u);
  EXPECT_EQ(mode_of(home_ / ".ssh" / ".zarv-keys.lock"), 0600u);
  EXPECT_EQ(read_file(keys_), bob);
  // No duplicate check: the same line twice is two lines.
  ASSERT_TRUE(remote::add_grant(home_, bob).has_value());
  EXPECT_EQ(read_file(keys_), bob + bob);
}

TEST_F(GrantFiles, AddEndsAnUnfinishedLastLineAndResetsTheMode) {
  fs::create_directories(home_ / ".ssh");
  ::chmod((home_ / ".ssh").c_str(), 0755);
  // The missing line end is the point: appended directly, the grant would become part of this
  // key's comment and would grant nothing.
  write_file(keys_, "ssh-rsa AAAA mine");
  ::chmod(keys_.c_str(), 0644);
  std::string bob = line_for("bob");
  ASSERT_TRUE(remote::add_grant(home_, bob).has_value());
  EXPECT_EQ(read_file(keys_), "ssh-rsa AAAA mine\n" + bob);
  EXPECT_EQ(mode_of(keys_), 0600u);
  // An existing .ssh keeps its mode.
  EXPECT_EQ(mode_of(home_ / ".ssh"), 0755u);
}

TEST_F(GrantFiles, AddRefusesLinksAndOversizedFiles) {
  fs::create_directories(home_ / ".ssh");
  write_file(tmp_.path() / "elsewhere", "x\n");
  // Writing through the link would change a file outside .ssh, so the target's content is compared
  // as well as the refusal.
  fs::create_symlink(tmp_.path() / "elsewhere", keys_);
  EXPECT_FALSE(remote::add_grant(home_, line_for("bob")).has_value());
  EXPECT_EQ(read_file(tmp_.path() / "elsewhere"), "x\n");
  // Removes the link and not its target; otherwise the big file below would be written into
  // "elsewhere".
  fs::remove(keys_);

  // One byte past the limit. The size checked afterwards shows that nothing was appended before
  // the refusal.
  write_file(keys_, std::string(remote::AUTHORIZED_KEYS_LIMIT + 1, '#'));
  EXPECT_FALSE(remote::add_grant(home_, line_for("bob")).has_value());
  EXPECT_EQ(fs::file_size(keys_), remote::AUTHORIZED_KEYS_LIMIT + 1);
}

TEST_F(GrantFiles, LockMustBeARegularFile) {
  fs::create_directories(home_ / ".ssh");
  // A FIFO can block whoever opens it until another process opens the other end, so this test
  // would hang if the lock were opened without regard to that.
  ASSERT_EQ(::mkfifo((home_ / ".ssh" / ".zarv-keys.lock").c_str(), 0600), 0);
  auto lock = remote::key_lock(home_ / ".ssh");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().display(), "SSH key lock is not a regular file");
  fs::remove(home_ / ".ssh" / ".zarv-keys.lock");
  // The link points at nothing. An open that creates files and follows links would make "target",
  // which the last check rules out.
  fs::create_symlink(tmp_.path() / "target", home_ / ".ssh" / ".zarv-keys.lock");
  EXPECT_FALSE(remote::key_lock(home_ / ".ssh").has_value());
  EXPECT_FALSE(fs::exists(tmp_.path() / "target"));
}

TEST_F(GrantFiles, LockExcludesAnotherProcessUntilDropped) {
  fs::create_directories(home_ / ".ssh");
  auto held = remote::key_lock(home_ / ".ssh");
  ASSERT_TRUE(held.has_value());
  // Tells whether another process can take the lock. The child opens the file anew because `flock`
  // belongs to the open file: through a descriptor inherited from the parent it would share the
  // parent's lock and succeed. `LOCK_NB` makes it fail at once instead of waiting.
  auto try_in_child = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open((home_ / ".ssh" / ".zarv-keys.lock").c_str(), O_RDWR);
      ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed open in the child also counts as "not free"; the later success shows that the file
    // can be opened. Having waited for the child also means that no inherited copy of the
    // descriptor keeps the lock alive.
    return WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(try_in_child());
  // Drops the lock inside the result, which itself stays a success.
  held->reset();
  EXPECT_TRUE(try_in_child());
}

TEST_F(GrantFiles, RemoveKeepsEveryOtherLineInOrder) {
  // Two grants of the same name with different roles must both go, while "bobby", which only
  // starts with that name, stays.
  std::string bob = line_for("bob"), bob2 = line_for("bob", "agent", std::vector<std::string>{"p"});
  std::string bobby = line_for("bobby"), eve = line_for("eve");
  fs::create_directories(home_ / ".ssh");
  // Lines of other keys are bytes, whatever their encoding, and stay as they were.
  const std::string latin1 = "ssh-rsa AAAA caf\xe9 \xff\xfe\0x"s;
  write_file(keys_, "ssh-rsa AAAA mine\r\n" + bob + "\n# note\r\n" + bobby + latin1 + "\n" + bob2 + eve +
                        "last-no-newline");
  ::chmod(keys_.c_str(), 0644);
  auto n = remote::remove_grants(home_, "bob");
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(*n, 2u);
  // A rewrite ends each kept line with a plain "\n": the carriage returns are gone and the last
  // line gains its end. The empty line after the first removed grant was a line of its own and
  // stays.
  EXPECT_EQ(read_file(keys_), "ssh-rsa AAAA mine\n\n# note\n" + bobby + latin1 + "\n" + eve + "last-no-newline\n");
  EXPECT_EQ(mode_of(keys_), 0600u);
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{".zarv-keys.lock", "authorized_keys"}));
}

TEST_F(GrantFiles, EveryEditReadsTheWholeFileUpToTheLimit) {
  fs::create_directories(home_ / ".ssh");
  const std::string bob = line_for("bob");
  // Far past a mebibyte of other keys, a grant is still added and removed.
  const std::string others(3 << 20, '#');
  write_file(keys_, others + "\n" + bob);
  ASSERT_TRUE(remote::add_grant(home_, line_for("eve")).has_value());
  // A failure turns into 99 and so cannot pass for a real count.
  EXPECT_EQ(remote::remove_grants(home_, "bob").value_or(99), 1u);
  EXPECT_EQ(read_file(keys_), others + "\n" + line_for("eve"));
  // Past the limit, the one reader refuses the file for every editor alike.
  const std::string huge = bob + std::string(remote::AUTHORIZED_KEYS_LIMIT, '#');
  // The grant is at the very start, within reach of a shortened read, yet the file is refused
  // whole. Editing only the part that was read would lose the rest on writing back.
  write_file(keys_, huge);
  auto removed = remote::remove_grants(home_, "bob");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().display(), "SSH grant file is too large");
  // The message names the file to edit and carries the cause, because the key still works after a
  // failed removal.
  EXPECT_EQ(remote::revoke_failed("bob", keys_, removed.error()),
            "bob's key can still connect: edit " + keys_.string() + " by hand (SSH grant file is too large)");
  EXPECT_EQ(fs::file_size(keys_), huge.size());
}

// The file stays in place with no bytes in it instead of being deleted.
TEST_F(GrantFiles, RemoveOfTheOnlyGrantLeavesAnEmptyFile) {
  ASSERT_TRUE(remote::add_grant(home_, line_for("bob")).has_value());
  EXPECT_EQ(remote::remove_grants(home_, "bob").value_or(99), 1u);
  EXPECT_EQ(read_file(keys_), "");
}

TEST_F(GrantFiles, RemoveWithoutAMatchTouchesNothing) {
  // No .ssh at all: nothing is created.
  EXPECT_EQ(remote::remove_grants(home_, "bob").value_or(99), 0u);
  EXPECT_FALSE(fs::exists(home_));
  // No file.
  fs::create_directories(home_ / ".ssh");
  EXPECT_EQ(remote::remove_grants(home_, "bob").value_or(99), 0u);
  EXPECT_FALSE(fs::exists(keys_));
  // Other names only; the carriage returns stay.
  std::string text = "ssh-rsa AAAA\r\n" + line_for("bobby") + "no newline";
  write_file(keys_, text);
  // The inode number is kept for comparison: replacing the file with a newly written one would
  // change it even if the content were the same.
  struct stat before {};
  ::stat(keys_.c_str(), &before);
  EXPECT_EQ(remote::remove_grants(home_, "bob").value_or(99), 0u);
  // A name is matched exactly, never trimmed.
  EXPECT_EQ(remote::remove_grants(home_, " bobby").value_or(99), 0u);
  struct stat after {};
  ::stat(keys_.c_str(), &after);
  EXPECT_EQ(read_file(keys_), text);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(GrantFiles, FailedRemoveLeavesTheFileAndNoTemporary) {
  std::string text = line_for("bob") + line_for("eve");
  fs::create_directories(home_ / ".ssh");
  write_file(keys_, text);
  // A file size limit makes writing the new file fail, even for root.
  pid_t pid = ::fork();
  // The limit is set in a child because it holds for the whole process, and a lowered hard limit
  // cannot be raised again without privilege. Leaving through `_exit` skips the destructors, so
  // the child does not delete the temporary directory that the parent still needs.
  if (pid == 0) {
    // By default a write past the limit kills the process with this signal. Ignored, it lets the
    // write return an error, which `remove_grants` must then handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto n = remote::remove_grants(home_, "bob");
    ::_exit(n.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child exits with 0 when the removal failed as wanted. `WIFEXITED` is checked too, so a
  // child ended by a signal does not pass.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(keys_), text);
  // The lock file may stay after a failure, but a half-written new key file may not.
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{".zarv-keys.lock", "authorized_keys"}));
}

}  // namespace
