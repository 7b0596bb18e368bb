// Which Tailscale answers vouch for Tailscale logins, and the watch that keeps the answer fresh.
#include "daemon/http/tailscale.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/task.h"

namespace {

namespace asio = boost::asio;
namespace http = zarv_daemon::http;
using zarv_proto::remote::TailscaleInfo;

TEST(Tailscale, OnlyARunningTailscaleServingThePortVouches) {
  struct Case {
    std::optional<TailscaleInfo> info;
    std::optional<std::string> name;
  } cases[] = {
      {std::nullopt, std::nullopt},  // not installed
      {TailscaleInfo{true, "box.ts.net", true}, "box.ts.net"},
      {TailscaleInfo{false, "box.ts.net", true}, std::nullopt},
      {TailscaleInfo{true, "box.ts.net", false}, std::nullopt},
      {TailscaleInfo{true, std::nullopt, true}, std::nullopt},
      {TailscaleInfo{true, "", true}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::vouching_name(c.info), c.name);
}

TEST(Tailscale, TheWatchAsksAtOnceAndAgain) {
  asio::io_context io;
  auto view = std::make_shared<http::TailscaleView>();
  auto answers = std::make_shared<std::vector<std::optional<TailscaleInfo>>>(std::vector<std::optional<TailscaleInfo>>{
      TailscaleInfo{true, "box.ts.net", true}, TailscaleInfo{true, "box.ts.net", false}});
  auto asked = std::make_shared<std::vector<uint16_t>>();
  http::TailscaleProbe probe = [answers, asked](uint16_t port) -> asio::awaitable<std::optional<TailscaleInfo>> {
    size_t at = std::min(asked->size(), answers->size() - 1);
    asked->push_back(port);
    co_return (*answers)[at];
  };
  auto task = zarv_rt::spawn(io.get_executor(), http::watch_tailscale(view, 7340, probe, std::chrono::milliseconds(1)),
                             "tailscale watch");
  io.run_one();
  while (asked->empty()) io.run_one();
  EXPECT_EQ(view->name(), "box.ts.net");
  while (asked->size() < 2) io.run_one();
  EXPECT_EQ(view->name(), std::nullopt);
  EXPECT_EQ(*asked, (std::vector<uint16_t>{7340, 7340}));
  task.abort();
  io.poll();
}

}  // namespace
