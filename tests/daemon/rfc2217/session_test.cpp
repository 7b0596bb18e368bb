/*
 * Drives whole sessions through the rig: the test sends client bytes over loopback, plays the port
 * actor's answers and moves the clock, then checks what the client received, what the actor was
 * asked and how the session ended. Test body, session and played actor share one thread and take
 * turns at each co_await, so a test waits for a visible effect before it moves the clock or checks
 * a result. Most cases first take the greeting, so that later reads start at the answers. Each
 * body ends with finish, which stops the tasks while the rig they point into still exists.
 */
#include <gtest/gtest.h>

#include "rig.h"

namespace rfc2217_session_test {
namespace {

using PS = zarv_proto::PortState;

// The plain life of a loan, from start and lend to the single end message that carries the granted
// id.
TEST(Rfc2217Session, LentClientIsGreetedAndTheLoanEndsWithTheClient) {
  Rig rig;
  run(rig, [&]() -> asio::awaitable<void> {
    co_await rig.connect();
    {
      std::string want_ = GREETING;
      std::string got_ = co_await rig.take(want_.size());
      EXPECT_EQ(got_, want_);
    }
    auto local = rig.client.local_endpoint();
    // The client's local endpoint is the peer address the session sees, so the port number ties
    // the borrower's name to this connection.
    EXPECT_EQ(rig.actor.borrower, "rfc2217 client 127.0.0.1:" + std::to_string(local.port()));
    // Closes only the sending half: the session sees the end of input while the client can still
    // read up to the server's close.
    rig.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(co_await rig.ended());
    // The outer optional says that the session has ended, the inner status that it ended without
    // an error.
    EXPECT_TRUE(rig.result && *rig.result);
    // The end of the loan travels through the actor's mailbox, so it may be handled after the
    // session's result is set.
    auto gave_back = [&] { return !rig.actor.ended.empty(); };
    EXPECT_TRUE(co_await until(gave_back));
    EXPECT_EQ(rig.actor.kinds, (std::vector<std::string>{"start", "lend", "end"}));
    EXPECT_EQ(rig.actor.ended, std::vector<uint64_t>{rig.actor.lend_id});
    EXPECT_TRUE(co_await rig.read_to_end());
    co_await rig.finish();
  });
}

TEST(Rfc2217Session, TheLoansWritesAndOperationsNameTheIdTheActorGave) {
  Rig rig;
  // Differs from the rig's usual first id, so an id that was fixed or counted by the session would
  // show.
  rig.actor.next_id = 977;
  run(rig, [&]() -> asio::awaitable<void> {
    co_await rig.connect();
    co_await rig.take(GREETING.size());
    {
      // One write, one speed operation and one mask command. The mask is answered without asking
      // the actor, hence two loan ids below and not three.
      std::string in_ = "ab" + sb(1, be32(9600)) + sb(11, B({77}));
      co_await rig.send(in_);
    }
    {
      std::string want_ = sb(101, be32(9600)) + sb(111, B({77}));
      std::string got_ = co_await rig.take(want_.size());
      EXPECT_EQ(got_, want_);
    }
    EXPECT_EQ(rig.actor.lend_id, 977u);
    EXPECT_EQ(rig.actor.written, "ab");
    EXPECT_EQ(rig.actor.loan_ids, (std::vector<uint64_t>{977, 977}));
    co_await rig.finish();
  });
}

// A refusal, a reply destroyed unanswered and a reply that never comes look the same to the
// client: the refusal text, then the close. The session itself still ends with a good status.
TEST(Rfc2217Session, AnUnlentPortGetsTheRefusalAndNothingElse) {
  struct Case {
    const char* what;
    Answer lend;
  };
  for (const Case& c : {Case{"refused", Answer::Refuse}, Case{"reply dropped", Answer::Drop},
                        Case{"no reply in time", Answer::Hold}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.actor.lend = c.lend;
    run(rig, [&]() -> asio::awaitable<void> {
      co_await rig.connect();
      if (c.lend == Answer::Hold) {
        // The request must have reached the actor before the clock moves; a wait that began after
        // the move would count its 10 s from the later time.
        auto asked = [&] { return !rig.actor.held_lends.empty(); };
        EXPECT_TRUE(co_await until(asked));
        // Time for a refusal sent too early to show up.
        co_await pause(20ms);
        EXPECT_EQ(rig.received, "");
        rig.clock->advance(10s);
      }
      EXPECT_TRUE(co_await rig.read_to_end());
      EXPECT_EQ(rig.received, rs::REFUSAL);
      // Pins the length of the text as well, so a change to the constant does not pass unnoticed.
      EXPECT_EQ(rs::REFUSAL.size(), 50u);
      EXPECT_TRUE(co_await rig.ended());
      EXPECT_TRUE(rig.result && *rig.result);
      // Nothing was granted, so there is no loan to end; an answer that comes later finds
      // nobody waiting for it, which the actor takes as the loan's return.
      EXPECT_TRUE(rig.actor.ended.empty());
      for (auto& held : rig.actor.held_lends) EXPECT_TRUE(held.is_closed());
      co_await rig.finish();
    });
  }
}

// The actor grants the lend just as the session stops waiting for it: the client is refused,
// and the loan the actor granted ends with the session.
TEST(Rfc2217Session, ALendGrantedAsTheWaitRunsOutEndsWithTheRefusal) {
  Rig rig;
  rig.actor.lend = Answer::Hold;
  run(rig, [&]() -> asio::awaitable<void> {
    co_await rig.connect();
    auto asked = [&] { return !rig.actor.held_lends.empty(); };
    EXPECT_TRUE(co_await until(asked));
    rig.clock->advance(10s);
    // No co_await stands between moving the clock and this answer, so the test body times out the
    // wait and grants the loan in one go. The id 55 must come back in the end message although the
    // client was refused.
    rig.actor.held_lends.front().send(55);
    EXPECT_TRUE(co_await rig.read_to_end());
    EXPECT_EQ(rig.received, rs::REFUSAL);
    EXPECT_TRUE(co_await rig.ended());
    auto gave_back = [&] { return !rig.actor.ended.empty(); };
    EXPECT_TRUE(co_await until(gave_back));
    EXPECT_EQ(rig.actor.ended, std::vector<uint64_t>{55});
    co_await rig.finish();
  });
}

// Absent and Opening do not count as settled. The actor sees only the start request until the port
// opens or the limit runs out.
TEST(Rfc2217Session, LendWaitsForTheDeviceToSettleAtMostTheStatusLimit) {
  // A device that opens: the lend follows at once.
  {
    Rig rig(PS::Absent{});
    run(rig, [&]() -> asio::awaitable<void> {
      co_await rig.connect();
      // The start request shows that the session is under way, so the status changes below happen
      // while it runs.
      auto started = [&] { return !rig.actor.kinds.empty(); };
      EXPECT_TRUE(co_await until(started));
      rig.status.send_replace(status_in(PS::Opening{}));
      co_await pause(30ms);
      // Only the start has arrived: Opening has not let the lend through.
      EXPECT_EQ(rig.actor.kinds, std::vector<std::string>{"start"});
      rig.status.send_replace(status_in(PS::Open{}));
      {
        std::string want_ = GREETING;
        std::string got_ = co_await rig.take(want_.size());
        EXPECT_EQ(got_, want_);
      }
      co_await rig.finish();
    });
  }
  // A device that never comes: the lend is asked once the limit has passed.
  {
    Rig rig(PS::Absent{});
    // A refusal makes the late lend visible to the client, as the refusal text can only follow
    // once the lend was asked.
    rig.actor.lend = Answer::Refuse;
    run(rig, [&]() -> asio::awaitable<void> {
      co_await rig.connect();
      auto started = [&] { return !rig.actor.kinds.empty(); };
      EXPECT_TRUE(co_await until(started));
      // 1400 ms is still too early and 1400 + 100 = 1500 ms is enough, which places the limit
      // between the two.
      rig.clock->advance(1400ms);
      co_await pause(30ms);
      EXPECT_EQ(rig.actor.kinds, std::vector<std::string>{"start"});
      rig.clock->advance(100ms);
      EXPECT_TRUE(co_await rig.read_to_end());
      EXPECT_EQ(rig.received, rs::REFUSAL);
      co_await rig.finish();
    });
  }
}

// Each case runs on a new rig, so speed, line levels and masks set in one do not reach the next.
TEST(Rfc2217Session, CommandsAreAnsweredInOrderWithWhatThePortDid) {
  struct Case {
    const char* what;
    std::string in;                  // from the client, one chunk
    std::string answer;              // to the client, after the greeting
    // In the form that control_kinds gives. An empty list means that the session answered by
    // itself and asked nothing of the port.
    std::vector<std::string> ops;    // operations the actor received
    std::string written = {};        // bytes written to the port
  };
  const std::string none;
  // An answer carries the command's code plus 100. Data size, parity and stop size are answered 8,
  // 1 and 1 whatever was asked. Masks cut what a poll reports: line state 96 under mask 32 gives
  // 32, and modem state 176 under mask 16 gives 16. With modem mask 0 the poll gets no answer, so
  // three polls bring two. In the last case the reply to option 24 comes before the speed answer
  // although the speed was sent first.
  const Case cases[] = {
      {"signature asked", sb(0), sb(100, "Zarv 1.1.2"), {}},
      {"client's signature", sb(0, "pyserial"), none, {}},
      {"speed asked", sb(1, be32(0)), sb(101, be32(115200)), {}},
      {"speed set, then asked", sb(1, be32(9600)) + sb(1, be32(0)), sb(101, be32(9600)) + sb(101, be32(9600)),
       {"speed 9600"}},
      {"data size, parity, stop size", sb(2, B({7})) + sb(3, B({3})) + sb(4, B({2})),
       sb(102, B({8})) + sb(103, B({1})) + sb(104, B({1})), {}},
      {"flow control", sb(5, B({0})) + sb(5, B({2})) + sb(5, B({3})), sb(105, B({1})) + sb(105, B({1})) + sb(105, B({1})),
       {}},
      {"break", sb(5, B({5})) + sb(5, B({4})) + sb(5, B({6})), sb(105, B({5})) + sb(105, B({6})) + sb(105, B({6})),
       {"break on", "break off"}},
      {"lines asked", sb(5, B({7})) + sb(5, B({10})), sb(105, B({8})) + sb(105, B({11})), {}},
      {"lines set", sb(5, B({9})) + sb(5, B({12})) + sb(5, B({7})) + sb(5, B({10})),
       sb(105, B({9})) + sb(105, B({12})) + sb(105, B({9})) + sb(105, B({12})),
       {"lines dtr off rts keep", "lines dtr keep rts off"}},
      {"unnamed control values echoed", sb(5, B({13})) + sb(5, B({255})), sb(105, B({13})) + sb(105, B({255})), {}},
      {"purges", sb(12, B({1})) + sb(12, B({2})) + sb(12, B({3})),
       sb(112, B({1})) + sb(112, B({2})) + sb(112, B({3})), {"purge in", "purge out", "purge in out"}},
      {"line state polled before and after a mask", sb(6) + sb(10, B({255})) + sb(6) + sb(10, B({32})) + sb(6),
       sb(110, B({255})) + sb(106, B({96})) + sb(110, B({32})) + sb(106, B({32})), {}},
      {"modem state polled", sb(7) + sb(11, B({16})) + sb(7) + sb(11, B({0})) + sb(7),
       sb(107, B({176})) + sb(111, B({16})) + sb(107, B({16})) + sb(111, B({0})), {}},
      {"resume with nothing held", sb(8) + sb(9), none, {}},
      {"negotiation answers first, then data and commands in order",
       "ab" + sb(1, be32(19200)) + B({255, 251, 24}) + "c" + sb(0),
       B({255, 254, 24}) + sb(101, be32(19200)) + sb(100, "Zarv 1.1.2"), {"speed 19200"}, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    run(rig, [&]() -> asio::awaitable<void> {
      co_await rig.connect();
      {
        std::string want_ = GREETING;
        std::string got_ = co_await rig.take(want_.size());
        EXPECT_EQ(got_, want_);
      }
      // A marker after the case: its answer proves the case's whole answer has arrived.
      {
        // Sent in the same chunk, after the case's own bytes. A missing or surplus answer would
        // shift the marker and make the comparison fail, which also covers the cases that expect
        // no answer.
        std::string in_ = c.in + sb(11, B({77}));
        co_await rig.send(in_);
      }
      std::string marker = sb(111, B({77}));
      {
        std::string want_ = c.answer + marker;
        std::string got_ = co_await rig.take(want_.size());
        EXPECT_EQ(got_, want_);
      }
      // Safe to compare now, since the session waits for the actor's acknowledgements before it
      // sends the chunk's answers.
      EXPECT_EQ(rig.actor.control_kinds(), c.ops);
      EXPECT_EQ(rig.actor.written, c.written);
      co_await rig.finish();
    });
  }
}

TEST(Rfc2217Session, ARefusedSpeedIsAnsweredWithTheSpeedInForce) {
  Rig rig;
  // The actor still acknowledges the operation, but with false, which means that the device kept
  // its old speed.
  rig.actor.speed_applied = false;
  run(rig, [&]() -> asio::awaitable<void> {
    co_await rig.connect(rs::PortStart{57600, false});
    co_await rig.take(GREETING.size());
    {
      // 12345 goes to the actor and is not applied, so the answer is the starting 57600. The 0
      // only asks, gives 57600 again and adds no operation.
      std::string in_ = sb(1, be32(12345)) + sb(1, be32(0));
      co_await rig.send(in_);
    }
    std::string want = sb(101, be32(57600)) + sb(101, be32(57600));
    {
      std::string want_ = want;
      std::string got_ = co_await rig.take(want_.size());
      EXPECT_EQ(got_, want_);
    }
    EXPECT_EQ(rig.actor.control_kinds(), std::vector<std::string>{"speed 12345"});
    co_await rig.finish();
  });
}

// The write and the operation are held in turn to show that the second is not sent while the first
// is open. The signature needs no acknowledgement, yet its answer waits with the others.
TEST(Rfc2217Session, EachEventWaitsForItsAcknowledgementBeforeTheNext) {
  Rig rig;
  rig.actor.ack = Answer::Hold;
  run(rig, [&]() -> asio::awaitable<void> {
    co_await rig.connect();
    co_await rig.take(GREETING.size());
    {
      std::string in_ = "ab" + sb(1, be32(9600)) + sb(0);
      co_await rig.send(in_);
    }
    auto wrote = [&] { return rig.actor.held_writes.size() == 1; };
    EXPECT_TRUE(co_await until(wrote));
    // Time for the speed operation to arrive wrongly; the list below shows that it did not.
    co_await pause(30ms);
    EXPECT_EQ(rig.actor.kinds, (std::vector<std::string>{"start", "lend", "write"}));
    rig.actor.held_writes[0].send(std::monostate{});
    auto asked = [&] { return rig.actor.held_controls.size() == 1; };
    EXPECT_TRUE(co_await until(asked));
    co_await pause(30ms);
    EXPECT_EQ(rig.received, "");  // nothing is answered before the whole chunk was handled
    rig.actor.held_controls[0].send(true);
    std::string want = sb(101, be32(9600)) + sb(100, "Zarv 1.1.2");
    {
      std::string want_ = want;
      std::string got_ = co_await rig.take(want_.size());
      EXPECT_EQ(got_, want_);
    }
    co_await rig.finish();
  });
}

// Covers three failures, each for a write and for an operation: the acknowledgement never comes,
// its sender is destroyed, or the actor has stopped. Only the first is a timeout and needs the
// clock; the other two are noticed at once and have the kind Other.
TEST(Rfc2217Session, AcknowledgementsThatFailEndTheSession) {
  struct Case {
    const char* what;
    std::string in;
    Answer ack;
    bool actor_gone;
    zarv_base::ErrorKind kind;
    std::string_view text;
  };
  using K = zarv_base::ErrorKind;
  const Case cases[] = {
      {"write ack never sent", "data", Answer::Hold, false, K::TimedOut, rs::ACK_TIMEOUT_TEXT},
      {"operation ack never sent", sb(12, B({3})), Answer::Hold, false, K::TimedOut, rs::ACK_TIMEOUT_TEXT},
      {"write ack dropped", "data", Answer::Drop, false, K::Other, rs::ACK_DROPPED_TEXT},
      {"operation ack dropped", sb(1, be32(9600)), Answer::Drop, false, K::Other, rs::ACK_DROPPED_TEXT},
      {"actor gone before a write", "data", Answer::Ok, true, K::Other, rs::PORT_STOPPED_TEXT},
      {"actor gone before an operation", sb(5, B({5})), Answer::Ok, true, K::Other, rs::PORT_STOPPED_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.actor.ack = c.ack;
    run(rig, [&]() -> asio::awaitable<void> {
      co_await rig.connect();
      co_await rig.take(GREETING.size());
      // Stops only the actor's task. The loan's output sender stays in the rig, so the session
      // does not see the loan end and learns of the loss when it next asks for something.
      if (c.actor_gone) {
        rig.actor_task.abort();
        co_await rig.actor_task.join();
      }
      {
        std::string in_ = c.in;
        co_await rig.send(in_);
      }
      if (c.ack == Answer::Hold) {
        // Adding both lists lets one check serve writes and operations, as each case makes a
        // single request.
        auto held = [&] { return rig.actor.held_writes.size() + rig.actor.held_controls.size() == 1; };
        EXPECT_TRUE(co_await until(held));
        // 9 s must leave the session waiting and one more second must end it, which puts the limit
        // above 9 s and at 10 s at the latest.
        rig.clock->advance(9s);
        co_await pause(30ms);
        EXPECT_FALSE(rig.result.has_value());
        rig.clock->advance(1s);
      }
      EXPECT_TRUE(co_await rig.ended());
      if (rig.result && !*rig.result) {
        EXPECT_EQ(rig.result->error().kind(), c.kind);
        EXPECT_EQ(rig.result->error().display(), c.text);
      } else {
        ADD_FAILURE() << "the session did not fail";
      }
      EXPECT_TRUE(co_await rig.read_to_end());
      // The failed chunk gets no answer at all, not even for a command in it.
      EXPECT_EQ(rig.received, "");
      co_await rig.finish();
    });
  }
}

TEST(Rfc2217Session, SuspendedOutputIsHeldUpToItsBound) {
  // 0 fills the bound exactly and must be held; 1 goes a single byte past it and must end the
  // session.
  for (size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    Rig rig;
    run(rig, [&]() -> asio::awaitable<void> {
      co_await rig.connect();
      co_await rig.take(GREETING.size());
      {
        // Suspending has no answer of its own, so a mask command follows it. Its answer proves
        // that the suspension is in force before the port sends output.
        std::string in_ = sb(8) + sb(11, B({1}));
        co_await rig.send(in_);
      }
      {
        std::string want_ = sb(111, B({1}));
        std::string got_ = co_await rig.take(want_.size());
        EXPECT_EQ(got_, want_);
      }
      // The bound must be a multiple of the chunk count. Otherwise the rounded-down chunks would
      // add up to more than the bound and the case without the extra byte would overflow too.
      const std::string chunk(rs::SUSPENDED_MAX / rs::OUTPUT_CHUNKS, 'a');
      for (size_t sent = 0; sent < rs::SUSPENDED_MAX; sent += chunk.size()) {
        std::string copy = chunk;
        EXPECT_TRUE(co_await rig.actor.output->send(std::move(copy)));
      }
      // A full channel of empty chunks after them: once the last is queued, the session has
      // taken every byte of the bound.
      for (size_t i = 0; i < rs::OUTPUT_CHUNKS; ++i) {
        std::string empty;
        EXPECT_TRUE(co_await rig.actor.output->send(std::move(empty)));
      }
      if (extra) {
        std::string one = "b";
        co_await rig.actor.output->send(std::move(one));
        EXPECT_TRUE(co_await rig.ended());
        EXPECT_TRUE(rig.result && !*rig.result &&
                    rig.result->error().display() == rs::SUSPENDED_OVERFLOW_TEXT);
        EXPECT_TRUE(co_await rig.read_to_end());
        EXPECT_EQ(rig.received, "");  // none of the held output
      } else {
        // Time for output that is wrongly let through, or for a wrong overflow, to show.
        co_await pause(20ms);
        EXPECT_EQ(rig.received, "");
        EXPECT_FALSE(rig.result.has_value());
        {
          std::string in_ = sb(9);
          co_await rig.send(in_);
        }
        {
          // The letter a needs no escaping, so the client gets exactly as many bytes as were held.
          // The resume command adds none.
          std::string want_ = std::string(rs::SUSPENDED_MAX, 'a');
          std::string got_ = co_await rig.take(want_.size());
          EXPECT_EQ(got_, want_);
        }
        EXPECT_FALSE(rig.result.has_value());
      }
      co_await rig.finish();
    });
  }
}

// With a bootloader the first two line commands reach the actor as they come, and the third, DTR
// on while RTS is on, is replaced by one timed sequence. The RTS off and DTR off that follow are
// answered but not passed on. Without a bootloader all five become line operations.
TEST(Rfc2217Session, ResetDanceEntersTheBootloaderWhenOneIsConfigured) {
  // DTR off, RTS on, DTR on, RTS off, DTR off, then DTR asked; each answered with its own value.
  const std::string dance = sb(5, B({9})) + sb(5, B({11})) + sb(5, B({8})) + sb(5, B({12})) + sb(5, B({9})) +
                            sb(5, B({7}));
  // The same in both cases, so the client cannot tell that a sequence took over. The last 9
  // answers the question about DTR with the level the client set last, off.
  const std::string answers = sb(105, B({9})) + sb(105, B({11})) + sb(105, B({8})) + sb(105, B({12})) +
                              sb(105, B({9})) + sb(105, B({9}));
  struct Case {
    bool bootloader;
    std::vector<std::string> ops;
  };
  // RTS is already on when the session starts, and asking for it again arrives as an operation
  // that keeps both lines.
  const Case cases[] = {
      {true, {"lines dtr off rts keep", "lines dtr keep rts keep", "sequence"}},
      {false,
       {"lines dtr off rts keep", "lines dtr keep rts keep", "lines dtr on rts keep", "lines dtr keep rts off",
        "lines dtr off rts keep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootloader);
    Rig rig;
    run(rig, [&]() -> asio::awaitable<void> {
      co_await rig.connect(rs::PortStart{115200, c.bootloader});
      co_await rig.take(GREETING.size());
      co_await rig.send(dance);
      {
        std::string want_ = answers;
        std::string got_ = co_await rig.take(want_.size());
        EXPECT_EQ(got_, want_);
      }
      EXPECT_EQ(rig.actor.control_kinds(), c.ops);
      if (c.bootloader) {
        // The third operation, after the two line changes. If it were of another kind, std::get
        // would throw and run would report the failure.
        auto& seq = std::get<act::ControlOp::Sequence>(rig.actor.ops[2].value);
        EXPECT_EQ(seq.steps, zarv_daemon::rfc2217::bootloader_entry().steps);
        // Once the quiet time is over, line commands reach the port again.
        rig.clock->advance(600ms);
        {
          std::string in_ = sb(5, B({11}));
          co_await rig.send(in_);
        }
        {
          std::string want_ = sb(105, B({11}));
          std::string got_ = co_await rig.take(want_.size());
          EXPECT_EQ(got_, want_);
        }
        EXPECT_EQ(rig.actor.control_kinds().back(), "lines dtr keep rts on");
      }
      co_await rig.finish();
    });
  }
}

TEST(Rfc2217Session, PortOutputIsFramedAndTheLoansEndClosesTheClient) {
  Rig rig;
  run(rig, [&]() -> asio::awaitable<void> {
    co_await rig.connect();
    co_await rig.take(GREETING.size());
    // Covers the bytes that need care in telnet data: CR LF passes unchanged, 0xff is doubled, and
    // a CR without LF is followed by a zero byte. The final CR gets its zero at once, without
    // waiting for more output.
    std::string out = "a\r\nb\xff\r";
    EXPECT_TRUE(co_await rig.actor.output->send(std::move(out)));
    // The zero is added through B because a string literal converted to std::string would stop at
    // it.
    std::string want = "a\r\nb\xff\xff\r" + B({0});
    {
      std::string want_ = want;
      std::string got_ = co_await rig.take(want_.size());
      EXPECT_EQ(got_, want_);
    }
    rig.actor.output.reset();  // the actor ends the loan
    EXPECT_TRUE(co_await rig.ended());
    // A loan ended by the actor is a normal end, not an error.
    EXPECT_TRUE(rig.result && *rig.result);
    EXPECT_TRUE(co_await rig.read_to_end());
    co_await rig.finish();
  });
}

TEST(Rfc2217Session, AClientThatStopsReadingIsDroppedAtTheWriteLimit) {
  Rig rig;
  run(rig, [&]() -> asio::awaitable<void> {
    co_await rig.connect();
    co_await rig.take(GREETING.size());
    // With nobody reading, the socket buffers fill up until a write of the session can no longer
    // complete.
    rig.client_reader.abort();
    co_await rig.client_reader.join();
    const std::string chunk(65536, 'x');
    // How much the system buffers is not known, so the loop goes on until the session ends. It
    // offers at most 2000 * 65536 bytes, about 125 MiB.
    for (int i = 0; i < 2000 && !rig.result; ++i) {
      std::string copy = chunk;
      (void)rig.actor.output->try_send(std::move(copy));
      // Moves past the write limit on every round, so whichever write gets stuck first runs out of
      // time. The short pause then lets the session run.
      rig.clock->advance(11s);
      co_await pause(1ms);
    }
    EXPECT_TRUE(co_await rig.ended());
    EXPECT_TRUE(rig.result && !*rig.result && rig.result->error().display() == rs::WRITE_TIMEOUT_TEXT &&
                rig.result->error().kind() == zarv_base::ErrorKind::TimedOut);
    co_await rig.finish();
  });
}

}  // namespace
}  // namespace rfc2217_session_test
