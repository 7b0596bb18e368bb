#include "daemon/session/lent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
namespace act = zarv_daemon::actor;
using namespace std::chrono_literals;
using zarv_daemon::daemon::PortHandle;
using zarv_daemon::session::Lent;
using zarv_daemon::session::lend;
using zarv_proto::Reply;

// A port whose actor the test plays: what the session sends stays in `rx`.
PortHandle fake_handle(std::string name, act::Mailbox::Sender tx) {
  auto [stx, srx] = zarv_rt::Watch<act::Status>::make(act::Status{});
  return PortHandle{std::move(name), std::move(tx), std::move(srx), {}, std::make_shared<std::atomic<uint32_t>>(0),
                    true, nullptr};
}

struct LentPort {
  std::pair<act::Mailbox::Sender, act::Mailbox::Receiver> mailbox = act::Mailbox::make();
  PortHandle handle;
  std::optional<act::Mailbox::Receiver> rx;

  explicit LentPort(std::string name)
      : handle(fake_handle(std::move(name), std::move(mailbox.first))), rx(std::move(mailbox.second)) {}
  // The ids of the ReturnLoan messages waiting, in order; other messages are skipped.
  std::vector<uint64_t> returned() {
    std::vector<uint64_t> ids;
    while (auto m = rx->try_recv())
      if (auto* r = std::get_if<act::ActorMsg::ReturnLoan>(&m->value)) ids.push_back(r->id);
    return ids;
  }
};

TEST(Lent, LoansGoBackInTheOrderTheyWereMadeAndEndedActorsAreSkipped) {
  LentPort a("a"), b("b"), gone("gone");
  gone.rx.reset();  // that actor has ended
  {
    Lent held;
    held.append(Lent(a.handle, 3));
    held.append(Lent(gone.handle, 4));
    held.append(Lent(b.handle, 5));
    held.append(Lent(a.handle, 6));
    EXPECT_EQ(held.size(), 4u);
    Lent moved = std::move(held);  // a move hands nothing back
    EXPECT_TRUE(a.returned().empty());
  }
  EXPECT_EQ(a.returned(), (std::vector<uint64_t>{3, 6}));
  EXPECT_EQ(b.returned(), (std::vector<uint64_t>{5}));
}

// Runs lend() against a port whose actor answers as `act_as` says (nothing: no answer at all).
struct LendRun {
  Reply reply;
  size_t held = 0;
  std::vector<uint64_t> returned_at_once;  // handed back before the session ends
  std::vector<uint64_t> returned_at_end;   // handed back when the session's loans are dropped
  std::string borrower;
};

// `wait` is long unless the case is about the time running out (a loaded machine is slow).
LendRun run_lend(std::function<void(act::ActorMsg::Lend&)> act_as, bool actor_gone = false,
                 std::chrono::milliseconds wait = 30000ms) {
  asio::io_context io;
  LentPort port("board");
  if (actor_gone) port.rx.reset();
  LendRun out;
  Lent held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.reply = co_await lend(port.handle, "zarv yield (board)", held, *zarv_daemon::actor::steady_clock(), wait);
      },
      asio::detached);
  // The actor: answers the Lend as the case says, once the session has sent it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!port.rx) co_return;
        auto m = co_await port.rx->recv();
        auto& lendm = std::get<act::ActorMsg::Lend>(m->value);
        out.borrower = lendm.borrower;
        act_as(lendm);
      },
      asio::detached);
  io.run();
  out.held = held.size();
  if (port.rx) out.returned_at_once = port.returned();
  held = Lent();
  if (port.rx) out.returned_at_end = port.returned();
  return out;
}

TEST(Lend, AnswersAndWhatIsHandedBack) {
  auto lent = run_lend([](act::ActorMsg::Lend& m) { m.reply.send(7); });
  EXPECT_EQ(lent.reply, Reply(Reply::Ok{}));
  EXPECT_EQ(lent.held, 1u);
  EXPECT_TRUE(lent.returned_at_once.empty());
  EXPECT_EQ(lent.borrower, "zarv yield (board)");
  // The loan goes back under the id the actor gave it.
  EXPECT_EQ(lent.returned_at_end, (std::vector<uint64_t>{7}));

  struct Case {
    const char* name;
    std::function<void(act::ActorMsg::Lend&)> act_as;
    std::string error;
    std::chrono::milliseconds wait = 30000ms;
  };
  // An answer channel the actor holds and never uses.
  static std::optional<act::LendReply::Sender> kept;
  const std::vector<Case> cases = {
      {"refused", [](act::ActorMsg::Lend& m) { m.reply.send(std::unexpected(std::string("already lent"))); },
       "already lent"},
      {"no answer in time", [](act::ActorMsg::Lend& m) { kept.emplace(std::move(m.reply)); },
       "the port didn't close in time", 50ms},
      {"answer channel dropped", [](act::ActorMsg::Lend&) {}, "the port didn't close in time"},
  };
  for (const Case& c : cases) {
    auto r = run_lend(c.act_as, false, c.wait);
    EXPECT_EQ(r.reply, Reply(Reply::Error{c.error})) << c.name;
    EXPECT_EQ(r.held, 0u) << c.name;
    // Nothing was granted, so nothing goes back; an actor that lends the device after all
    // finds nobody waiting for its answer and takes the device back.
    EXPECT_TRUE(r.returned_at_once.empty()) << c.name;
  }
  EXPECT_TRUE(kept && kept->is_closed());
  kept.reset();

  auto gone = run_lend([](act::ActorMsg::Lend&) {}, true);
  EXPECT_EQ(gone.reply, Reply(Reply::Error{"the port went away"}));
  EXPECT_EQ(gone.held, 0u);
}

}  // namespace
