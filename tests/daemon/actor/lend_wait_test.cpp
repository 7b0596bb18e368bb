// A channel lend that comes while the previous loan is ending: granted once it has ended,
// while a lend that meets a borrower still there is refused at once.
#include <atomic>

#include "fixtures/board_sim.h"
#include "harness.h"

namespace actor_test {
namespace {

using PS = zarv_proto::PortState;
using zarv_daemon::actor::LoanChannel;
using zarv_daemon::actor::LendOutcome;
using zarv_daemon::actor::LendReply;

constexpr std::string_view REFUSED = "the port is not open, is already lent, or the request ended";

// A lend through channels, sent and not yet answered.
struct ChannelLend {
  LoanChannel::Receiver out;
  LendReply::Receiver answer;
};

ChannelLend lend_channel(Harness& h, std::string borrower) {
  auto [data, out] = LoanChannel::make(8);
  auto [reply, answer] = LendReply::make();
  h.send(ActorMsg::LendChannel{std::move(borrower), std::move(data), std::move(reply)});
  return ChannelLend{std::move(out), std::move(answer)};
}

// The answer, once the actor has given it.
asio::awaitable<std::optional<LendOutcome>> answer_of(ChannelLend& l, std::chrono::milliseconds limit = 2000ms) {
  std::optional<LendOutcome> got;
  co_await until([&] {
    if (auto a = l.answer.try_recv()) got = std::move(*a);
    return got.has_value();
  }, limit);
  co_return got;
}

TEST(ActorLendWait, ABorrowerThatLeftGivesWayAndALiveOneIsRefusedAtOnce) {
  with_open_port(port_settings(), [](Harness& h, Board&) -> asio::awaitable<void> {
    ChannelLend first = lend_channel(h, "first");
    auto a = co_await answer_of(first);
    CO_ASSERT_TRUE(a && a->has_value());
    uint64_t first_id = **a;
    // The first borrower's client left: its output channel is closed, but its end of loan
    // has not reached the actor yet.
    first.out.close();
    ChannelLend second = lend_channel(h, "second");
    a = co_await answer_of(second);
    CO_ASSERT_TRUE(a && a->has_value());
    uint64_t second_id = **a;
    EXPECT_NE(second_id, first_id);
    EXPECT_TRUE(h.has_event("returned", "first"));
    EXPECT_TRUE(h.status().lent);
    // The second borrower is still there: the next lend is refused at once, the loan goes on.
    ChannelLend third = lend_channel(h, "third");
    a = co_await answer_of(third, 500ms);
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, std::unexpected(std::string(REFUSED)));
    h.send(ActorMsg::EndLoan{first_id});  // the first session's late end of loan changes nothing
    h.send(ActorMsg::EndLoan{second_id + 1});  // nor does an id the actor never gave
    CO_ASSERT_TRUE(co_await h.handled());
    EXPECT_TRUE(h.status().lent);
    EXPECT_FALSE(h.has_event("returned", "second"));
  });
}

TEST(ActorLendWait, AChannelLendWaitsForTheDeviceToComeBackWithinItsLimit) {
  Harness h;
  Board board(h.dir.path());
  // The device loan's borrower may still hold the tty for a moment after it returned the loan.
  auto held = std::make_shared<std::atomic<bool>>(false);
  h.spawn(h.settings(), [held](std::string path, uint32_t baud)
                            -> std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError> {
    if (*held) return std::unexpected(zarv_serial::port::OpenError::busy());
    return zarv_serial::port::open(path, baud);
  });
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device(board.link);
    CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    auto lend_device_then_return = [&]() -> asio::awaitable<void> {
      auto [reply, answer] = LendReply::make();
      h.send(ActorMsg::Lend{"picocom", std::move(reply)});
      auto r = co_await answer.recv();
      EXPECT_TRUE(r && *r);
      *held = true;
      h.send(ActorMsg::ReturnLoan{r && *r ? **r : 0});
      EXPECT_TRUE(co_await until([&] { return !h.status().lent && h.in_state<PS::Busy>(); }));
    };

    // The device comes back within the limit: the waiting lend is granted then.
    co_await lend_device_then_return();
    ChannelLend waiting = lend_channel(h, "rfc2217");
    CO_ASSERT_TRUE(co_await h.handled());
    EXPECT_FALSE(waiting.answer.try_recv().has_value());  // neither granted nor refused yet
    *held = false;
    h.clock->advance(2s);  // the retry after a busy device
    auto a = co_await answer_of(waiting);
    CO_ASSERT_TRUE(a && a->has_value());
    EXPECT_TRUE(h.status().lent);
    EXPECT_TRUE(h.in_state<PS::Open>());
    h.send(ActorMsg::EndLoan{**a});
    CO_ASSERT_TRUE(co_await until([&] { return !h.status().lent; }));

    // It does not come back in time: refused once the limit has passed.
    co_await lend_device_then_return();
    ChannelLend late = lend_channel(h, "rfc2217");
    CO_ASSERT_TRUE(co_await h.handled());
    EXPECT_FALSE(late.answer.try_recv().has_value());
    h.clock->advance(2s);
    a = co_await answer_of(late);
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, std::unexpected(std::string(REFUSED)));
    EXPECT_FALSE(h.status().lent);
    *held = false;
    EXPECT_TRUE(co_await h.stop());
  });
}

}  // namespace
}  // namespace actor_test
