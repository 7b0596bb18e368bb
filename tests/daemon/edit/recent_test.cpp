// The activity listing over journals written into a temporary ports directory.
#include <gtest/gtest.h>

#include "daemon/edit/recent.h"
#include "store/event.h"
#include "store/segment.h"
#include "support.h"

namespace {

using namespace edit_test;
using zarv_proto::setup::JournalEntry;
using zarv_store::Event;
namespace setup = zarv_daemon::setup;
namespace fs = std::filesystem;

// Nanoseconds in a millisecond: events store nanoseconds, while the listing reports milliseconds.
constexpr int64_t MS = 1000000;

struct RecentTest : ::testing::Test {
  TempDir dir;
  fs::path ports = dir.path() / "ports";

  // Replaces the port's whole journal, so a second call for the same port leaves nothing of the
  // first. Events are written in the order given, and the tests pass them oldest first.
  void journal(const std::string& port, const std::vector<Event>& events) {
    fs::create_directories(ports / port);
    std::string text;
    for (const auto& e : events) text += zarv_store::encode_event_line(e);
    write_file(ports / port / std::string(zarv_store::EVENTS_FILE), text);
  }
  static Event ev(int64_t ms, std::string kind, std::optional<std::string> detail = std::nullopt) {
    return Event{ms * MS, 0, std::move(kind), std::move(detail)};
  }
  // Reads the journals again from disk on each call, so a test can rewrite them between two
  // listings.
  std::vector<JournalEntry> list(uint32_t limit, bool agents_only = false) {
    return setup::recent_in(ports, limit, agents_only).entries;
  }
};

std::vector<uint64_t> times(const std::vector<JournalEntry>& es) {
  std::vector<uint64_t> out;
  for (const auto& e : es) out.push_back(e.time_ms);
  return out;
}

TEST_F(RecentTest, NewestFirstAcrossPortsWithinTheLimit) {
  std::vector<Event> many;
  for (int i = 1; i <= 20; ++i) many.push_back(ev(i * 10, "open"));
  journal("a", many);
  // Events run from 10 to 200 ms, so the newest five are 200 down to 160.
  EXPECT_EQ(times(list(5)), (std::vector<uint64_t>{200, 190, 180, 170, 160}));
  // A limit of zero means no entries, not an unlimited listing.
  EXPECT_TRUE(list(0).empty());

  // Odd times go to a and even times to b, so the right answer has to merge both: 10, 8 and 6 from
  // b, 9 and 7 from a. Taking the newest five of a single port would fail.
  journal("a", {ev(1, "open"), ev(3, "open"), ev(5, "open"), ev(7, "open"), ev(9, "open")});
  journal("b", {ev(2, "open"), ev(4, "open"), ev(6, "open"), ev(8, "open"), ev(10, "open")});
  auto es = list(5);
  EXPECT_EQ(times(es), (std::vector<uint64_t>{10, 9, 8, 7, 6}));
  EXPECT_EQ(es[0].port, "b");
  EXPECT_EQ(es[1].port, "a");
}

TEST_F(RecentTest, PeopleAndSecretsAreNeverListedAndAgentsOnlyKeepsWrites) {
  journal("lab", {ev(1, "human", "ls"), ev(2, "secret_input", "pw"), ev(3, "txn", "{\"principal\":\"bot#1\"}"),
                  ev(4, "open", "ttyUSB0")});
  // The limit is above the four events written, so the two that are gone were dropped for their
  // kind.
  auto all = list(10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, "open");
  EXPECT_EQ(all[0].text, "ttyUSB0");
  EXPECT_EQ(all[1].kind, "txn");
  // With agents_only set, the open event goes too and only the txn entry is left.
  auto agents = list(10, true);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].kind, "txn");
}

TEST_F(RecentTest, WriteDetailsFillTheEntry) {
  journal("lab", {
                     ev(1, "txn", R"({"principal":"bot#1","kind":"exec","payload":"ls","outcome":"ok","decision":"once"})"),
                     ev(2, "txn", "not json"),
                     ev(3, "txn", R"({"principal":7,"kind":"send_raw","payload":null})"),
                     ev(4, "txn"),
                     ev(5, "note", R"({"principal":"x"})"),
                 });
  // Newest first reverses the order of writing: es[0] is the note at 5 ms and es[4] the complete
  // write at 1 ms.
  auto es = list(10);
  ASSERT_EQ(es.size(), 5u);
  const auto& note = es[0];
  EXPECT_EQ(note.text, R"({"principal":"x"})");  // only writes are read as JSON
  EXPECT_EQ(note.principal, std::nullopt);
  const auto& bare = es[1];
  // A write without any detail gets an empty text, not an absent one.
  EXPECT_EQ(bare.text, "");
  EXPECT_EQ(bare.action, std::nullopt);
  const auto& mixed = es[2];
  // The detail parsed as JSON, so no raw text is kept. Its fields are then taken one by one: the
  // number and the null are left absent, while the valid kind still comes through.
  EXPECT_EQ(mixed.text, "");
  EXPECT_EQ(mixed.principal, std::nullopt);  // a number is no text
  EXPECT_EQ(mixed.action, "send_raw");
  EXPECT_EQ(mixed.payload, std::nullopt);
  const auto& text = es[3];
  // A detail that isn't JSON is kept as plain text, so the entry isn't lost.
  EXPECT_EQ(text.text, "not json");
  EXPECT_EQ(text.principal, std::nullopt);
  const auto& full = es[4];
  EXPECT_EQ(full.text, "");
  EXPECT_EQ(full.principal, "bot#1");
  // The kind inside the JSON becomes the action, because the entry's own kind already holds the
  // event's kind, txn.
  EXPECT_EQ(full.action, "exec");
  EXPECT_EQ(full.payload, "ls");
  EXPECT_EQ(full.outcome, "ok");
  EXPECT_EQ(full.decision, "once");
  EXPECT_EQ(full.port, "lab");
  EXPECT_EQ(full.time_ms, 1u);
}

TEST_F(RecentTest, TimesAndOddDirectories) {
  Event before_epoch{-5 * MS, 0, "open", std::nullopt};
  Event sub_ms{1999999, 0, "open", std::nullopt};
  journal("lab", {before_epoch, sub_ms});
  fs::create_directories(ports / "empty");        // no journal
  write_file(ports / "stray.txt", "not a port");  // not a directory
  auto es = list(10);
  ASSERT_EQ(es.size(), 2u);
  // 1999999 ns is just short of 2 ms and is cut to 1, not rounded up.
  EXPECT_EQ(es[0].time_ms, 1u);  // toward zero
  // The reported time is unsigned, so -5 ms is held at 0 instead of wrapping to a huge number.
  EXPECT_EQ(es[1].time_ms, 0u);  // before the epoch

  TempDir nothing;
  // A ports directory that doesn't exist gives an empty listing.
  EXPECT_TRUE(setup::recent_in(nothing.path() / "ports", 10, false).entries.empty());
}

TEST_F(RecentTest, TheReplyStaysWithinItsByteBudget) {
  // 200 entries of about 4 KiB: only the newest that fit in 512 KiB are kept.
  std::vector<Event> big;
  // The details alone come to 800000 bytes against a budget of 524288, so at most 131 entries can
  // fit.
  for (int i = 1; i <= 200; ++i) big.push_back(ev(i, "open", std::string(4000, 'x')));
  journal("lab", big);
  // The limit of 500 is above the 200 events, so only the byte budget can shorten the list.
  auto es = list(500);
  ASSERT_FALSE(es.empty());
  ASSERT_LT(es.size(), 200u);
  size_t total = 0;
  // The two extra bytes per entry match what keep_within counts.
  for (const auto& e : es) total += e.to_json().size() + 2;
  EXPECT_LE(total, setup::RECENT_BUDGET);
  EXPECT_GT(total + es.back().to_json().size() + 2, setup::RECENT_BUDGET);  // one more would not fit
  EXPECT_EQ(es.front().time_ms, 200u);

  // A single newest entry larger than the budget is still returned, alone.
  journal("lab", {ev(1, "open", "small"), ev(2, "open", std::string(600000, 'y'))});
  es = list(10);
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].time_ms, 2u);
}

TEST(RecentBudget, KeepsTheFirstAndCountsTwoBytesMorePerEntry) {
  JournalEntry e;
  e.port = "p";
  e.kind = "k";
  // The cost of one entry as the budget counts it; the budgets below are multiples of it.
  size_t one = e.to_json().size() + 2;
  std::vector<JournalEntry> es(10, e);
  // A budget of exactly three entries keeps three, so the bound is inclusive. One byte less,
  // below, keeps two.
  setup::keep_within(es, one * 3);
  EXPECT_EQ(es.size(), 3u);
  es.assign(10, e);
  setup::keep_within(es, one * 3 - 1);
  EXPECT_EQ(es.size(), 2u);
  es.assign(2, e);
  // Even a budget of zero leaves the first entry, so a listing that has something to show doesn't
  // come back empty.
  setup::keep_within(es, 0);
  EXPECT_EQ(es.size(), 1u);
}

TEST(RecentCap, NeverMoreThanAThousand) {
  TempDir dir;
  fs::create_directories(dir.path() / "ports" / "lab");
  std::string text;
  // The short kind and the absent detail keep entries small, so the cap on their number is reached
  // before the byte budget.
  for (int i = 0; i < 1200; ++i) text += zarv_store::encode_event_line(Event{i * MS, 0, "o", std::nullopt});
  write_file(dir.path() / "ports" / "lab" / std::string(zarv_store::EVENTS_FILE), text);
  // The limit fits an unsigned 32-bit number but not a signed one, so it also checks that a huge
  // request is capped and not read as negative.
  auto es = setup::recent_in(dir.path() / "ports", 4000000000u, false).entries;
  EXPECT_EQ(es.size(), 1000u);
  // The newest thousand are kept, 1199 down to 200, and the oldest 200 are dropped.
  EXPECT_EQ(es.front().time_ms, 1199u);
}

}  // namespace
