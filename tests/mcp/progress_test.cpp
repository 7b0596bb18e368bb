// The signs of life of a long call run on the clock they are given: the daemon's, for /mcp.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "mcp/progress.h"
#include "rt/task.h"
#include "support/test_clock.h"

namespace {

namespace json = zarv_proto::json;
using namespace std::chrono_literals;

// Runs run_with_progress against a clock the test moves by hand, so no real time passes and the
// ticks fall at exact points.
TEST(McpProgress, EveryFiveSecondsOfTheGivenClock) {
  boost::asio::io_context io;
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  std::vector<std::string> sent;
  zarv_mcp::Notifier notify = [&](json::Value params) {
    sent.push_back(*params.get("message")->as_string());
    return true;
  };
  // notify holds `sent` by reference, which dies before `io`, so the endless task is aborted and
  // settled below while `sent` still lives.
  auto task = zarv_rt::spawn(io.get_executor(),
                             zarv_mcp::run_with_progress(json::Value("t"), notify, zarv_mcp::every_five_seconds(clock)),
                             "progress");
  zarv_test::settle(io);
  EXPECT_TRUE(sent.empty());
  // 4s is still short of the first tick; the next 1s reaches exactly 5s, so the boundary itself
  // counts.
  clock->advance(4s);
  zarv_test::settle(io);
  EXPECT_TRUE(sent.empty());
  clock->advance(1s);
  zarv_test::settle(io);
  EXPECT_EQ(sent, std::vector<std::string>{"waiting 5s"});
  clock->advance(5s);
  zarv_test::settle(io);
  EXPECT_EQ(sent, (std::vector<std::string>{"waiting 5s", "waiting 10s"}));
  task.abort();
  zarv_test::settle(io);
}

}  // namespace
