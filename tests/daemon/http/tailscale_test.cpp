// Which Tailscale answers vouch for Tailscale logins, and the watch that keeps the answer fresh
// on the daemon's clock.
#include "daemon/http/tailscale.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/http/state.h"
#include "rt/task.h"
#include "support/test_clock.h"
#include "web_fixture.h"

namespace {

namespace asio = boost::asio;
namespace http = zarv_daemon::http;
using zarv_daemon::remote::ServeSite;
using zarv_daemon::remote::TailscaleFound;
using zarv_daemon::remote::TailscaleServe;
using zarv_daemon::remote::TailscaleStatus;
using zarv_proto::remote::TailscaleInfo;
using Sites = std::vector<ServeSite>;
using Addresses = std::vector<asio::ip::address>;

// Only a name to compare and pass on; no socket is created at this path.
const std::filesystem::path SOCKET = "/s/run/web/web.sock";

// Starts from one answer that vouches and spoils a single condition in each further case, so a
// failing case points at the condition that was missed.
TEST(Tailscale, OnlyARunningTailscaleServingTheSocketWithoutAForwardVouches) {
  const Sites site{{"box.ts.net", 443}};
  const Addresses own{asio::ip::make_address("100.101.102.103"), asio::ip::make_address("fd7a:115c:a1e0::1")};
  // The flag that says something is served follows from `sites`, so an empty list gives an answer
  // that agrees with itself.
  auto answer = [&](bool running, Sites sites, bool forwarded, std::optional<Addresses> addresses) {
    TailscaleServe a{TailscaleInfo{running, "box.ts.net", !sites.empty()}, sites, addresses, forwarded};
    a.version = "1.94.0";
    return a;
  };
  struct Case {
    const char* what;
    std::optional<TailscaleServe> answer;
    bool socket_served;
    // An empty Vouching has neither sites nor addresses. Unknown own addresses (nullopt) and a
    // known but empty list must both lead to it, even though the site itself is served.
    http::Vouching expect;
  } cases[] = {
      {"not installed", std::nullopt, true, {}},
      {"serving", answer(true, site, false, own), true, {site, own}},
      {"the socket not served", answer(true, site, false, own), false, {}},
      {"not running", answer(false, site, false, own), true, {}},
      {"serving nothing", answer(true, {}, false, own), true, {}},
      {"a raw forward beside the site", answer(true, site, true, own), true, {}},
      {"own addresses unknown", answer(true, site, false, std::nullopt), true, {}},
      {"no own address", answer(true, site, false, Addresses{}), true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(http::vouching(c.answer, SOCKET, c.socket_served), c.expect) << c.what;
}

// A Tailscale that answers from the test: its serve configuration has the site, and a raw
// forward to the socket once `forwarded` is set.
struct FakeTailscale {
  bool forwarded = false;
  int status_asked = 0;
  int serve_asked = 0;

  // The watch asks in two steps: first for the program and its status, then for the serve
  // configuration of what was found. Both functions hold `this`, so the fake has to outlive the
  // watch that uses them.
  http::TailscaleProbe probe() {
    return http::TailscaleProbe{
        [this]() -> asio::awaitable<std::optional<TailscaleFound>> {
          ++status_asked;
          TailscaleStatus s;
          s.running = true;
          s.name = "box.tail1234.ts.net";
          s.addresses = Addresses{asio::ip::make_address("100.101.102.103")};
          s.version = "1.94.1";
          co_return TailscaleFound{"tailscale", s};
        },
        [this](const TailscaleFound& found) -> asio::awaitable<TailscaleServe> {
          // `forwarded` is read at the time of the call. Setting it changes nothing until the
          // watch asks again, which lets the test tell a fresh answer from an old one.
          ++serve_asked;
          TailscaleServe a{TailscaleInfo{true, found.status.name, true}, {{"box.tail1234.ts.net", 443}},
                           found.status.addresses, forwarded};
          a.version = found.status.version;
          co_return a;
        }};
  }
};

TEST(Tailscale, AForwardThatAppearsEndsTailscaleSessionsWithinASecond) {
  zarv_test_web::StateDir s;
  s.remote.owners = {"ann@example.com"};
  // The view links the two sides: the watch writes each answer into it, and the gate reads it and
  // listens for its changes through the functions set below.
  auto view = std::make_shared<http::TailscaleView>();
  s.gate.tailscale = [view] { return view->get(); };
  s.gate.tailscale_changes = [view] { return view->changes(); };
  s.gate.via_socket = true;
  auto clock = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  auto stop = zarv_rt::Watch<std::monostate>::make(std::monostate{});
  FakeTailscale tailscale;
  bool ended = false;
  asio::io_context io;

  auto watch = zarv_rt::spawn(io.get_executor(),
                              http::watch_tailscale(view, tailscale.probe(), SOCKET, true, *clock), "tailscale watch");
  // Runs the watch's first round, with no time passing. The view must hold the site before
  // identify is called, as the login headers count only while Tailscale is vouched for.
  zarv_test::settle(io);
  ASSERT_EQ(view->get().sites, (Sites{{"box.tail1234.ts.net", 443}}));

  http::Headers h;
  for (auto [k, v] : {std::pair{"Tailscale-User-Login", "ann@example.com"},
                      {"X-Forwarded-Host", "box.tail1234.ts.net"},
                      {"X-Forwarded-For", "100.64.0.7"}})
    h.add(k, v);
  // No token was added to the state directory, so this caller is known by the Tailscale headers
  // alone and depends on the view for as long as the session lasts.
  auto who = http::identify(s.gate, h);
  ASSERT_TRUE(who);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await http::revoked(s.gate, *who, stop.second, *clock);
    ended = true;
  }, asio::detached);
  zarv_test::settle(io);
  EXPECT_FALSE(ended);

  tailscale.forwarded = true;
  // One millisecond short of the next question the old answer still stands and the session stays
  // open, although the forward is already there.
  clock->advance(http::TAILSCALE_SERVE_EVERY - std::chrono::milliseconds(1));
  zarv_test::settle(io);
  EXPECT_FALSE(ended) << "Tailscale was asked again before its time";
  clock->advance(std::chrono::milliseconds(1));
  zarv_test::settle(io);
  EXPECT_TRUE(ended) << "the session outlived the forward's second";
  // The whole answer is withdrawn, the addresses along with the site.
  EXPECT_EQ(view->get(), http::Vouching{});
  // The serve configuration is asked every second, the long status every few.
  EXPECT_EQ(tailscale.serve_asked, 2);
  // The serve configuration was asked at the start and once more after its interval, which makes
  // two. That second round reused the status from the first.
  EXPECT_EQ(tailscale.status_asked, 1);
  // One serve interval has already passed, so this brings the total to exactly one status
  // interval, when the status is due for the second time.
  clock->advance(http::TAILSCALE_STATUS_EVERY - http::TAILSCALE_SERVE_EVERY);
  zarv_test::settle(io);
  EXPECT_EQ(tailscale.status_asked, 2);
  // The watch would go on asking without end. After the abort the loop runs once more, so that the
  // coroutine can finish while the fake and the clock it uses still exist.
  watch.abort();
  zarv_test::settle(io);
}

}  // namespace
