// The agent write checks before and after the policy, and the journal record of a refusal.
#include <gtest/gtest.h>

#include "daemon/writes/refuse.h"
#include "daemon/writes/write_road.h"

namespace {

using zarv_daemon::actor::Status;
using zarv_daemon::txn::gate;
using zarv_daemon::txn::Refusal;
using zarv_daemon::txn::settle;
using zarv_policy::Action;
using zarv_policy::Kind;
using zarv_policy::Unattended;
using zarv_policy::Verdict;
using zarv_proto::PortState;
using zarv_proto::control::Context;
using zarv_proto::control::Mode;
using zarv_proto::control::TxnStatus;

// The starting point that passes every check for an exec. A case then changes only what it is
// about, so its refusal can come from nothing else.
Status open_port() {
  Status s;
  s.state = PortState::Open{};
  s.context = Context::Linux;
  return s;
}

// A case with two faults shows which check comes first, by the refusal it expects. A delegation
// matches the full name "bot#1" or the part before the "#", "bot". The case with "bo" makes sure
// that a mere prefix is not enough.
TEST(Gate, RefusalsInOrder) {
  struct Case {
    const char* what;
    std::function<void(Status&)> spoil;
    // Kept apart from the port's own frozen flag; either one alone leads to the same refusal.
    bool daemon_frozen;
    Kind kind;
    // Empty means the write may go on to the policy. Otherwise both the status and the text shown
    // to the agent must match.
    std::optional<Refusal> expected;
  } cases[] = {
      {"open shell port", [](Status&) {}, false, Kind::Exec, std::nullopt},
      {"daemon frozen", [](Status&) {}, true, Kind::Exec,
       Refusal{TxnStatus::Denied, "all ports are frozen by the human (Ctrl-T x)"}},
      // Freeze comes before the mode.
      {"frozen port in observe mode",
       [](Status& s) {
         s.frozen = true;
         s.mode = Mode::Observe{};
       },
       false, Kind::Exec, Refusal{TxnStatus::Denied, "all ports are frozen by the human (Ctrl-T x)"}},
      {"observe", [](Status& s) { s.mode = Mode::Observe{}; }, false, Kind::SendLine,
       Refusal{TxnStatus::Denied, "the port is in observe mode: agents may only read"}},
      {"delegated to another agent", [](Status& s) { s.mode = Mode::Delegated{"other#9", 5}; }, false, Kind::Exec,
       Refusal{TxnStatus::BusyHuman, "other#9 has the floor"}},
      {"delegated to this agent", [](Status& s) { s.mode = Mode::Delegated{"bot#1", 5}; }, false, Kind::Exec,
       std::nullopt},
      {"delegated to this agent by name", [](Status& s) { s.mode = Mode::Delegated{"bot", 5}; }, false, Kind::Exec,
       std::nullopt},
      {"delegated by name to another agent", [](Status& s) { s.mode = Mode::Delegated{"bo", 5}; }, false, Kind::Exec,
       Refusal{TxnStatus::BusyHuman, "bo has the floor"}},
      // A loan comes before the state.
      {"lent and idle",
       [](Status& s) {
         s.lent = true;
         s.state = PortState::Idle{};
       },
       false, Kind::Exec, Refusal{TxnStatus::NotOpen, "the port is currently lent to another program"}},
      {"idle", [](Status& s) { s.state = PortState::Idle{}; }, false, Kind::Exec,
       Refusal{TxnStatus::NotOpen, "the port is idle"}},
      {"exec at a login prompt", [](Status& s) { s.context = Context::Login; }, false, Kind::Exec,
       Refusal{TxnStatus::NeedsLogin,
               "the console is at a login prompt: ask the human with request_secret (or have them log in)"}},
      {"exec at a password prompt", [](Status& s) { s.context = Context::Password; }, false, Kind::Exec,
       Refusal{TxnStatus::NeedsLogin,
               "the console is at a login prompt: ask the human with request_secret (or have them log in)"}},
      {"send at a login prompt", [](Status& s) { s.context = Context::Login; }, false, Kind::SendLine, std::nullopt},
      {"reset at a login prompt", [](Status& s) { s.context = Context::Login; }, false, Kind::Reset, std::nullopt},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the changes of one can't leak into the next.
    Status s = open_port();
    c.spoil(s);
    EXPECT_EQ(gate(s, c.daemon_frozen, "bot#1", c.kind), c.expected) << c.what;
  }
}

// Settling turns a policy verdict into the final one. A delegation or a standing grant lifts Ask
// to Allow, but neither changes a Deny.
TEST(Gate, SettleDelegationGrantsAndUnattended) {
  // Shared by the cases that start from Ask; its reason reappears in brackets in the refusal when
  // nobody is there to approve.
  const Verdict ask{Action::Ask, "not allow-listed"};
  struct Case {
    const char* what;
    Verdict verdict;
    bool delegated;
    bool always;
    bool attached;
    Unattended unattended;
    Verdict expected;
    // Stands beside the verdict and doesn't replace it: with nobody attached under Allowlist, the
    // verdict stays Ask and this says why the write stops.
    std::optional<Refusal> refusal;
    // Whether the grant lookup was called at all. It is for an Ask that no delegation has settled;
    // Allow, Deny and a delegated Ask must not touch it.
    bool always_asked;
  } cases[] = {
      {"ask stays ask", ask, false, false, true, Unattended::Policy, ask, std::nullopt, true},
      {"delegated", ask, true, false, true, Unattended::Policy, {Action::Allow, "delegated"}, std::nullopt, false},
      {"standing grant", ask, false, true, true, Unattended::Policy, {Action::Allow, "approved always (this session)"},
       std::nullopt, true},
      {"allow needs no grant", {Action::Allow, "allow-listed"}, false, true, false, Unattended::Allowlist,
       {Action::Allow, "allow-listed"}, std::nullopt, false},
      {"nobody to approve", ask, false, false, false, Unattended::Allowlist, ask,
       Refusal{TxnStatus::Denied, "no human is attached to approve it (not allow-listed)"}, true},
      {"nobody attached, policy decides", ask, false, false, false, Unattended::Policy, ask, std::nullopt, true},
      {"deny stays deny", {Action::Deny, "denied by pack"}, false, true, false, Unattended::Allowlist,
       {Action::Deny, "denied by pack"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // Handed over as a function, not as a bool, so the test can see whether settle needed the
    // answer.
    auto always = [&] {
      asked = true;
      return c.always;
    };
    auto s = settle(c.verdict, c.delegated, always, c.attached, c.unattended);
    EXPECT_EQ(s.verdict, c.expected) << c.what;
    EXPECT_EQ(s.refusal, c.refusal) << c.what;
    EXPECT_EQ(asked, c.always_asked) << c.what;
  }
}

TEST(Gate, RefusalRecordKeysInOrder) {
  // The whole string is compared, so a change in the order of the keys fails as much as a wrong
  // value. The reason appears as "decision" and the status by its name as "outcome".
  EXPECT_EQ(zarv_daemon::txn::refusal_record("bot#1", "exec", "rm -rf /", "matches deny rule", TxnStatus::Denied),
            R"({"principal":"bot#1","kind":"exec","payload":"rm -rf /","decision":"matches deny rule","outcome":"Denied"})");
  // A second status shows that the outcome follows the argument and is not fixed to Denied.
  EXPECT_EQ(zarv_daemon::txn::refusal_record("a", "ctrl", "c", "x", TxnStatus::NeedsLogin),
            R"({"principal":"a","kind":"ctrl","payload":"c","decision":"x","outcome":"NeedsLogin"})");
}

}  // namespace
