// Which kinds of request each front end lets through, read off the request table through the
// confinement itself, against the lists the front ends are specified with.
#include "proto/confinement.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "every_kind.h"

namespace {

namespace access = zarv_proto::access;
using access::Confinement;
using access::FrontEnd;
using access::Role;
using zarv_proto::Reply;
using zarv_proto::Request;

// A request of every kind, naming port "a" wherever it names a port, and ticket 1.
std::vector<Request> samples() {
  std::vector<Request> out = proto_test::every_kind<Request>();
  for (Request& r : out) {
    std::visit(
        [](auto& v) {
          if constexpr (requires { v.port = std::string(); }) v.port = "a";
          if constexpr (requires { v.ports.push_back(std::string()); }) v.ports.push_back("a");
          if constexpr (requires { v.ticket = uint64_t{}; }) v.ticket = 1;
        },
        r.value);
  }
  return out;
}

// The tags of the kinds the confinement admits, in the table's order, separated by spaces.
std::string admitted(const Confinement& c) {
  std::string out;
  for (Request& r : samples()) {
    std::string tag(r.tag());
    if (!c.admit(std::move(r))) continue;
    if (!out.empty()) out += ' ';
    out += tag;
  }
  return out;
}

// Shows ticket 1 on port "a" to the caller, as the daemon would.
Confinement shown(Confinement c) {
  zarv_proto::control::Ticket t;
  t.id = 1;
  t.port = "a";
  (void)c.trim(Reply(Reply::Ticket{t}));
  return c;
}

TEST(Confinement, ReadOnlyCallersOfEachFrontEnd) {
  struct Case {
    const char* what;
    FrontEnd front;
    Role role;
    bool read_only;
    const char* kinds;
  } cases[] = {
      {"web console viewer", FrontEnd::Web, Role::Viewer, false,
       "ports attach detach status tail read approvals who"},
      {"viewer's ssh key", FrontEnd::Bridge, Role::Viewer, false,
       "hello ports attach detach status tail read search wait timeline read_skill approvals who"},
      {"read-only MCP server", FrontEnd::Mcp, Role::Agent, true,
       "ports status tail read search wait timeline txn_status read_skill who"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitted(Confinement(c.front, c.role, c.read_only, std::nullopt)), c.kinds) << c.what;
    // Their refusals are in each front end's own words.
    auto refused = Confinement(c.front, c.role, c.read_only, std::nullopt).admit(Request(Request::Exec{}));
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), access::rules_of(c.front).read_only_refusal) << c.what;
  }
  EXPECT_EQ(access::rules_of(FrontEnd::Web).read_only_refusal, "view only");
  EXPECT_EQ(access::rules_of(FrontEnd::Bridge).read_only_refusal, "This connection is view-only.");
  EXPECT_EQ(access::rules_of(FrontEnd::Mcp).read_only_refusal, "this MCP server was started read-only (--readonly)");
}

TEST(Confinement, CallersLimitedToSomePorts) {
  const std::vector<std::string> ports{"a"};
  struct Case {
    const char* what;
    Confinement c;
    std::string kinds;
  } cases[] = {
      // A person also breaks into its own attachment, asks after its own transaction and
      // decides the tickets it was shown.
      {"web console owner", shown(Confinement(FrontEnd::Web, Role::Person, false, ports)),
       "hello ports attach detach break tail read search wait timeline exec send reset request_floor release_floor "
       "request_secret txn_status read_skill propose_skill approvals decide secret_input delegate take_back observe "
       "share let_go yield who"},
      {"person's ssh key", shown(Confinement(FrontEnd::Bridge, Role::Person, false, ports)),
       "hello ports attach detach break tail read search wait timeline exec send reset request_floor release_floor "
       "request_secret txn_status read_skill propose_skill approvals decide secret_input delegate take_back observe "
       "share let_go yield who"},
      // An agent never decides, even a ticket it was shown.
      {"agent's ssh key", shown(Confinement(FrontEnd::Bridge, Role::Agent, false, ports)),
       "hello ports attach detach tail read search wait timeline exec send reset request_floor release_floor "
       "request_secret txn_status read_skill propose_skill approvals delegate take_back observe share let_go yield "
       "who"},
      {"MCP server", shown(Confinement(FrontEnd::Mcp, Role::Agent, false, ports)),
       "hello ports attach detach tail read search wait timeline exec send reset request_floor release_floor "
       "request_secret txn_status read_skill propose_skill approvals delegate take_back observe share let_go yield "
       "who"},
      // A viewer limited to ports: its column, less what names no port of its own.
      {"web console viewer with ports", Confinement(FrontEnd::Web, Role::Viewer, false, ports),
       "ports attach detach tail read approvals who"},
      {"read-only MCP server with ports", Confinement(FrontEnd::Mcp, Role::Agent, true, ports),
       "ports tail read search wait timeline txn_status read_skill who"},
  };
  for (const auto& c : cases) EXPECT_EQ(admitted(c.c), c.kinds) << c.what;
  // Without being shown the ticket, a person may not decide it.
  EXPECT_EQ(Confinement(FrontEnd::Web, Role::Person, false, ports).admit(Request(Request::Decide{1, {}})).error(),
            "this sign-in is limited to other ports");
  EXPECT_EQ(Confinement(FrontEnd::Bridge, Role::Person, false, ports).admit(Request(Request::Decide{1, {}})).error(),
            "This connection is limited to its assigned ports.");
}

TEST(Confinement, EveryKindPassesAnUnlimitedPerson) {
  for (FrontEnd f : {FrontEnd::Web, FrontEnd::Bridge, FrontEnd::Mcp}) {
    Confinement c(f, Role::Person, false, std::nullopt);
    for (Request& r : samples()) {
      Request copy = r;
      auto out = c.admit(std::move(r));
      ASSERT_TRUE(out) << copy.tag();
      EXPECT_EQ(*out, copy);
    }
  }
}

TEST(Confinement, RepliesAreTrimmedToThePorts) {
  Confinement web(FrontEnd::Web, Role::Person, false, std::vector<std::string>{"a"});
  Confinement mcp(FrontEnd::Mcp, Role::Agent, false, std::vector<std::string>{"a"});
  Confinement bridge(FrontEnd::Bridge, Role::Person, false, std::vector<std::string>{"a"});
  zarv_proto::control::TxnResult other;
  other.port = "b";
  // A transaction of another port: withheld, except that the bridge says so.
  EXPECT_FALSE(web.trim(Reply(Reply::Txn{other})));
  EXPECT_FALSE(mcp.trim(Reply(Reply::Txn{other})));
  EXPECT_EQ(bridge.trim(Reply(Reply::Txn{other})), Reply(Reply::Error{std::string(access::NOT_AVAILABLE)}));
  // The daemon-wide overview never reaches a limited caller.
  EXPECT_FALSE(web.trim(Reply(Reply::Status{})));
}

TEST(Confinement, TooManyTicketsEndOnlyTheWebConsole) {
  std::vector<zarv_proto::control::Ticket> many(access::SHOWN_TICKETS_LIMIT + 1);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].id = i + 1;
    many[i].port = "a";
  }
  Confinement web(FrontEnd::Web, Role::Person, false, std::vector<std::string>{"a"});
  EXPECT_FALSE(web.trim(Reply(Reply::Tickets{many})));
  EXPECT_TRUE(web.overflowed());
  Confinement bridge(FrontEnd::Bridge, Role::Person, false, std::vector<std::string>{"a"});
  EXPECT_TRUE(bridge.trim(Reply(Reply::Tickets{many})));
  EXPECT_FALSE(bridge.overflowed());

  many.pop_back();
  Confinement web2(FrontEnd::Web, Role::Person, false, std::vector<std::string>{"a"});
  EXPECT_TRUE(web2.trim(Reply(Reply::Tickets{many})));
  EXPECT_FALSE(web2.overflowed());
}

}  // namespace
