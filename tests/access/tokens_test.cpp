/*
 * Exercises the token store from its text form up to its cached reader. The plain tests feed hash,
 * serialize and parse directly, while the fixture tests work on real files below a temporary state
 * directory. There new_token returns the secret text and stores its digest, and verify later
 * matches a presented text against the stored digests. Where a test needs contents that new_token
 * would refuse or could not time exactly, it writes the file itself. The later tests cover locking
 * between processes and the rules by which Cache decides to read again.
 */
#include "access/tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tokens = zarv_daemon::tokens;
namespace remote = zarv_daemon::remote;
using tokens::TokenEntry;

namespace {

// Holds the temporary directory and the paths below it, which each test gets anew. The state
// directory itself is not created here, so tests can observe how the store behaves without one.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("zarv-tok");
    root_ = tmp_->path();
    paths_ = zarv_proto::Paths::under(root_ / "state");
  }
  void TearDown() override { tmp_.reset(); }

  // Reads in binary so that sizes and final bytes are exact. A file that cannot be opened gives an
  // empty string, not a failure.
  std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates and rewrites an existing file in place, so its inode stays the same. The cache test
  // depends on this difference from the store's own writers, which put a new file in its place.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(paths_.home);
    std::ofstream(tokens::tokens_file(paths_), std::ios::binary) << text;
  }
  std::string create(std::string name, std::string role = "owner",
                     std::optional<std::vector<std::string>> ports = std::nullopt,
                     std::optional<uint64_t> expires = std::nullopt) {
    auto t = remote::new_token(paths_, name, role, std::move(ports), expires);
    EXPECT_TRUE(t.has_value()) << t.error();
    // ASSERT cannot be used in a function that returns a value, so after a failed EXPECT the
    // helper still has to return something. value_or gives an empty string where value() would
    // throw.
    return t.value_or("");
  }

  std::optional<zarv_test::TempDir> tmp_;
  std::filesystem::path root_;
  zarv_proto::Paths paths_;
};

// Full digests are pinned because the file stores them as text: another algorithm or upper-case
// digits would leave existing tokens unmatched.
TEST(TokenHash, IsLowerCaseSha256) {
  EXPECT_EQ(tokens::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tokens::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TokenFile, WritesTheIndentedSixKeyFormWithoutFinalNewline) {
  // One entry leaves both optional fields out and the other fills them, so both forms of ports and
  // expires are written. Absent values appear as null; their keys are not dropped.
  std::vector<TokenEntry> list = {
      {"a", "owner", "h1", std::nullopt, std::nullopt, 5},
      {"b", "agent", "h2", std::vector<std::string>{"x", "y"}, 99, 7},
  };
  EXPECT_EQ(tokens::serialize(list),
            "[\n"
            "  {\n    \"name\": \"a\",\n    \"role\": \"owner\",\n    \"hash\": \"h1\",\n    \"ports\": null,\n"
            "    \"expires\": null,\n    \"created\": 5\n  },\n"
            "  {\n    \"name\": \"b\",\n    \"role\": \"agent\",\n    \"hash\": \"h2\",\n    \"ports\": [\n      \"x\",\n"
            "      \"y\"\n    ],\n    \"expires\": 99,\n    \"created\": 7\n  }\n"
            "]");
  EXPECT_EQ(tokens::serialize({}), "[]");
  // The round trip also shows that null reads back as absent, since list holds nullopt there.
  auto back = tokens::parse(tokens::serialize(list));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, list);
}

// An entry may be an object or an array of six values in the order name, role, hash, ports,
// expires, created. In an object, ports and expires may be missing and unknown keys are skipped,
// but a repeated key is an error. The array form lets nothing be left out: five values are refused
// even though two of them are null. A created of -1 is a type error, as the field is unsigned.
TEST(TokenFile, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"([{"name":"a","role":"owner","hash":"h","created":1}])", nullptr},
      {R"([{"name":"a","role":"owner","hash":"h","created":1,"ports":null,"expires":null,"extra":[1]}])", nullptr},
      {R"([["a","owner","h",["p"],3,1]])", nullptr},
      {R"([{"name":"a","role":"owner","hash":"h"}])", "missing field `created`"},
      {R"([{"role":"owner","hash":"h","created":1}])", "missing field `name`"},
      {R"([{"name":"a","name":"b","role":"owner","hash":"h","created":1}])", "duplicate field `name`"},
      {R"([["a","owner","h",null,null]])", "invalid length 5"},
      {R"({"name":"a"})", "invalid type"},
      {R"([{"name":"a","role":"owner","hash":"h","created":-1}])", "invalid type"},
      {"[", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = tokens::parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.text;
      // The expected text is searched for inside the message, so position details around it may
      // change without breaking the test.
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.text << ": " << r.error().display();
    }
  }
  auto r = tokens::parse(R"([{"name":"a","role":"owner","hash":"h","created":1}])");
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].ports);
  EXPECT_FALSE((*r)[0].expires);
}

TEST_F(Tokens, NewTokenStoresOnlyTheDigestPrivately) {
  std::string t = create("laptop");
  // The token is 64 lower-case hexadecimal digits, which stands for 32 bytes.
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string text = read_file(tokens::tokens_file(paths_));
  // The file must not contain the token itself, only its digest. The text returned by new_token
  // therefore cannot be recovered from the file later.
  EXPECT_EQ(text.find(t), std::string::npos);
  EXPECT_NE(text.find(tokens::hash(t)), std::string::npos);
  EXPECT_EQ(text.back(), ']');
  struct stat st;
  ASSERT_EQ(::stat(tokens::tokens_file(paths_).c_str(), &st), 0);
  // The mask leaves just the permission bits, because st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file is still there after new_token has returned, so it is a lasting file beside the
  // list and not a marker removed on unlock.
  ASSERT_EQ(::stat(tokens::lock_file(paths_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fixture did not create this directory, so new_token made it, with access for the owner
  // alone.
  ASSERT_EQ(::stat(paths_.home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left behind.
  for (auto& e : std::filesystem::directory_iterator(paths_.home))
    EXPECT_EQ(e.path().filename().string().find(".tokens-"), std::string::npos) << e.path();

  auto v = tokens::verify(paths_, t);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "laptop");
  EXPECT_EQ(v->role, "owner");
  EXPECT_GT(v->created, 0u);
}

TEST_F(Tokens, SameNameReplacesAndMovesToTheEnd) {
  std::string old = create("a");
  create("b");
  // Replacing a removes its entry and appends the new one: [a, b] becomes [b], then [b, a]. The
  // old token stops verifying at once.
  std::string fresh = create("a", "viewer", std::vector<std::string>{});
  EXPECT_FALSE(tokens::verify(paths_, old));
  auto list = tokens::load(paths_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "b");
  EXPECT_EQ((*list)[1].name, "a");
  EXPECT_EQ((*list)[1].role, "viewer");
  EXPECT_FALSE((*list)[1].ports) << "an empty port list is stored as absent";
  EXPECT_NE(read_file(tokens::tokens_file(paths_)).find("\"ports\": null"), std::string::npos);
  EXPECT_TRUE(tokens::verify(paths_, fresh));
}

// Roles are matched exactly, so Owner with a capital is refused. The name .. is refused although
// it is made of allowed characters, and a single bad port name rejects the whole list.
TEST_F(Tokens, NewTokenRefusals) {
  struct Case {
    std::string name, role;
    std::optional<std::vector<std::string>> ports;
    std::string error;
  } cases[] = {
      {"a", "Owner", std::nullopt, "role must be owner, viewer, or agent"},
      {"a", "", std::nullopt, "role must be owner, viewer, or agent"},
      {"a/b", "owner", std::nullopt, "name `a/b`: use letters, digits, `-`, `_`, `.`"},
      {"..", "owner", std::nullopt, "name `..`: use letters, digits, `-`, `_`, `.`"},
      {"a", "agent", std::vector<std::string>{"ok", "no good"}, "token ports must be valid port names"},
  };
  for (auto& c : cases) {
    auto r = remote::new_token(paths_, c.name, c.role, c.ports, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // No refusal may leave a file behind, so the arguments are checked before anything is written.
  EXPECT_FALSE(std::filesystem::exists(tokens::tokens_file(paths_)));
}

TEST_F(Tokens, VerifyRules) {
  // The expiry is a fixed small number and the time is passed to verify, so the boundary can be
  // tested without waiting: 999 passes and 1000 does not.
  std::string t = create("a", "owner", std::nullopt, 1000);
  EXPECT_TRUE(tokens::verify(paths_, t, 999));
  EXPECT_FALSE(tokens::verify(paths_, t, 1000)) << "valid only while now < expires";
  EXPECT_FALSE(tokens::verify(paths_, t, std::nullopt)) << "a clock before the epoch makes nothing valid";

  // Texts a token cannot be are refused; a stored digest of such a text does not help.
  std::string spaced = "abc def";
  // These two lengths straddle the limit: 4096 characters are accepted, 4097 are not.
  std::string long_text(4097, 'a');
  std::string longest(4096, 'a');
  // The digests of the refused texts are really stored. Otherwise verify would fail simply for
  // want of an entry, and the checks on the text and the role would go untested.
  write_file("[" + std::string(R"({"name":"s","role":"owner","hash":")") + tokens::hash(spaced) +
             R"(","created":1},{"name":"l","role":"owner","hash":")" + tokens::hash(long_text) +
             R"(","created":1},{"name":"m","role":"owner","hash":")" + tokens::hash(longest) +
             R"(","created":1},{"name":"r","role":"admin","hash":")" + tokens::hash("roletoken") +
             R"(","created":1},{"name":"e","role":"viewer","hash":")" + tokens::hash("a+-./=_~Z9") +
             R"(","created":1}])");
  EXPECT_FALSE(tokens::verify(paths_, spaced));
  EXPECT_FALSE(tokens::verify(paths_, long_text));
  EXPECT_FALSE(tokens::verify(paths_, ""));
  EXPECT_TRUE(tokens::verify(paths_, longest));
  EXPECT_FALSE(tokens::verify(paths_, "roletoken")) << "an unknown role never verifies";
  // This text covers the punctuation a token may contain besides letters and digits, and its match
  // shows that the entries listed before it do not stop the search.
  auto e = tokens::verify(paths_, "a+-./=_~Z9");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "e");

  write_file("[not json");
  EXPECT_FALSE(tokens::verify(paths_, longest)) << "an unreadable file verifies nothing";
  EXPECT_FALSE(tokens::load(paths_));
  // new_token has to read the list before adding to it, so a file it cannot parse makes it fail
  // instead of starting a new list.
  EXPECT_FALSE(remote::new_token(paths_, "x", "owner", std::nullopt, std::nullopt));
}

TEST_F(Tokens, CreatingUnderATakenNameReplacesThatToken) {
  // Starts as true so that the first call passes only if new_token really writes false through the
  // pointer.
  bool replaced = true;
  auto first = remote::new_token(paths_, "me", "owner", std::nullopt, std::nullopt, &replaced);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(replaced);
  auto second = remote::new_token(paths_, "me", "viewer", std::nullopt, std::nullopt, &replaced);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(replaced);
  EXPECT_FALSE(tokens::verify(paths_, *first));
  auto now = tokens::verify(paths_, *second);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->role, "viewer");
  auto listed = tokens::load(paths_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// Not even the state directory exists here, so a first start counts as an empty list and not as an
// error.
TEST_F(Tokens, MissingFileIsAnEmptyList) {
  auto l = tokens::load(paths_);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  EXPECT_FALSE(tokens::verify(paths_, "abc"));
}

TEST_F(Tokens, RevokeRemovesByNameAndLeavesTheFileAloneOtherwise) {
  std::string a = create("a");
  std::string b = create("b");
  struct stat before, after;
  ASSERT_EQ(::stat(tokens::tokens_file(paths_).c_str(), &before), 0);
  // An unknown name is a success that holds false. The result has two layers: whether the
  // operation worked, and whether anything was removed.
  auto r = remote::revoke_token(paths_, "nobody");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_EQ(::stat(tokens::tokens_file(paths_).c_str(), &after), 0);
  // A rewrite puts a new file in place of the old one, so an unchanged inode shows that no rewrite
  // took place.
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing removed, nothing rewritten";

  r = remote::revoke_token(paths_, "a");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(tokens::verify(paths_, a));
  EXPECT_TRUE(tokens::verify(paths_, b));
}

TEST_F(Tokens, TooLargeIsRefusedAndKeepsTheOldFile) {
  create("keep");
  std::string before = read_file(tokens::tokens_file(paths_));
  // The hash alone is 1048576 characters, and the keys and brackets around it make the serialized
  // text longer still.
  std::vector<TokenEntry> big(1, TokenEntry{"big", "owner", std::string(1 << 20, 'a'), std::nullopt, std::nullopt, 0});
  auto s = tokens::save(paths_, big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "token file is too large");
  // The size has to be checked before the old file is touched, or a refused save would lose the
  // tokens already stored.
  EXPECT_EQ(read_file(tokens::tokens_file(paths_)), before);
}

TEST_F(Tokens, LockMustBeARegularFile) {
  std::filesystem::create_directories(paths_.home);
  // A FIFO opened for one direction can block until the other end is opened. The call must
  // therefore return with an error and not hang.
  ASSERT_EQ(::mkfifo(tokens::lock_file(paths_).c_str(), 0600), 0);
  auto r = remote::new_token(paths_, "a", "owner", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "token lock is not a regular file");
  std::filesystem::remove(tokens::lock_file(paths_));
  // The link points to a name that does not exist. An open that followed it while creating the
  // lock would make that file, which the check below would find.
  std::filesystem::create_symlink(root_ / "elsewhere", tokens::lock_file(paths_));
  r = remote::new_token(paths_, "a", "owner", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere")) << "the link is not followed";
  // Neither attempt got the lock, so neither may have written the list.
  EXPECT_FALSE(std::filesystem::exists(tokens::tokens_file(paths_)));
}

// Adding a token means reading the list, appending and writing it back. Without a lock held across
// all three steps, two processes could start from the same list and the later write would drop the
// other's entry.
TEST_F(Tokens, ConcurrentCreationsInTwoProcessesAllLand) {
  constexpr int PER_CHILD = 25;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    // The child leaves through _exit on both paths. A normal return would run TearDown in the
    // child and the rest of the test program, and would release the directory that the parent and
    // the other child still use.
    if (kids[k] == 0) {
      for (int i = 0; i < PER_CHILD; ++i)
        if (!remote::new_token(paths_, "p" + std::to_string(k) + "-" + std::to_string(i), "agent", std::nullopt,
                               std::nullopt))
          ::_exit(1);
      ::_exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    // Waiting for both children comes before the load, so the list is complete when it is counted.
    // The exit status carries a failed creation back to the parent.
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto list = tokens::load(paths_);
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (auto& e : *list) names.insert(e.name);
  // The names run from p0-0 to p1-24 and are all different, so nothing is replaced and 2 * 25 = 50
  // must remain.
  EXPECT_EQ(names.size(), 2u * PER_CHILD);
}

// The cache reads the file again exactly when its inode, size or modification time moved; an
// edit that keeps all three (written in place, its time put back) is not seen, which shows
// that nothing else is looked at.
TEST_F(Tokens, CacheReadsAgainOnlyWhenInodeSizeOrTimeChanged) {
  // One cache lives through the whole test, and reads() counts from its construction. Each
  // expected count below builds on the one before, so an added step shifts all that follow.
  tokens::Cache cache(paths_);
  auto names = [&] {
    std::vector<std::string> out;
    auto list = cache.entries();
    EXPECT_TRUE(list);
    // EXPECT does not stop the lambda, so a failed result must be kept from being dereferenced.
    // The double star goes first through the result and then through the handle to the shared
    // list.
    if (list)
      for (const auto& e : **list) out.push_back(e.name);
    return out;
  };
  auto stamp = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(tokens::tokens_file(paths_).c_str(), &st), 0);
    return st;
  };
  auto set_mtime = [&](timespec t) {
    // UTIME_OMIT leaves the access time alone. The modification time is set to the nanosecond, so
    // a time put back compares equal to the original.
    timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, tokens::tokens_file(paths_).c_str(), times, 0), 0);
  };
  // No file: no entries and nothing read.
  EXPECT_TRUE(names().empty());
  // The text has a valid form, so it is refused for want of a file and not by the check on its
  // characters.
  EXPECT_FALSE(cache.verify(std::string(64, 'a'), 1));
  EXPECT_EQ(cache.reads(), 0u);

  std::string one = create("one");
  EXPECT_TRUE(cache.verify(one, tokens::now_seconds()));
  // Six verifications and one listing share a single read.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache.verify(one, tokens::now_seconds()));
  EXPECT_EQ(names(), std::vector<std::string>{"one"});
  EXPECT_EQ(cache.reads(), 1u);

  // The program's writers replace the file: a new inode.
  std::string two = create("two");
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(cache.reads(), 2u);
  ASSERT_TRUE(remote::revoke_token(paths_, "one").value_or(false));
  // The first lookup after the revocation reads the new file and the second uses what it read,
  // which takes the count from 2 to 3.
  EXPECT_FALSE(cache.verify(one, tokens::now_seconds()));
  EXPECT_TRUE(cache.verify(two, tokens::now_seconds()));
  EXPECT_EQ(cache.reads(), 3u);

  // Written in place: same inode. Another size is seen.
  auto entry = [](std::string name) { return TokenEntry{std::move(name), "viewer", std::string(64, '0'), {}, {}, 1}; };
  write_file(tokens::serialize({entry("aaa")}));
  EXPECT_EQ(names(), std::vector<std::string>{"aaa"});
  EXPECT_EQ(cache.reads(), 4u);
  struct stat before = stamp();

  // Same inode and size, its time put back: not read again (the old list stays).
  write_file(tokens::serialize({entry("bbb")}));
  // The time must be put back after the write, because writing moves it.
  set_mtime(before.st_mtim);
  // Guards the premise: if the inode had changed, the next check would fail for a reason that has
  // nothing to do with the cache.
  ASSERT_EQ(stamp().st_ino, before.st_ino);
  EXPECT_EQ(names(), std::vector<std::string>{"aaa"});
  EXPECT_EQ(cache.reads(), 4u);

  // Only the time moves: read again.
  set_mtime({before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec});
  // The bbb written in the step before appears only now, although the contents were not touched in
  // between.
  EXPECT_EQ(names(), std::vector<std::string>{"bbb"});
  EXPECT_EQ(cache.reads(), 5u);

  // Only the inode changes (a copy with the same size and time renamed over it).
  struct stat now = stamp();
  auto copy = tokens::tokens_file(paths_).string() + ".copy";
  // The copy exists beside the original, so the two have different inodes. The name ccc keeps the
  // size equal.
  std::ofstream(copy, std::ios::binary) << tokens::serialize({entry("ccc")});
  timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
  // The time is set before the rename, which keeps a file's modification time, so the inode is all
  // that differs when the cache looks next.
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(copy.c_str(), tokens::tokens_file(paths_).c_str()), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"ccc"});
  EXPECT_EQ(cache.reads(), 6u);

  // A broken file is an error, kept as well until the file changes.
  write_file("[{\"name\":1}]");
  // The text is valid JSON, but the name is a number. Two calls raise the count by one, so a
  // failed parse is remembered just like a list.
  EXPECT_FALSE(cache.entries());
  EXPECT_FALSE(cache.entries());
  EXPECT_EQ(cache.reads(), 7u);
  // Gone again: an empty list without reading.
  std::filesystem::remove(tokens::tokens_file(paths_));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(cache.reads(), 7u);
}

// Texts that cannot be tokens are refused without reading the file.
TEST_F(Tokens, CacheRefusesImplausibleTextsWithoutReading) {
  tokens::Cache cache(paths_);
  // A file has to exist here, otherwise the count would stay 0 whatever text was given. The last
  // text in the loop holds a letter outside ASCII.
  create("one");
  for (std::string bad : {std::string(), std::string(4097, 'a'), std::string("a b"), std::string("a\xc3\xa9")})
    EXPECT_FALSE(cache.verify(bad, tokens::now_seconds())) << bad;
  EXPECT_EQ(cache.reads(), 0u);
  EXPECT_TRUE(tokens::plausible(std::string(4096, 'a')));
  EXPECT_TRUE(tokens::plausible("A+-./=_~9"));
}

}  // namespace
