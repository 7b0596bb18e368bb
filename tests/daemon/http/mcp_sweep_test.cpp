// The cached /mcp services of callers whose sign-in ended are given up on the daemon's clock:
// the test moves the clock instead of waiting for the sweep.
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/http/mcp_endpoint.h"
#include "daemon/http/state.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "support/test_clock.h"
#include "web_fixture.h"

namespace {

namespace http = zarv_daemon::http;
using namespace std::chrono_literals;

// The order of steps carries the proof: the service survives while its token is valid, survives
// the token's removal while the clock stands still, and goes once the clock has moved by one sweep
// interval.
TEST(McpSweep, AServiceWhoseTokenWentIsGivenUpAtTheNextSweepOfTheDaemonsClock) {
  zarv_test_web::StateDir sd;
  sd.add("tok-a", "a", "agent");
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  auto [stop_tx, stop_rx] = zarv_rt::Watch<std::monostate>::make(std::monostate{});
  auto st = std::make_shared<http::AppState>(http::AppState{.daemon = nullptr,
                                                             .gate = sd.gate,
                                                             .mcp = std::make_shared<http::McpServices>(),
                                                             .stop = std::move(stop_rx),
                                                             .header_limit = 1min,
                                                             .consoles = nullptr,
                                                             .pace = nullptr,
                                                             .principals = nullptr,
                                                             .request_limit = 1min,
                                                             .room = nullptr,
                                                             .owner_pace = nullptr,
                                                             .clock = clock});
  auto entry = std::make_unique<http::CachedMcp>();
  // The cached caller keeps a copy of the token entry, so clearing sd.entries later leaves it
  // holding a token that is no longer stored.
  entry->who = http::Who{"a", http::Role::Agent, std::nullopt, sd.entries.front()};
  st->mcp->by_hash.emplace(sd.entries.front().hash, std::move(entry));

  boost::asio::io_context io;
  auto sweeping = zarv_rt::spawn(io.get_executor(), http::sweep_loop(st, 1s), "sweep");
  // Lets the loop start and reach its wait before the clock moves; otherwise the one-second step
  // below would not count towards that wait.
  zarv_test::settle(io);
  EXPECT_EQ(st->mcp->by_hash.size(), 1u);
  sd.entries.clear();
  // Clearing the list changes only memory; the write puts the removal into the token file.
  sd.write();
  zarv_test::settle(io);
  EXPECT_EQ(st->mcp->by_hash.size(), 1u) << "swept before its time";
  clock->advance(1s);
  zarv_test::settle(io);
  EXPECT_TRUE(st->mcp->by_hash.empty());
  // The loop would go on waiting for its next sweep, so it is aborted, and settling once more lets
  // it unwind while the io context still exists.
  sweeping.abort();
  zarv_test::settle(io);
}

}  // namespace
