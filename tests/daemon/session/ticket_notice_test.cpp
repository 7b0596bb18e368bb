// An agent's write that waits for a person, over a session: a client that asks for it is told
// the ticket ahead of the answer; one that does not ask gets the answer alone, as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "daemon/approvals/approvals.h"
#include "session_rig.h"

namespace ticket_notice_test {

using session_rig::Client;
using session_rig::SessionRig;
using zarv_daemon::Role;
using zarv_proto::Reply;
using zarv_proto::control::Decision;

class WriteAtPort : public SessionRig {
 protected:
  std::string config() const override { return "[ports.lab]\nmatch = { path = \"ttyUSB9\" }\n"; }
};

// The kinds a session wrote, in order: the start of each JSON form, `{"type":"KIND"`.
std::vector<std::string> kinds(const std::vector<Reply>& written) {
  std::vector<std::string> out;
  for (const Reply& r : written) {
    std::string json = r.to_json();
    out.push_back(json.substr(0, json.find(',')));
  }
  return out;
}

TEST_F(WriteAtPort, TheTicketComesAheadOfTheAnswerWhenAsked) {
  const std::string exec =
      R"({"type":"exec","port":"lab","command":"reboot","timeout_ms":1000,"max_bytes":256,"exit_code":false)";
  const std::string send = R"({"type":"send","port":"lab","input":{"kind":"line","text":"reboot"})";
  struct Case {
    const char* name;
    std::string request;
    bool told;
  };
  const Case cases[] = {
      {"exec asking", exec + R"(,"ticket_notice":true})", true},
      {"send asking", send + R"(,"ticket_notice":true})", true},
      {"exec not asking", exec + "}", false},
  };
  int pid = 95;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto approvals = daemon_->approvals();
    Client c = start(Role::Agent, ++pid);
    c.send(R"({"type":"hello","proto":1,"client":"bot"})");
    c.send(k.request);
    ASSERT_TRUE(run_until([&] { return !approvals->list().empty(); })) << c.written->back().to_json();
    const zarv_proto::control::Ticket open = approvals->list().front();
    if (k.told) {
      ASSERT_TRUE(run_until([&] { return c.count<Reply::Ticket>() == 1; }));
      EXPECT_EQ(std::get<Reply::Ticket>(c.written->back().value).ticket, open);
    }
    EXPECT_EQ(c.count<Reply::Txn>(), 0u) << "nobody has answered yet";
    ASSERT_TRUE(approvals->answer(open.id, zarv_daemon::approvals::DecisionAnswer{Decision::Deny, "me"}));
    ASSERT_TRUE(run_until([&] { return c.count<Reply::Txn>() == 1; }));
    const std::vector<std::string> want =
        k.told ? std::vector<std::string>{R"({"type":"welcome")", R"({"type":"ticket")", R"({"type":"txn")"}
               : std::vector<std::string>{R"({"type":"welcome")", R"({"type":"txn")"};
    EXPECT_EQ(kinds(*c.written), want);
    EXPECT_EQ(std::get<Reply::Txn>(c.written->back().value).result.status, zarv_proto::control::TxnStatus::Denied);
    c.frames.reset();  // the client leaves
    ASSERT_TRUE(run_until([&] { return *c.ended; }));
  }
}

}  // namespace ticket_notice_test
