// A person's keys against real pseudo-terminals: they wait for room instead of being dropped
// (behind an agent's line, or at a device that stopped reading), and what is refused after all
// is told; and every change of who may write is told with its reason.
#include "harness.h"

namespace actor_test {
namespace {

using PS = zarv_proto::PortState;
using zarv_daemon::actor::Ack;
using zarv_daemon::actor::RightsChanged;
using zarv_daemon::actor::TxnKind;
using zarv_daemon::actor::TxnReply;
using zarv_daemon::actor::TxnRequest;
using zarv_proto::control::Mode;
using zarv_proto::control::TxnStatus;

// The last change of who may write the actor told of, if any after `from` notices.
std::optional<RightsChanged> told_since(const Harness& h, size_t from) {
  std::optional<RightsChanged> last;
  for (size_t i = from; i < h.notices.size(); ++i)
    if (auto* c = std::get_if<RightsChanged>(&h.notices[i])) last = *c;
  return last;
}

TEST(ActorStanding, EveryChangeOfWhoMayWriteIsToldAtOnceWithItsReason) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::function<void()> change;
      std::optional<std::string> reason;  // none: nothing changed, nothing told
    };
    const Case cases[] = {
        {"observe (Ctrl-T o)", [&] { h.send(ActorMsg::SetMode{Mode::Observe{}}); },
         "the port's mode changed to observe"},
        {"the same mode again", [&] { h.send(ActorMsg::SetMode{Mode::Observe{}}); }, std::nullopt},
        {"shared again", [&] { h.send(ActorMsg::SetMode{Mode::Shared{}}); }, "the port's mode changed to shared"},
        {"take back (Ctrl-T !)", [&] { h.send(ActorMsg::TakeBack{}); }, "the human took the console back"},
        {"handed to an agent", [&] { h.send(ActorMsg::SetMode{Mode::Delegated{"claude#7", 4000000000}}); },
         "the port's mode changed to delegated to claude#7"},
        {"that agent revoked", [&] { h.send(ActorMsg::Revoke{"claude#7"}); }, "the port's mode changed to shared"},
        {"freeze (Ctrl-T x)", [&] { h.send(ActorMsg::Freeze{true}); }, "all ports were frozen by the human"},
        {"thaw", [&] { h.send(ActorMsg::Freeze{false}); }, "console state or permissions changed"},
        {"settings reload",
         [&] { h.send(ActorMsg::Settings{std::make_unique<zarv_daemon::config::PortSettings>(h.settings())}); },
         "the port's settings changed"},
        {"a login prompt", [&] { write_all(board.master(), "\r\nboard login: "); },
         "the console changed from unknown to login"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      size_t from = h.notices.size();
      uint64_t before = h.status().generation;
      k.change();
      if (k.reason) {
        CO_ASSERT_TRUE(co_await until([&] { return h.status().generation != before; }));
      }
      CO_ASSERT_TRUE(co_await h.handled());
      auto told = told_since(h, from);
      if (!k.reason) {
        EXPECT_EQ(h.status().generation, before);
        EXPECT_FALSE(told);
        continue;
      }
      CO_ASSERT_TRUE(told);
      EXPECT_EQ(told->port, "board");
      EXPECT_EQ(told->generation, h.status().generation);
      EXPECT_EQ(told->reason, *k.reason);
    }
  });
}

TEST(ActorHuman, APasteDuringAnAgentsLineArrivesWholeAndInOrderAfterIt) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    const std::string command = "echo " + std::string(2000, 'x');
    auto [reply, result] = TxnReply::make();
    auto r = std::make_unique<TxnRequest>(
        TxnRequest{std::nullopt, "human", "human", TxnKind::Exec{command, std::chrono::seconds(10), 4096, true},
                   std::move(reply), false, true, nullptr});
    h.send(ActorMsg::Submit{std::move(r)});
    // Far more than is kept behind the line: the rest waits for room, and the person's
    // next frames with it.
    std::string paste;
    for (int i = 0; paste.size() < 6000; ++i) paste += "line " + std::to_string(i) + " of the paste\r";
    paste.resize(6000);
    auto [done, acked] = Ack::make();
    auto refused = std::make_shared<std::string>();
    h.send(ActorMsg::HumanInput{paste, std::move(done), refused});
    std::string got;
    CO_ASSERT_TRUE(co_await until([&] {
      got += drain(board.master());
      return got.size() >= command.size() + 1 + paste.size();
    }));
    EXPECT_EQ(got, command + "\r" + paste);
    CO_ASSERT_TRUE(co_await acked.recv());
    EXPECT_EQ(*refused, "");
    auto ended = co_await result.recv();
    CO_ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, TxnStatus::InterruptedByHuman);
  });
}

TEST(ActorHuman, TypingIntoADeviceThatStoppedReadingWaitsAndWhatIsRefusedIsTold) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    const std::string batch(4096, 'x');
    struct Typed {
      Ack::Receiver acked;
      std::shared_ptr<std::string> refused;
    };
    auto type = [&](int batches) {
      std::vector<Typed> out;
      for (int i = 0; i < batches; ++i) {
        auto [done, acked] = Ack::make();
        auto refused = std::make_shared<std::string>();
        h.send(ActorMsg::HumanInput{batch, std::move(done), refused});
        out.push_back({std::move(acked), refused});
      }
      return out;
    };
    auto faults = [&] {
      std::vector<std::string> out;
      for (const auto& e : h.events())
        if (e.kind == "faulted") out.push_back(e.detail.value_or(""));
      return out;
    };

    // The board reads nothing: once the pseudo-terminal and the transmit buffer are full, the
    // person's input waits; nothing is refused.
    std::vector<Typed> first = type(40);
    CO_ASSERT_TRUE(co_await h.handled());
    EXPECT_FALSE(first.back().acked.try_recv()) << "the last batch waits for room";
    EXPECT_TRUE(faults().empty());
    // The board reads again: every byte arrives, in order, and every wait ends.
    std::string got;
    CO_ASSERT_TRUE(co_await until([&] {
      got += drain(board.master());
      return got.size() >= 40 * batch.size();
    }));
    EXPECT_EQ(got, std::string(40 * batch.size(), 'x'));
    for (auto& t : first) {
      CO_ASSERT_TRUE(co_await t.acked.recv());
      EXPECT_EQ(*t.refused, "");
    }

    // It stops reading for good: what it has not taken when the stall limit passes is refused,
    // each sender told how much, and journaled once.
    std::vector<Typed> second = type(40);
    CO_ASSERT_TRUE(co_await h.handled());
    h.clock->advance(zarv_daemon::actor::Timeouts{}.input_stall);
    size_t refused_bytes = 0;
    for (auto& t : second) {
      CO_ASSERT_TRUE(co_await t.acked.recv());
      if (t.refused->empty()) continue;
      size_t n = std::stoul(*t.refused);
      refused_bytes += n;
      EXPECT_EQ(*t.refused, std::to_string(n) + " bytes you typed were not sent to board: the device took nothing for 10 s");
    }
    EXPECT_GT(refused_bytes, 0u);
    auto f = faults();
    CO_ASSERT_TRUE(f.size() == 1);
    EXPECT_EQ(f[0], std::to_string(refused_bytes) + " bytes a person typed were not sent: the device took nothing for 10 s");
    // What was taken reaches the board; nothing else went missing without a word.
    got.clear();
    size_t taken = 40 * batch.size() - refused_bytes;
    CO_ASSERT_TRUE(co_await until([&] {
      got += drain(board.master());
      return got.size() >= taken;
    }));
    EXPECT_EQ(got.size(), taken);
  });
}

}  // namespace
}  // namespace actor_test
