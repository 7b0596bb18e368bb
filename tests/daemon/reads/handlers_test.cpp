// The log reads against a port table of their own, without a daemon: what they ask of the
// table and what they answer from a real recording.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/reads/reads.h"
#include "store/live_tail.h"
#include "store/port_log.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zarv_daemon;
using zarv_proto::Reply;
using R = zarv_proto::Request;

// A port table of named recordings; remembers every lookup.
class Table final : public daemon::PortLookup {
 public:
  struct Asked {
    std::string name;
    bool adopt = false;
  };
  std::vector<Asked> asked;

  void add(const std::string& name, const std::filesystem::path& dir,
           std::shared_ptr<const zarv_store::LiveTail> tail = nullptr, uint64_t head = 0) {
    auto [tx, rx] = zarv_rt::Mailbox<actor::ActorMsg>::make();
    actor::Status status;
    status.head = head;
    auto [stx, srx] = zarv_rt::Watch<actor::Status>::make(status);
    inboxes_.push_back(std::move(rx));
    statuses_.insert_or_assign(name, std::move(stx));
    ports_.insert_or_assign(name, daemon::PortHandle{name, tx, srx, dir, std::make_shared<std::atomic<uint32_t>>(0),
                                                     true, std::move(tail)});
  }
  // The port's actor publishes a new head.
  void publish(const std::string& name, uint64_t head) {
    statuses_.at(name).send_if_modified([&](actor::Status& s) {
      s.head = head;
      return true;
    });
  }

  std::expected<Resolved, std::string> resolve(std::string_view name, bool adopt) override {
    asked.push_back({std::string(name), adopt});
    auto it = ports_.find(std::string(name));
    if (it == ports_.end()) return std::unexpected("the table has no " + std::string(name));
    return Resolved{it->second};
  }
  std::vector<daemon::PortHandle> handles() const override {
    std::vector<daemon::PortHandle> out;
    for (const auto& [name, h] : ports_) out.push_back(h);
    return out;
  }
  std::optional<config::PortSettings> settings(std::string_view) const override { return std::nullopt; }

 private:
  std::map<std::string, daemon::PortHandle> ports_;
  std::vector<zarv_rt::Mailbox<actor::ActorMsg>::Receiver> inboxes_;
  std::map<std::string, zarv_rt::Watch<actor::Status>::Sender> statuses_;
};

class Reads : public ::testing::Test {
 protected:
  // A recording of `bytes` under the port's name, in the table.
  void record(const std::string& port, std::string_view bytes) {
    auto dir = tmp_ / port;
    auto log = zarv_store::PortLog::open(dir);
    ASSERT_TRUE(log) << log.error().display();
    ASSERT_TRUE(log->append(bytes, 1'700'000'000'000'000'000));
    ASSERT_TRUE(log->sync());
    table_.add(port, dir);
  }

  using Read = std::function<asio::awaitable<Reply>(agent::ReadDeps)>;

  // Starts a read; its reply lands in the returned slot.
  std::shared_ptr<std::optional<Reply>> start(Read read) {
    auto got = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(
        io_,
        [](Read read, agent::ReadDeps deps, std::shared_ptr<std::optional<Reply>> got) -> asio::awaitable<void> {
          auto pending = read(deps);
          *got = co_await std::move(pending);
        }(std::move(read), agent::ReadDeps{table_, pool_, clock_}, got),
        asio::detached);
    return got;
  }
  // Runs the io thread until `done` holds (the pool works meanwhile); false after 20 s.
  bool run_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < end) io_.run_for(5ms);
    return done();
  }
  Reply reply_of(const std::shared_ptr<std::optional<Reply>>& got) {
    EXPECT_TRUE(run_until([&] { return got->has_value(); })) << "no reply";
    return got->value_or(Reply::Error{"no reply"});
  }
  Reply call(Read read) { return reply_of(start(std::move(read))); }

  zarv_test::TempDir tmp_{"zreads"};
  asio::io_context io_;
  // The io thread waits for the pool's scans with nothing of its own to run.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{1};
  std::shared_ptr<zarv_test::TestClock> clock_ = std::make_shared<zarv_test::TestClock>();
  Table table_;
};

TEST_F(Reads, NoReadAdoptsADeviceAndTheTablesRefusalIsTheReply) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<Reply>(agent::ReadDeps)> read;
  };
  std::vector<Case> cases = {
      {"tail", [](agent::ReadDeps d) { return agent::tail(R::Tail{"ttyUSB7", 10, 4096, false}, d); }},
      {"read", [](agent::ReadDeps d) { return agent::read(R::Read{"ttyUSB7", {}, 4096, false}, d); }},
      {"search", [](agent::ReadDeps d) { return agent::search(R::Search{"ttyUSB7", "x", {}, 5, 0}, d, {}); }},
      {"wait", [](agent::ReadDeps d) { return agent::wait(R::Wait{"ttyUSB7", "x", {}, 100, 4096}, d, {}); }},
      {"timeline",
       [](agent::ReadDeps d) { return agent::timeline(R::Timeline{{"ttyUSB7"}, {}, std::nullopt, 4096}, d, {}); }},
  };
  for (auto& c : cases) {
    table_.asked.clear();
    Reply reply = call(c.read);
    auto* e = std::get_if<Reply::Error>(&reply.value);
    EXPECT_EQ(e ? e->message : "not an error", "the table has no ttyUSB7") << c.what;
    ASSERT_EQ(table_.asked.size(), 1u) << c.what;
    EXPECT_EQ(table_.asked[0].name, "ttyUSB7") << c.what;
    EXPECT_FALSE(table_.asked[0].adopt) << c.what << " must never turn a device into a port";
  }
}

TEST_F(Reads, TailAndTimelineReadTheRecordingsOfTheTable) {
  record("board", "boot\nlogin: root\n# \n");
  record("hub", "hub up\n");

  Reply tail = call([](agent::ReadDeps d) { return agent::tail(R::Tail{"board", 2, 4096, false}, d); });
  auto* text = std::get_if<Reply::Text>(&tail.value);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->port, "board");
  EXPECT_EQ(text->text, "login: root\n# \n");
  EXPECT_EQ(text->lines, 2u);

  // No names: every port of the table.
  table_.asked.clear();
  Reply merged = call([](agent::ReadDeps d) {
    return agent::timeline(R::Timeline{{}, zarv_proto::Since{zarv_proto::Since::Start{}}, std::nullopt, 4096}, d, {});
  });
  auto* timeline = std::get_if<Reply::Timeline>(&merged.value);
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->lines, 4u);
  EXPECT_NE(timeline->text.find("hub up"), std::string::npos) << timeline->text;
  EXPECT_NE(timeline->text.find("login: root"), std::string::npos) << timeline->text;
  EXPECT_TRUE(table_.asked.empty()) << "a timeline of every port looks up no name";
}

// A wait reads what the port records from its live tail in memory, as consoles do; only what
// the tail does not hold (a start further back) comes from the files. The tail here holds
// bytes the files do not, so a reply built from the files would miss them.
TEST_F(Reads, AWaitReadsTheLiveTailAndTheFilesOnlyForWhatTheTailDoesNotHold) {
  record("board", "early line\nnoise 1\n");  // [0, 19): the files
  const std::string recorded = "early line\nnoise 1\n";
  using Since = zarv_proto::Since;
  struct Case {
    const char* what;
    uint64_t tail_from;  // the tail holds the recording from here on
    Since since;
    const char* text;    // of the reply
    uint64_t at;
  };
  std::vector<Case> cases = {
      {"from the head: the tail alone", 0, Since{Since::Head{}}, "ready\n", 19},
      {"from a cursor the tail holds", 11, Since{Since::Cursor{11}}, "noise 1\nready\n", 19},
      {"from the start, below the tail: the files once, then the tail", 11, Since{Since::Start{}},
       "early line\nnoise 1\nready\n", 19},
  };
  for (const auto& c : cases) {
    auto tail = std::make_shared<zarv_store::LiveTail>();
    tail->append(c.tail_from, std::string_view(recorded).substr(c.tail_from));
    table_.add("board", tmp_ / "board", tail, 19);
    auto got = start([&c](agent::ReadDeps d) { return agent::wait(R::Wait{"board", "^rea", c.since, 60000, 4096}, d, {}); });
    // Whether or not the wait has made its first pass yet, it finds nothing there.
    io_.run_for(20ms);
    EXPECT_FALSE(got->has_value()) << c.what;
    // Bytes recorded in two steps, the line finished by the second.
    tail->append(19, "rea");
    table_.publish("board", 22);
    tail->append(22, "dy\nlater\n");
    table_.publish("board", 31);
    Reply reply = reply_of(got);
    auto* w = std::get_if<Reply::Waited>(&reply.value);
    ASSERT_TRUE(w) << c.what << ": " << reply.debug();
    EXPECT_TRUE(w->matched) << c.what;
    EXPECT_EQ(w->line, "ready") << c.what;
    EXPECT_EQ(w->at, c.at) << c.what;
    EXPECT_EQ(w->next, 25u) << c.what;
    EXPECT_EQ(w->text, c.text) << c.what;
  }
}

// A wait's time limit runs on the session's clock: it answers when that clock says so, with
// what it has read, and no real time passes. Its pattern is matched within one line: the
// lines read together, where it spans two, match nothing.
TEST_F(Reads, AWaitAnswersWhenItsTimeIsUpOnTheClock) {
  record("board", "boot\n# ");
  auto tail = std::make_shared<zarv_store::LiveTail>();
  tail->append(0, "boot\n# ");
  table_.add("board", tmp_ / "board", tail, 7);
  auto got = start([](agent::ReadDeps d) {
    return agent::wait(R::Wait{"board", "boot\\s#", zarv_proto::Since{zarv_proto::Since::Start{}}, 30000, 4096}, d, {});
  });
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() > 0; }));
  clock_->advance(29s);
  io_.run_for(20ms);
  EXPECT_FALSE(got->has_value()) << "answered before its time";
  clock_->advance(1s);
  Reply reply = reply_of(got);
  auto* w = std::get_if<Reply::Waited>(&reply.value);
  ASSERT_TRUE(w) << reply.debug();
  EXPECT_FALSE(w->matched);
  EXPECT_EQ(w->text, "boot\n# ");
  EXPECT_EQ(w->next, 5u) << "the unfinished line is read again by the next wait";
}

// The waits of a port pass over new lines no more often than the spacing on the session's
// clock: head changes that come meanwhile wait for the clock, and one later pass takes them
// all. A wait that has just come is passed over at once.
TEST_F(Reads, AWaitsPassesAreSpacedOnTheClockAndTakeEveryChangeMeanwhile) {
  clock_ = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  auto tail = std::make_shared<zarv_store::LiveTail>();
  tail->append(0, "noise");
  table_.add("board", tmp_ / "board", tail, 5);
  auto spaced = [](const char* pattern) {
    return [pattern](agent::ReadDeps d) {
      d.wait_spacing = 5ms;
      return agent::wait(R::Wait{"board", pattern, zarv_proto::Since{zarv_proto::Since::Head{}}, 60000, 4096}, d, {});
    };
  };
  // Both come at once and are passed over at once, though the clock stands still: the first
  // finds its line on screen.
  auto ready = start(spaced("^ready"));
  auto noise = start(spaced("^noise"));
  Reply first = reply_of(noise);
  auto* n = std::get_if<Reply::Waited>(&first.value);
  ASSERT_TRUE(n) << first.debug();
  EXPECT_TRUE(n->matched);
  // Changes of the head while the clock stands still: no pass yet.
  tail->append(5, "\nready\n");
  table_.publish("board", 12);
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 2; })) << "the passes do not wait for the clock";
  tail->append(12, "later 1\n");
  table_.publish("board", 20);
  tail->append(20, "later 2\n");
  table_.publish("board", 28);
  io_.run_for(20ms);
  EXPECT_FALSE(ready->has_value()) << "passed over before the spacing was up";
  clock_->advance(5ms);
  Reply reply = reply_of(ready);
  auto* w = std::get_if<Reply::Waited>(&reply.value);
  ASSERT_TRUE(w) << reply.debug();
  EXPECT_TRUE(w->matched);
  EXPECT_EQ(w->line, "ready");
  EXPECT_EQ(w->at, 6u);
  EXPECT_EQ(w->next, 12u);
  EXPECT_EQ(w->text, "noise\nready\n");
}

// The waits of a port share one group, which belongs to that port of one daemon. Two daemons
// in one process, whose ports record to the same place, pass their waits each on its own
// clock and spacing.
TEST_F(Reads, EachDaemonsPortPassesItsWaitsOnItsOwnClock) {
  auto tail = std::make_shared<zarv_store::LiveTail>();
  tail->append(0, "noise\nabc");
  Table other;  // the second daemon's ports
  table_.add("board", tmp_ / "board", tail, 9);
  other.add("board", tmp_ / "board", tail, 9);
  using zarv_test::TestClock;
  auto ours = std::make_shared<TestClock>(TestClock::Frozen{});
  auto theirs = std::make_shared<TestClock>(TestClock::Frozen{});
  auto wait_on = [&](Table& t, std::shared_ptr<TestClock> clock, std::chrono::nanoseconds spacing,
                     const char* pattern) {
    return start([&t, clock, spacing, pattern](agent::ReadDeps d) {
      agent::ReadDeps deps{t, d.pool, clock, spacing};
      return agent::wait(R::Wait{"board", pattern, zarv_proto::Since{zarv_proto::Since::Head{}}, 60000, 4096}, deps,
                         {});
    });
  };
  // Each daemon's waits come together: the line on screen answers one of them in their first
  // pass, which the others took part in.
  auto a1 = wait_on(table_, ours, 30s, "^ready");
  auto a2 = wait_on(table_, ours, 30s, "^ready");
  auto a_on_screen = wait_on(table_, ours, 30s, "^abc");
  auto b = wait_on(other, theirs, 5ms, "^ready");
  auto b_on_screen = wait_on(other, theirs, 5ms, "^abc");
  for (const auto* w : {&a_on_screen, &b_on_screen}) {
    Reply r = reply_of(*w);
    auto* waited = std::get_if<Reply::Waited>(&r.value);
    ASSERT_TRUE(waited && waited->matched) << r.debug();
  }
  tail->append(9, "\nready\n");
  table_.publish("board", 16);
  other.publish("board", 16);
  // The next passes wait for each daemon's spacing on its clock: one wait for both of the
  // first daemon's waits, besides each wait's own time limit.
  ASSERT_TRUE(run_until([&] { return ours->sleepers() == 3 && theirs->sleepers() == 2; }))
      << ours->sleepers() << " " << theirs->sleepers();
  theirs->advance(5ms);
  Reply got = reply_of(b);
  auto* w = std::get_if<Reply::Waited>(&got.value);
  ASSERT_TRUE(w) << got.debug();
  EXPECT_TRUE(w->matched);
  EXPECT_EQ(w->line, "ready");
  EXPECT_FALSE(a1->has_value() || a2->has_value()) << "passed over before the first daemon's spacing was up";
  EXPECT_EQ(ours->sleepers(), 3u);
  ours->advance(30s);  // within the waits' own minute
  for (const auto* a : {&a1, &a2}) {
    Reply r = reply_of(*a);
    auto* waited = std::get_if<Reply::Waited>(&r.value);
    ASSERT_TRUE(waited) << r.debug();
    EXPECT_TRUE(waited->matched);
    EXPECT_EQ(waited->line, "ready");
  }
}

}  // namespace
