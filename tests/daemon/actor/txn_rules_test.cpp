/*
 * Checks the rules that decide about a transaction: submit_refusal judges a request as it arrives,
 * head_verdict judges the one at the front of the queue, and with_marker appends an echo to a
 * shell command that prints a token and the exit status. These functions take plain facts and
 * return a value, so the tests are mostly tables that need no port, queue or running clock. Where
 * a case breaks two rules at once, it fixes which of them is reported.
 */
#include "daemon/actor/txn_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zarv_daemon::actor;
using zarv_proto::control::Mode;
using zarv_proto::control::TxnStatus;
using std::chrono::milliseconds;

// Facts of an agent's request that is allowed. A case alters only the fields it is about, so a
// refusal can come from nothing else.
SubmitFacts agent_facts() {
  SubmitFacts f;
  f.agent = true;
  f.request_generation = 7;
  f.principal = "claude#42";
  f.generation = 7;
  f.open = true;
  f.state_label = "open";
  return f;
}

TEST(SubmitRefusal, ChecksInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SubmitFacts&);
    std::optional<Refusal> expect;
  };
  // Order shows in the cases with two faults: revoked wins over frozen, frozen over observe mode,
  // and lent over not open. The floor may be held by a full principal or by the name before '#',
  // so both "claude#42" and "claude" let claude#42 through, while "codex" does not.
  const std::vector<Case> cases = {
      {"allowed", [](SubmitFacts&) {}, std::nullopt},
      {"revoked first", [](SubmitFacts& f) { f.revoked = true; f.frozen = true; },
       Refusal{TxnStatus::Denied, "the agent's access was revoked"}},
      {"no generation", [](SubmitFacts& f) { f.request_generation.reset(); },
       Refusal{TxnStatus::Denied, "console state or permissions changed; submit a new request"}},
      {"stale generation", [](SubmitFacts& f) { f.request_generation = 6; },
       Refusal{TxnStatus::Denied, "console state or permissions changed; submit a new request"}},
      {"frozen", [](SubmitFacts& f) { f.frozen = true; f.mode = Mode::Observe{}; },
       Refusal{TxnStatus::Denied, "all ports are frozen by the human"}},
      {"observe", [](SubmitFacts& f) { f.mode = Mode::Observe{}; },
       Refusal{TxnStatus::Denied, "the port is in observe mode"}},
      {"another agent has the floor", [](SubmitFacts& f) { f.mode = Mode::Delegated{"codex#9", 100}; },
       Refusal{TxnStatus::BusyHuman, "codex#9 has the floor"}},
      {"own floor", [](SubmitFacts& f) { f.mode = Mode::Delegated{"claude#42", 100}; }, std::nullopt},
      {"own floor by name", [](SubmitFacts& f) { f.mode = Mode::Delegated{"claude", 100}; }, std::nullopt},
      {"another agent's floor by name", [](SubmitFacts& f) { f.mode = Mode::Delegated{"codex", 100}; },
       Refusal{TxnStatus::BusyHuman, "codex has the floor"}},
      {"lent", [](SubmitFacts& f) { f.lent_to = "picocom"; f.open = false; },
       Refusal{TxnStatus::NotOpen, "the port is lent to picocom"}},
      {"not open", [](SubmitFacts& f) { f.open = false; f.state_label = "absent"; },
       Refusal{TxnStatus::NotOpen, "the port is absent"}},
      {"queue of 63 takes one more", [](SubmitFacts& f) { f.queued = 63; }, std::nullopt},
      {"queue full", [](SubmitFacts& f) { f.queued = 64; },
       Refusal{TxnStatus::Throttled, "the port transaction queue is full"}},
  };
  for (const Case& c : cases) {
    SubmitFacts f = agent_facts();
    c.change(f);
    EXPECT_EQ(submit_refusal(f), c.expect) << c.name;
  }
}

TEST(SubmitRefusal, APersonsRequestSkipsTheAgentChecks) {
  // Four facts here would each refuse an agent. The port is still open and the queue has room, so
  // this test says nothing about whether a person is held to those two checks.
  SubmitFacts f = agent_facts();
  f.agent = false;
  f.request_generation.reset();
  f.frozen = true;
  f.mode = Mode::Observe{};
  f.revoked = true;
  EXPECT_EQ(submit_refusal(f), std::nullopt);
}

TEST(HeadVerdict, QuietTimeAndWaitingLimit) {
  const Instant t0 = Instant{} + std::chrono::hours(2);
  struct Case {
    const char* name;
    // Either of these alone starts the head, even with 3 unfinished keystrokes and a key pressed
    // at this very moment.
    bool head_now, flag;
    uint64_t unfinished;
    std::optional<milliseconds> since_key;  // time since the last keystroke
    milliseconds queued_for;
    HeadVerdict expect;
  };
  // Without them the head needs an empty line and 1500 ms since the last key, so 1499 ms still
  // waits. After 30000 ms in the queue a head that still cannot start is refused, and the verdict
  // tells an unfinished line from mere typing. In the last case the key lies 500 ms in the future,
  // which counts as recent, so the head waits.
  const std::vector<Case> cases = {
      {"no keystroke ever", false, false, 0, std::nullopt, milliseconds(0), HeadVerdict::Start},
      {"1.4 s after a key", false, false, 0, milliseconds(1400), milliseconds(0), HeadVerdict::Wait},
      {"1.499 s is not enough", false, false, 0, milliseconds(1499), milliseconds(0), HeadVerdict::Wait},
      {"1.5 s after a key", false, false, 0, milliseconds(1500), milliseconds(0), HeadVerdict::Start},
      {"unfinished line waits", false, false, 3, milliseconds(5000), milliseconds(10), HeadVerdict::Wait},
      {"head start_now", true, false, 3, milliseconds(0), milliseconds(0), HeadVerdict::Start},
      {"start-now flag", false, true, 3, milliseconds(0), milliseconds(0), HeadVerdict::Start},
      {"unfinished for 30 s", false, false, 2, milliseconds(100), milliseconds(30000),
       HeadVerdict::RefuseUnfinished},
      {"typing for 30 s", false, false, 0, milliseconds(100), milliseconds(30000), HeadVerdict::RefuseTyping},
      {"29.9 s still waits", false, false, 0, milliseconds(100), milliseconds(29900), HeadVerdict::Wait},
      {"clock went back", false, false, 0, milliseconds(-500), milliseconds(0), HeadVerdict::Wait},
  };
  for (const Case& c : cases) {
    Instant now = t0 + milliseconds(40000);
    std::optional<Instant> last;
    // Left empty when there was no keystroke at all, which differs from 0 ms, a key pressed just
    // now.
    if (c.since_key) last = now - *c.since_key;
    EXPECT_EQ(head_verdict(c.head_now, c.flag, c.unfinished, last, now - c.queued_for, now), c.expect) << c.name;
  }
}

TEST(Marker, WhichCommandsGetIt) {
  // The shell joins the two adjacent quoted strings, so the output holds __ZARV_0a1f_ and the exit
  // status in one piece. The command as typed has quotes in the middle, so its echo on the console
  // does not look like the marker.
  const std::string tail = "; echo \"__ZARV_\"\"0a1f_$?\"";
  struct Case {
    std::string command;
    std::optional<std::string> expect;
  };
  // Trailing spaces and bare semicolons are stripped before the tail is added. An escaped one
  // stays: "a\;" is kept, but in "a\\;" the backslash itself is escaped, so the semicolon goes.
  // Nothing is added where the tail would be swallowed or change the meaning: after an open quote,
  // a comment, a pipe, a background & or a final backslash. A # opens a comment only at the start
  // of a word, so "a#b" gets the marker and "true;# c" does not.
  const std::vector<Case> cases = {
      {"ls -l", "ls -l" + tail},
      {"ls -l   ", "ls -l" + tail},
      {"ls;  ; ", "ls" + tail},
      {"echo a\\;", "echo a\\;" + tail},
      {"echo a\\\\;", "echo a\\\\" + tail},
      {"sleep 10 &", std::nullopt},
      {"cat x |", std::nullopt},
      {"echo done && true", "echo done && true" + tail},
      {"echo \\&", "echo \\&" + tail},
      {"echo 'unclosed", std::nullopt},
      {"echo \"unclosed", std::nullopt},
      {"echo hi # note", std::nullopt},
      {"# note", std::nullopt},
      {"echo a#b", "echo a#b" + tail},
      {"echo '# not a comment'", "echo '# not a comment'" + tail},
      {"echo \"x # y\"", "echo \"x # y\"" + tail},
      {"echo \\# x", "echo \\# x" + tail},
      {"true;# c", std::nullopt},
      {"echo trailing\\", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" ; ;", std::nullopt},
      {"echo 'it''s'", "echo 'it''s'" + tail},
      {"echo \"a \\\" b\"", "echo \"a \\\" b\"" + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(with_marker(c.command, "0a1f"), c.expect) << c.command;
}

TEST(Marker, TokenIsTheLow16BitsInHex) {
  // Higher bits are discarded and short values are padded to four digits, so 0x10005 gives the
  // same token as 5 would: tokens repeat after 65536 values.
  EXPECT_EQ(marker_token(0x123456789abcdefLL), "cdef");
  EXPECT_EQ(marker_token(0x10005), "0005");
  EXPECT_EQ(marker_token(0), "0000");
}

}  // namespace
