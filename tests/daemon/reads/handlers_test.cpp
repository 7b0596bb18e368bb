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
#include "store/port_log.h"
#include "support/temp_dir.h"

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

  void add(const std::string& name, const std::filesystem::path& dir) {
    auto [tx, rx] = zarv_rt::Mailbox<actor::ActorMsg>::make();
    auto [stx, srx] = zarv_rt::Watch<actor::Status>::make(actor::Status{});
    inboxes_.push_back(std::move(rx));
    statuses_.push_back(std::move(stx));
    ports_.insert_or_assign(name, daemon::PortHandle{name, tx, srx, dir, std::make_shared<std::atomic<uint32_t>>(0),
                                                     true, nullptr});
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
  std::vector<zarv_rt::Watch<actor::Status>::Sender> statuses_;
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

  Reply call(std::function<asio::awaitable<Reply>(agent::ReadDeps)> read) {
    auto got = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(
        io_,
        [](std::function<asio::awaitable<Reply>(agent::ReadDeps)> read, agent::ReadDeps deps,
           std::shared_ptr<std::optional<Reply>> got) -> asio::awaitable<void> {
          auto pending = read(deps);
          *got = co_await std::move(pending);
        }(std::move(read), agent::ReadDeps{table_, pool_}, got),
        asio::detached);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!got->has_value() && std::chrono::steady_clock::now() < end) io_.run_for(5ms);
    EXPECT_TRUE(got->has_value()) << "no reply";
    return got->value_or(Reply::Error{"no reply"});
  }

  zarv_test::TempDir tmp_{"zreads"};
  asio::io_context io_;
  // The io thread waits for the pool's scans with nothing of its own to run.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{1};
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

}  // namespace
