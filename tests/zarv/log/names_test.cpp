/*
 * Checks how text typed by a user becomes a time, a log position or a recording's directory, and
 * which exact message comes back when it cannot. The duration and cursor tests are pure calls with
 * fixed inputs. The directory test uses the fixture's temporary root and builds up its contents as
 * it goes, so its steps depend on their order.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "recording.h"
#include "zarv/log/names.h"

namespace zl = zarv::log;

namespace {

// A fixed present in nanoseconds keeps the results exact; the largest accepted duration goes below
// zero from here and still fits int64_t.
constexpr int64_t NOW = 2'000'000'000'000'000'000;
constexpr int64_t S = 1'000'000'000;

TEST(AgoNs, DurationsBeforeNow) {
  struct Case {
    const char* text;
    // 9223372036 is the last whole number of seconds whose nanoseconds fit int64_t; 9223372037 is
    // refused below.
    int64_t seconds;
  } cases[] = {{"90", 90}, {"0", 0}, {"30s", 30}, {"10m", 600}, {"2h", 7200}, {"1d", 86400}, {"9223372036", 9223372036}};
  for (const auto& c : cases) {
    auto t = zl::ago_ns(c.text, NOW);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, NOW - c.seconds * S) << c.text;
  }
}

TEST(AgoNs, RefusedForms) {
  for (const char* text : {"", "1h30m", "now", "5l", "s", "10x", "10ss", "-5", " 5", "5 ", "1.5h", "c:12", "start",
                           "99999999999999999999"}) {
    auto t = zl::ago_ns(text, NOW);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().display(), fmt::format("bad --since `{}` (try 30s, 10m, 2h, start, c:1234)", text));
  }
  // These have a valid form but overflow as nanoseconds: 153722868m is 9223372080 s, just past the
  // limit. The twenty nines above do not even fit 64 unsigned bits and get the message for a bad
  // form.
  for (const char* text : {"9223372037", "106751992d", "18446744073709551615s", "153722868m"}) {
    auto t = zl::ago_ns(text, NOW);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().display(), fmt::format("--since duration `{}` is too large", text));
  }
}

TEST(ParseCursor, IntegerForms) {
  EXPECT_EQ(zl::parse_cursor("1234").value(), 1234u);
  EXPECT_EQ(zl::parse_cursor("+7").value(), 7u);
  EXPECT_EQ(zl::parse_cursor("18446744073709551615").value(), UINT64_MAX);
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {{"", "cannot parse integer from empty string"},
             {"+", "invalid digit found in string"},
             {"-1", "invalid digit found in string"},
             {"12a", "invalid digit found in string"},
             {"18446744073709551616", "number too large to fit in target type"}};
  for (const auto& c : bad) {
    auto r = zl::parse_cursor(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

using Resolve = zarv_test::Ports;

TEST_F(Resolve, NamesAndRefusals) {
  // This must run before any directory is made, since an empty root has its own message.
  auto none = zl::resolve(root_, "board");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "nothing recorded yet — attach to a port first (`zarv attach PORT`)");

  std::filesystem::create_directories(dir("board"));
  std::filesystem::create_directories(dir("ttyUSB0"));
  std::ofstream(root_ / "stray-file") << "x";  // files are not recordings
  std::filesystem::create_directory_symlink(dir("board"), dir("linked"));

  for (const char* name : {"board", "cu.board", "tty.board", "/dev/cu.board", "/dev/tty.board", "/dev/board"}) {
    auto r = zl::resolve(root_, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, dir("board")) << name;
  }
  // The tty here belongs to the name: the prefix taken off is "tty." with its dot.
  EXPECT_EQ(zl::resolve(root_, "/dev/ttyUSB0").value(), dir("ttyUSB0"));
  EXPECT_EQ(zl::resolve(root_, "linked").value(), dir("linked"));

  // A name that is empty once its prefix is gone is refused too, and the message quotes what was
  // typed.
  for (const char* name : {"..", ".", "", "/dev/", "a/b", "cu.", "a\\b"}) {
    auto r = zl::resolve(root_, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), fmt::format("invalid port name `{}`", name));
  }
  auto missing = zl::resolve(root_, "/dev/cu.gw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no recording for `/dev/cu.gw`; recorded ports: board, linked, ttyUSB0");

  // The symlink to a directory counts as a recording, the stray file does not, and the list comes
  // sorted by name.
  auto dirs = zl::port_dirs(root_);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0].first, "board");
  EXPECT_EQ(dirs[2].first, "ttyUSB0");
  EXPECT_TRUE(zl::port_dirs(root_ / "absent").empty());
}

}  // namespace
