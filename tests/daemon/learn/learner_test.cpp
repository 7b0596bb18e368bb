// The learner over real recordings: where a scan starts and stops, prompts, phantom lines,
// the chatter window, and keeping its progress when the reader fails half way.
#include "daemon/learn/learner.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>

#include <filesystem>
#include <functional>
#include <string>

#include "store/log_reader.h"
#include "store/port_log.h"
#include "temp_dir.h"

namespace {

using zarv_daemon::learn::Facts;
using zarv_daemon::learn::Learner;
using zarv_store::LogReader;
using zarv_store::PortLog;

constexpr int64_t T0 = 1'700'000'000'000'000'000;
constexpr int64_t SECOND = 1'000'000'000;

// Line `i`, `size` bytes with its newline.
std::string numbered(int i, size_t size) {
  std::string s = "line " + std::to_string(i) + " ";
  s.resize(size - 1, '.');
  return s + "\n";
}

struct Recording {
  zarv_store_test::TempDir tmp;
  std::filesystem::path dir = tmp / "port";
  PortLog log;
  explicit Recording(uint64_t segment_limit = zarv_store::SEGMENT_LIMIT)
      : log(*PortLog::open_with(tmp / "port", segment_limit, zarv_store::TOTAL_LIMIT)) {}
  void add(std::string_view bytes, int64_t time = T0) { ASSERT_TRUE(log.append(bytes, time)); }
  LogReader reader() const { return LogReader(dir); }
};

TEST(LearnerScan, EmptyRecordingChangesNothing) {
  zarv_store_test::TempDir tmp;
  Learner l;
  ASSERT_TRUE(l.scan(LogReader(tmp / "missing")));
  EXPECT_EQ(l.next(), 0u);
  EXPECT_EQ(l.facts(), Facts{});
}

TEST(LearnerScan, TheUnfinishedLineIsAPromptUntilItEnds) {
  Recording r;
  r.add("U-Boot 2024.01\r\nroot@gw:~# ");
  Learner l;
  ASSERT_TRUE(l.scan(r.reader()));
  EXPECT_EQ(l.facts().lines, 1u);
  EXPECT_EQ(l.next(), 16u);  // the first byte of the unfinished line
  EXPECT_EQ(l.facts().shell_prompt, "root@gw:~#");
  EXPECT_EQ(l.facts().hostname, "gw");

  r.add("uname -a\r\n");
  ASSERT_TRUE(l.scan(r.reader()));
  EXPECT_EQ(l.facts().lines, 2u);  // completed once, learned once
  EXPECT_EQ(l.next(), r.log.cursor());
  ASSERT_TRUE(l.scan(r.reader()));
  EXPECT_EQ(l.facts().lines, 2u);
}

TEST(LearnerScan, FarBehindStartsTwoMiBBeforeTheHead) {
  Recording r;
  // Distinct lines, slower than the line rate, so that none looks replayed.
  for (int i = 0; i < 5 * 1024; ++i) r.add(numbered(i, 1024), T0 + i * SECOND / 10);
  Learner l;
  ASSERT_TRUE(l.scan(r.reader()));
  EXPECT_TRUE(l.facts().history_limited);
  EXPECT_EQ(l.facts().lines, 2048u);
  EXPECT_EQ(l.next(), 5u << 20);

  // A learner that keeps up does not mark its history.
  Learner near = Learner::resume(Facts{}, (5u << 20) - 10 * 1024);
  ASSERT_TRUE(near.scan(r.reader()));
  EXPECT_FALSE(near.facts().history_limited);
  EXPECT_EQ(near.facts().lines, 10u);
}

TEST(LearnerScan, AReaderErrorKeepsWhatWasLearned) {
  // Two segments; the second one's index cannot be read on the first pass.
  Recording r(300 * 1024);
  for (int i = 0; i < 5000; ++i) r.add(numbered(i, 100), T0 + i * SECOND / 100);
  auto segments = r.reader().segments();
  ASSERT_TRUE(segments);
  ASSERT_GE(segments->size(), 2u);
  auto idx = r.dir / zarv_store::segment_idx_name((*segments)[1].start);
  // Nobody may read that index. Root still could: the scan runs with another user's file
  // access rights, to whom the rest of the recording is opened up.
  namespace fs = std::filesystem;
  fs::permissions(idx, fs::perms::none);
  for (const auto& e : fs::directory_iterator(r.dir))
    if (e.path() != idx) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  for (const fs::path& d : {r.dir, r.dir.parent_path()})  // the port's directory and the temporary one
    fs::permissions(d, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  Learner l;
  const auto group_was = ::setfsgid(65534);
  const auto was = ::setfsuid(65534);
  auto failed = l.scan(r.reader());
  ::setfsuid(static_cast<uid_t>(was));
  ::setfsgid(static_cast<gid_t>(group_was));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().root(), "Permission denied (os error 13)") << failed.error().display();
  uint64_t learned = l.facts().lines;
  EXPECT_GT(learned, 0u) << failed.error().display();
  EXPECT_LT(learned, 5000u);
  EXPECT_EQ(l.next(), learned * 100);

  std::filesystem::remove(idx);
  ASSERT_TRUE(l.scan(r.reader()));
  EXPECT_EQ(l.facts().lines, 5000u);  // nothing learned twice
  EXPECT_EQ(l.next(), 500000u);
}

TEST(LearnerScan, ALearnerResumesFromItsPosition) {
  Recording r;
  r.add("Linux version 6.1.0 (x)\nmore\n");
  Learner first;
  ASSERT_TRUE(first.scan(r.reader()));
  r.add("Kernel panic - not syncing: x\n");
  Learner again = Learner::resume(first.facts(), first.next());
  ASSERT_TRUE(again.scan(r.reader()));
  EXPECT_EQ(again.facts().lines, 3u);
  EXPECT_EQ(again.facts().kernel, "6.1.0");
  EXPECT_EQ(again.facts().trouble.at("kernel panic").count, 1u);
}

TEST(LearnerLine, PhantomRepeatsTeachNothing) {
  const std::string echo = "abcdefghij0123456789";
  Learner timed, untimed;
  for (int i = 0; i < 500; ++i) {
    timed.line(echo, T0);
    untimed.line(echo, std::nullopt);
  }
  EXPECT_EQ(untimed.facts().lines, 500u);
  EXPECT_LT(timed.facts().lines, 450u);
  EXPECT_GT(timed.facts().lines, 300u);
}

TEST(LearnerPrompt, Table) {
  struct Step {
    std::string text;
    bool partial;  // an unfinished last line; else a complete line
  };
  struct Case {
    std::vector<Step> steps;
    std::optional<std::string> shell, host, login, issue;
    bool password = false;
  } cases[] = {
      {{{"root@gw:~# ", true}}, "root@gw:~#", "gw", {}, {}},
      {{{"# ls", false}}, {}, {}, {}, {}},
      {{{"# ", true}}, "#", {}, {}, {}},
      {{{"root@gw:~# ", true}, {"# ", true}}, "root@gw:~#", "gw", {}, {}},
      {{{"Debian GNU/Linux 12 myhost ttyS0", false}, {"", false}, {"myhost login: ", true}},
       {}, "myhost", "myhost login:", "Debian GNU/Linux 12"},
      {{{"myhost login: ", true}, {"Password: ", true}}, {}, "myhost", "myhost login:", {}, true},
      {{{"Password: ", true}}, {}, {}, {}, {}, false},
      {{{std::string(290, ' ') + "root@gw:~# ", true}}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Learner l;
    for (const Step& s : c.steps) {
      if (s.partial)
        l.prompt(s.text, true);
      else
        l.line(s.text, std::nullopt);
    }
    const Facts& f = l.facts();
    std::string what = c.steps.back().text;
    EXPECT_EQ(f.shell_prompt, c.shell) << what;
    EXPECT_EQ(f.hostname, c.host) << what;
    EXPECT_EQ(f.login_prompt, c.login) << what;
    EXPECT_EQ(f.os_issue, c.issue) << what;
    EXPECT_EQ(f.password_prompt, c.password) << what;
  }
}

TEST(LearnerPrompt, BootLoaderPrompts) {
  Learner l;
  l.line("U-Boot 2024.01 (Jan 01 2024)", std::nullopt);
  l.prompt("=> ", true);
  EXPECT_EQ(l.facts().uboot_prompt, "=>");
  // A vendor prompt the classifier does not know, while the console is in the boot loader.
  l.prompt("Vendor-1.2> ", true);
  EXPECT_EQ(l.facts().uboot_prompt, "Vendor-1.2>");
}

std::vector<int64_t> even(size_t n, int64_t span) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(T0 + static_cast<int64_t>(i) * (span / static_cast<int64_t>(n - 1)));
  return out;
}

// A scan over lines "line N" (distinct) at the given times, each printed by `source`.
Facts chatter_of(const std::vector<int64_t>& times, const std::function<std::string(size_t)>& text) {
  Recording r;
  for (size_t i = 0; i < times.size(); ++i) r.add(text(i) + "\n", times[i]);
  Learner l;
  EXPECT_TRUE(l.scan(r.reader()));
  return l.facts();
}

std::string distinct(size_t i) { return "line " + std::to_string(i); }

TEST(LearnerChatter, RatesAndThresholds) {
  EXPECT_FALSE(chatter_of(even(199, 60 * SECOND), distinct).chatter);

  Facts f = chatter_of(even(4000, 90 * SECOND), distinct);
  ASSERT_TRUE(f.chatter);
  EXPECT_EQ(f.chatter->per_minute, 2666u);

  f = chatter_of(even(300, 600 * SECOND), distinct);
  ASSERT_TRUE(f.chatter);
  EXPECT_NEAR(f.chatter->per_minute, 30, 1);
  EXPECT_EQ(f.chatter->as_of, even(300, 600 * SECOND).back());

  EXPECT_FALSE(chatter_of(even(300, 300 * 60 * SECOND), distinct).chatter);
  // A short span counts only for a full window.
  EXPECT_FALSE(chatter_of(even(3000, 30 * SECOND), distinct).chatter);
}

TEST(LearnerChatter, SourcesAndRepeats) {
  auto text = [](size_t i) -> std::string {
    if (i % 8 == 0) return "[  " + std::to_string(i) + ".000001] kernel says " + std::to_string(i);
    if (i % 400 == 1) return "Jan  1 00:00:00 host rare: x " + std::to_string(i);
    if (i % 4 == 2) return "ping";
    return distinct(i);
  };
  Facts f = chatter_of(even(4000, 10 * 60 * SECOND), text);
  ASSERT_TRUE(f.chatter);
  EXPECT_EQ(f.chatter->sources, std::vector<std::string>{"kernel"});
  EXPECT_EQ(f.chatter->repeats, std::vector<std::string>{"ping"});
}

}  // namespace
