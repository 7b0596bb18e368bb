// The agent commands' own rules: durations, the exit status of each outcome, what is printed,
// and under which name and role the command line speaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "proto/json.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace {

using namespace zarv::agent_cmd;
using zarv_proto::Reply;
using zarv_proto::control::TxnResult;
using zarv_proto::control::TxnStatus;

// A duration is an optional plus sign, digits and an optional `ms`, `s` or `m`, with seconds when
// no unit is given. White space is accepted around it but not inside, so ` 5s` with a tab after it
// is 5000 while `5 s` is refused.
TEST(AgentCmd, TimeoutMs) {
  struct Case {
    const char* text;
    std::expected<uint64_t, std::string> want;
  };
  auto bad = [](const char* t) { return std::unexpected(std::string("bad duration `") + t + "` (try 30s, 2m)"); };
  // The limits are tried from both sides. 18446744073709551615 is the largest 64-bit number, so it
  // fits as milliseconds, but as seconds it overflows when multiplied by 1000 and is called too
  // large. One more no longer fits as a number at all and gets the message for a bad duration.
  const Case cases[] = {
      {"30", 30000},
      {"30s", 30000},
      {"2m", 120000},
      {"250ms", 250},
      {"+5s", 5000},
      {" 5s\t", 5000},
      {"0", 0},
      {"18446744073709551615ms", UINT64_MAX},
      {"18446744073709551615s", std::unexpected(std::string("duration `18446744073709551615s` is too large"))},
      {"18446744073709551616ms", bad("18446744073709551616ms")},
      {"1.5s", bad("1.5s")},
      {"-5s", bad("-5s")},
      {"s", bad("s")},
      {"", bad("")},
      {"5 s", bad("5 s")},
      {"5h", bad("5h")},
      {"++5", bad("++5")},
  };
  for (const Case& c : cases) EXPECT_EQ(timeout_ms(c.text), c.want) << "'" << c.text << "'";
}

// Builds the reply to a write on port `b`; without a second argument the result carries no exit
// code, which is different from an exit code of 0.
Reply txn(TxnStatus s, std::optional<int32_t> exit = std::nullopt) {
  TxnResult t = TxnResult::make("b", s, zarv_proto::control::Context::Linux);
  t.exit_code = exit;
  return Reply::Txn{t};
}

TEST(AgentCmd, ExitStatus) {
  zarv_proto::Reply::Waited matched{"b", {}, true, std::nullopt, std::nullopt, "", 0, std::nullopt};
  zarv_proto::Reply::Waited missed = matched;
  // The two replies differ only in `matched`, so the statuses 0 and 1 below come from that field
  // alone.
  missed.matched = false;
  // A finished command passes on its own exit code, held within 0 to 255: 300 becomes 255 and -1
  // becomes 0. Left alone, the system would keep just the low eight bits and show 300 as 44. For
  // the other statuses the exit code doesn't count, so a timeout carrying a 3 still gives 5.
  const std::pair<Reply, int> cases[] = {
      {txn(TxnStatus::Done, 0), 0},
      {txn(TxnStatus::Done, 1), 1},
      {txn(TxnStatus::Done, 300), 255},
      {txn(TxnStatus::Done, -1), 0},
      {txn(TxnStatus::Done), 0},
      {txn(TxnStatus::Timeout, 3), 5},
      {txn(TxnStatus::InterruptedByHuman), 6},
      {txn(TxnStatus::Denied), 3},
      {txn(TxnStatus::Pending), 4},
      {txn(TxnStatus::PortLost), 1},
      {txn(TxnStatus::Throttled), 1},
      {txn(TxnStatus::BusyHuman), 1},
      {txn(TxnStatus::NeedsLogin), 1},
      {txn(TxnStatus::NotOpen), 1},
      {txn(TxnStatus::Error), 1},
      {matched, 0},
      {missed, 1},
      {Reply::Error{"x"}, 2},
      {Reply::Ok{}, 0},
      {Reply::Ports{}, 0},
  };
  for (const auto& [reply, status] : cases) EXPECT_EQ(exit_status(reply), status) << reply.debug();
}

TEST(AgentCmd, Printed) {
  // The second argument picks the form, plain text or indented JSON. Both end in a newline, and so
  // does an empty skill text, which prints as a newline alone.
  EXPECT_EQ(printed(Reply::Error{"no"}, false), "error: no\n");
  EXPECT_EQ(printed(Reply::Ok{}, false), "ok\n");
  EXPECT_EQ(printed(Reply::SkillText{"b", ""}, false), "\n");
  EXPECT_EQ(printed(Reply::Ok{}, true), "{\n  \"type\": \"ok\"\n}\n");
  // A pending write names what a person at the command line can do, not txn_status.
  Reply pending = txn(TxnStatus::Pending);
  std::get<Reply::Txn>(pending.value).result.ticket = 7;
  std::get<Reply::Txn>(pending.value).result.reason = "waiting for the human; poll txn_status";
  // The daemon's reason is not printed whole: its advice to poll `txn_status` is left out. No
  // ticket is passed here, so the text can't say until when the ticket stays open.
  EXPECT_EQ(printed(pending, false),
            "[" + std::get<Reply::Txn>(pending.value).result.port +
                " · waiting for the human · ticket 7]\nticket 7 stays open after this command: a person answers it "
                "with `zarv approvals` or in the console (Ctrl-T y, n); approved, the write runs then, and its output "
                "is in `zarv log " + std::get<Reply::Txn>(pending.value).result.port + "`.\n");
  // `type` has to be the first key, and the output has to end in exactly one newline.
  std::string j = printed(txn(TxnStatus::Done, 0), true);
  EXPECT_TRUE(j.starts_with("{\n  \"type\": \"txn\",\n")) << j;
  EXPECT_TRUE(j.ends_with("}\n") && !j.ends_with("\n\n")) << j;
}

// The local time of TZ=UTC while it lives; the zone before it after.
class UtcZone {
 public:
  UtcZone() {
    // The old zone is copied into a string because the pointer from `getenv` may no longer be
    // valid once `setenv` has changed the variable.
    if (const char* tz = std::getenv("TZ")) before_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A variable that wasn't set before is removed again, not left empty, since an empty TZ means
  // something else to the C library. `tzset` then makes the local time functions take up the
  // restored zone.
  ~UtcZone() {
    if (before_) ::setenv("TZ", before_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; a TZ set to an empty string is kept as such.
  std::optional<std::string> before_;
};

// A write the daemon has named the ticket of: standard error says at once that it waits for a
// person, and the pending answer until when its ticket stays open (the ticket's own end, in
// local time).
TEST(AgentCmd, PendingWithItsTicket) {
  // The zone has to be set before any text is made, because the times in it are local and the
  // expected strings are in UTC.
  UtcZone utc;
  zarv_proto::control::Ticket ticket;
  ticket.id = 7;
  ticket.port = "b";
  ticket.created = 1'700'000'000;  // 22:13:20 UTC
  // Two minutes after 22:13:20, which gives the 22:15:20 expected in both texts.
  ticket.expires = ticket.created + 120;
  EXPECT_EQ(waiting_notice(ticket), "ticket 7: this write to b waits for a person's answer until 22:15:20 — `zarv "
                                    "approvals`, or Ctrl-T y / n in the console\n");
  Reply pending = txn(TxnStatus::Pending);
  std::get<Reply::Txn>(pending.value).result.ticket = 7;
  EXPECT_EQ(printed(pending, false, ticket),
            "[b · waiting for the human · ticket 7]\nticket 7 stays open after this command, until 22:15:20: a person "
            "answers it with `zarv approvals` or in the console (Ctrl-T y, n); approved by then, the write runs, and "
            "its output is in `zarv log b`; unanswered, it is denied.\n");
  // Another ticket's end is not this one's.
  ticket.id = 8;
  EXPECT_EQ(printed(pending, false, ticket).find("until"), std::string::npos);
}

// The --json pending result keeps the daemon's keys and adds when the ticket ends and that it is
// denied unanswered; it advises nothing the command line does not have (txn_status is MCP's).
TEST(AgentCmd, PendingJsonCarriesTheExpiryAndTheUnansweredOutcome) {
  zarv_proto::control::Ticket ticket;
  ticket.id = 7;
  ticket.port = "b";
  ticket.expires = 1700000120;
  Reply pending = txn(TxnStatus::Pending);
  auto& result = std::get<Reply::Txn>(pending.value).result;
  result.ticket = 7;
  result.reason = "waiting for the human; poll txn_status";
  // Gives the keys in the order in which they stand in the object, so the comparison below covers
  // order as well as presence.
  auto keys = [](const zarv_proto::json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, e] : *v.as_object()) out.push_back(k);
    return out;
  };
  auto daemon_keys = keys(*zarv_proto::json::parse(pending.to_json()));

  struct Case {
    const char* name;
    std::optional<zarv_proto::control::Ticket> ticket;
    std::optional<uint64_t> expires;
    std::string reason;
  };
  const Case cases[] = {
      {"the ticket named ahead", ticket, 1700000120,
       "waiting for a person's answer (`zarv approvals`, or Ctrl-T y / n in the console); unanswered by the expiry, "
       "it is denied"},
      {"no ticket named", std::nullopt, std::nullopt,
       "waiting for a person's answer (`zarv approvals`, or Ctrl-T y / n in the console); unanswered, it is denied"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string j = printed(pending, true, k.ticket);
    EXPECT_EQ(j.find("txn_status"), std::string::npos) << j;
    EXPECT_TRUE(j.ends_with("}\n") && !j.ends_with("\n\n")) << j;
    auto doc = zarv_proto::json::parse(j);
    ASSERT_TRUE(doc) << j;
    auto have = keys(*doc);
    // Has to be checked before the next line, which takes that many keys from the front and would
    // run past the end of a shorter list.
    ASSERT_GE(have.size(), daemon_keys.size());
    // The daemon's own keys must come first and in their old order; whatever the command line adds
    // may only follow them.
    EXPECT_EQ(std::vector<std::string>(have.begin(), have.begin() + daemon_keys.size()), daemon_keys);
    EXPECT_EQ(*doc->get("status")->as_string(), "pending");
    EXPECT_EQ(*doc->get("ticket")->as_u64(), 7u);
    EXPECT_EQ(*doc->get("reason")->as_string(), k.reason);
    EXPECT_EQ(*doc->get("unanswered")->as_string(), "denied");
    // Without a named ticket the key is left out altogether, not written as null, so a reader can
    // test for its presence.
    const auto* expires = doc->get("expires");
    if (k.expires) {
      ASSERT_TRUE(expires);
      EXPECT_EQ(*expires->as_u64(), *k.expires);
    } else {
      EXPECT_FALSE(expires);
    }
  }
}

TEST(AgentCmd, NameAndRole) {
  // Stands in for the process environment: it answers for `ZARV_AGENT` alone and tells an unset
  // variable (`nullopt`) from an empty one.
  auto env = [](std::optional<std::string> agent) {
    return [agent](std::string_view name) -> std::optional<std::string> {
      if (name == "ZARV_AGENT") return agent;
      return std::nullopt;
    };
  };
  EXPECT_EQ(agent_name(env(std::nullopt)), "cli");
  EXPECT_EQ(agent_name(env("")), "");
  EXPECT_EQ(agent_name(env("claude")), "claude");
  // The role is human only when the first argument is true and `ZARV_AGENT` is unset. An empty
  // value still counts as set: it makes the role an agent's, and above it gives an empty name
  // instead of `cli`.
  EXPECT_EQ(cli_role(true, env(std::nullopt)), zarv::client::Role::Human);
  EXPECT_EQ(cli_role(false, env(std::nullopt)), zarv::client::Role::Agent);
  EXPECT_EQ(cli_role(true, env("")), zarv::client::Role::Agent);
}

}  // namespace
