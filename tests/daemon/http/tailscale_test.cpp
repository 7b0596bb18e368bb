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
using zarv_daemon::remote::ServeSite;
using zarv_daemon::remote::TailscaleServe;
using zarv_proto::remote::TailscaleInfo;
using Sites = std::vector<ServeSite>;
using Addresses = std::vector<asio::ip::address>;

TEST(Tailscale, OnlyARunningTailscaleServingThePortWithoutAForwardVouches) {
  const Sites site{{"box.ts.net", 443}};
  const Addresses own{asio::ip::make_address("100.101.102.103"), asio::ip::make_address("fd7a:115c:a1e0::1")};
  auto answer = [&](bool running, Sites sites, bool forwarded, std::optional<Addresses> addresses) {
    return TailscaleServe{TailscaleInfo{running, "box.ts.net", !sites.empty()}, sites, addresses, forwarded};
  };
  struct Case {
    const char* what;
    std::optional<TailscaleServe> answer;
    http::Vouching expect;
  } cases[] = {
      {"not installed", std::nullopt, {}},
      {"serving", answer(true, site, false, own), {site, own}},
      {"not running", answer(false, site, false, own), {}},
      {"serving nothing", answer(true, {}, false, own), {{}, own}},
      {"a raw forward beside the site", answer(true, site, true, own), {}},
      {"own addresses unknown", answer(true, site, false, std::nullopt), {}},
      {"no own address", answer(true, site, false, Addresses{}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(http::vouching(c.answer), c.expect) << c.what;
}

TEST(Tailscale, TheWatchAsksAtOnceAndAgain) {
  asio::io_context io;
  auto view = std::make_shared<http::TailscaleView>();
  const Sites site{{"box.ts.net", 443}};
  const Addresses own{asio::ip::make_address("100.101.102.103")};
  auto answers = std::make_shared<std::vector<std::optional<TailscaleServe>>>(std::vector<std::optional<TailscaleServe>>{
      TailscaleServe{TailscaleInfo{true, "box.ts.net", true}, site, own},
      TailscaleServe{TailscaleInfo{true, "box.ts.net", false}, {}, own}});
  auto asked = std::make_shared<std::vector<uint16_t>>();
  http::TailscaleProbe probe = [answers, asked](uint16_t port) -> asio::awaitable<std::optional<TailscaleServe>> {
    size_t at = std::min(asked->size(), answers->size() - 1);
    asked->push_back(port);
    co_return (*answers)[at];
  };
  auto task = zarv_rt::spawn(io.get_executor(), http::watch_tailscale(view, 7340, probe, std::chrono::milliseconds(1)),
                             "tailscale watch");
  io.run_one();
  while (asked->empty()) io.run_one();
  EXPECT_EQ(view->get(), (http::Vouching{site, own}));
  while (asked->size() < 2) io.run_one();
  EXPECT_EQ(view->get().sites, Sites{});
  EXPECT_EQ(*asked, (std::vector<uint16_t>{7340, 7340}));
  task.abort();
  io.poll();
}

}  // namespace
