/*
 * Tests the rules the bridge applies in both directions: requests on their way to the daemon pass
 * a check that may rewrite or refuse them, and frames coming back pass a filter that may drop or
 * replace them. Both depend on a confinement object that holds the allowed ports and remembers
 * what the caller was shown. Order therefore matters: a ticket has to come back through the
 * confinement before a limited caller may decide it, and console output passes only after an
 * attach to an allowed port. Smaller tests cover role names and the host part of the caller's
 * identity.
 */
#include "zarv/bridge/policy.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "proto/confinement.h"
#include "proto/reply.h"

namespace bridge = zarv::bridge;
using bridge::Role;
using zarv_proto::Frame;
using zarv_proto::Reply;
using zarv_proto::Request;
using Ports = std::optional<std::vector<std::string>>;

namespace {

// Puts the role first and gives the rest defaults, so a test names only what it is about. Without
// a port list the policy is unlimited.
bridge::Policy policy(Role role, std::optional<std::string> name = std::nullopt, Ports ports = std::nullopt,
                      std::string host = "203.0.113.9") {
  return bridge::Policy(std::move(host), std::move(name), role, std::move(ports));
}

// Sets just the id and the port, the two fields these tests tell tickets apart by.
zarv_proto::control::Ticket ticket(uint64_t id, std::string port) {
  zarv_proto::control::Ticket t;
  t.id = id;
  t.port = std::move(port);
  return t;
}

// Names must match exactly: "Human" fails on its case and "viewer " on its trailing blank.
TEST(BridgeRole, NamesAndRefusals) {
  EXPECT_EQ(bridge::parse_role("human"), Role::Human);
  EXPECT_EQ(bridge::parse_role("owner"), Role::Human);
  EXPECT_EQ(bridge::parse_role("viewer"), Role::Viewer);
  EXPECT_EQ(bridge::parse_role("agent"), Role::Agent);
  for (const char* bad : {"", "Human", "root", "viewer "})
    EXPECT_EQ(bridge::parse_role(bad).error(), "role must be human, viewer, or agent") << bad;
  // "owner" is granted and matched as "human".
  EXPECT_EQ(bridge::role_name(*bridge::parse_role("owner")), "human");
}

TEST(BridgeHost, FirstWordOfSshClient) {
  EXPECT_EQ(bridge::host_from(std::nullopt), "local");
  EXPECT_EQ(bridge::host_from(""), "local");
  EXPECT_EQ(bridge::host_from(" \t "), "local");
  EXPECT_EQ(bridge::host_from("\xff 1 2"), "local");
  EXPECT_EQ(bridge::host_from("192.0.2.4 52144 22"), "192.0.2.4");
  EXPECT_EQ(bridge::host_from("  fe80::1\t52144 22"), "fe80::1");
}

// The version in the greeting is kept and the name is replaced. The granted name wins over the
// "laptop" the client sent, which is used only when the grant has none. The host follows, then a
// mark for the role: nothing for a human, " (viewer)" for a viewer, "@ssh" for an agent. So ci as
// an agent on local becomes "ci@local@ssh".
TEST(BridgePolicy, HelloPresentsThePrincipal) {
  struct Case {
    Role role;
    std::optional<std::string> name;
    std::string host, principal;
  } cases[] = {
      {Role::Human, std::nullopt, "192.0.2.4", "laptop@192.0.2.4"},
      {Role::Human, "alice", "192.0.2.4", "alice@192.0.2.4"},
      {Role::Viewer, std::nullopt, "192.0.2.4", "laptop@192.0.2.4 (viewer)"},
      {Role::Viewer, "bob", "local", "bob@local (viewer)"},
      {Role::Agent, std::nullopt, "local", "laptop@local@ssh"},
      {Role::Agent, "ci", "local", "ci@local@ssh"},
  };
  for (const auto& c : cases) {
    auto out = policy(c.role, c.name, std::nullopt, c.host).check(Request(Request::Hello{1, "laptop"}));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, Request(Request::Hello{1, c.principal}));
  }
}

TEST(BridgePolicy, RoleAndPortRules) {
  const Ports board = std::vector<std::string>{"board"};
  const std::string LIMITED = "This connection is limited to its assigned ports.";
  auto attach = [](std::string port, bool ro) { return Request(Request::Attach{std::move(port), {}, ro}); };
  auto send = [](std::string port) {
    return Request(Request::Send{std::move(port), zarv_proto::control::SendInput::Line{"ls"}});
  };
  // `out` is either the refusal text or the request as it goes on to the daemon. A limited attach
  // goes on as "@zarv:board" instead of "board", and a viewer's is made read-only too. A viewer
  // limited to a port who sends a break gets the view-only text, so the role is what it is refused
  // for, not the port.
  struct Case {
    const char* what;
    Role role;
    Ports ports;
    Request in;
    std::variant<std::string, Request> out;
  } cases[] = {
      {"viewer attach forced read-only", Role::Viewer, std::nullopt, attach("board", false), attach("board", true)},
      {"viewer ports", Role::Viewer, std::nullopt, Request(Request::Ports{}), Request(Request::Ports{})},
      {"viewer send", Role::Viewer, std::nullopt, send("board"), std::string("This connection is view-only.")},
      {"viewer break", Role::Viewer, board, Request(Request::Break{}), std::string("This connection is view-only.")},
      {"viewer decide", Role::Viewer, std::nullopt, Request(Request::Decide{7, {}}),
       std::string("This connection is view-only.")},
      {"human send", Role::Human, std::nullopt, send("board"), send("board")},
      {"human attach stays read-write", Role::Human, std::nullopt, attach("board", false), attach("board", false)},
      {"agent get_remote passes to the daemon", Role::Agent, std::nullopt, Request(Request::GetRemote{}),
       Request(Request::GetRemote{})},
      {"limited attach in scope", Role::Human, board, attach("board", false), attach("@zarv:board", false)},
      {"limited viewer attach", Role::Viewer, board, attach("board", false), attach("@zarv:board", true)},
      {"limited attach out of scope", Role::Human, board, attach("other", false), LIMITED},
      {"limited daemon-wide request", Role::Human, board, Request(Request::Freeze{}), LIMITED},
      {"limited break from a human", Role::Human, board, Request(Request::Break{}), Request(Request::Break{})},
      {"limited break from an agent", Role::Agent, board, Request(Request::Break{}), LIMITED},
      {"limited txn_status", Role::Agent, board, Request(Request::TxnStatus{5, 10}), Request(Request::TxnStatus{5, 10})},
      {"limited decide of an unseen ticket", Role::Human, board, Request(Request::Decide{7, {}}), LIMITED},
      {"limited decide of a seen ticket", Role::Human, board, Request(Request::Decide{42, {}}),
       Request(Request::Decide{42, {}})},
      {"limited secret of a seen ticket", Role::Human, board, Request(Request::SecretInput{42, "pw"}),
       Request(Request::SecretInput{42, "pw"})},
      {"limited decide from an agent", Role::Agent, board, Request(Request::Decide{42, {}}), LIMITED},
  };
  for (const auto& c : cases) {
    // Each row gets a new policy, so nothing remembered carries over. Ticket 42 on board is then
    // shown to it; the trimmed reply is thrown away because only the memory of it matters. That is
    // why a limited human may decide 42 but not 7, while an agent may not decide even 42.
    auto p = policy(c.role, "bob", c.ports);
    (void)p.confinement.trim(Reply(Reply::Ticket{ticket(42, "board")}));
    auto out = p.check(c.in);
    if (const auto* refusal = std::get_if<std::string>(&c.out)) {
      ASSERT_FALSE(out.has_value()) << c.what << ": " << out->debug();
      EXPECT_EQ(out.error(), *refusal) << c.what;
    } else {
      ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error();
      EXPECT_EQ(*out, std::get<Request>(c.out)) << c.what << ": " << out->debug();
    }
  }
}

Frame json(const Reply& r) { return Frame{Frame::Json{r.to_json()}}; }

// The inverse of json. A dropped frame stays empty and so equals no reply. It takes only JSON
// frames with a readable body, as the parse result is used directly.
std::optional<Reply> reply_of(const std::optional<Frame>& f) {
  if (!f) return std::nullopt;
  return *Reply::from_json(f->json()->body);
}

// The filter updates this object as frames pass, so a test keeps one for its whole sequence.
zarv_proto::access::Confinement confined(Ports ports) {
  return zarv_proto::access::Confinement(zarv_proto::access::FrontEnd::Bridge, zarv_proto::access::Role::Person, false,
                                         std::move(ports));
}

// Whether the caller may decide the ticket: it was shown it and has not seen it close.
bool may_decide(const zarv_proto::access::Confinement& c, uint64_t id) {
  // Looks at the remembered tickets through their effect: a Decide request is admitted or refused
  // by id, since it carries no port.
  return c.admit(Request(Request::Decide{id, {}})).has_value();
}

TEST(BridgeFilter, WithoutPortsEverythingPassesUnchanged) {
  auto open = confined(std::nullopt);
  // Passing this unreadable body shows that an unlimited connection does not depend on the reply
  // being understood. With ports set, the same frame is dropped.
  Frame odd{Frame::Json{"{not json"}};
  EXPECT_EQ(bridge::filter_daemon_frame(odd, open), odd);
  Frame data{Frame::Data{9, "abc"}};
  EXPECT_EQ(bridge::filter_daemon_frame(data, open), data);
}

TEST(BridgeFilter, ConsoleOutputOnlyWhileAttachedToAnAllowedPort) {
  auto limited = confined(std::vector<std::string>{"board"});
  Frame data{Frame::Data{9, "abc"}};
  // A data frame does not name its port, so before any attach there is nothing to allow it by.
  EXPECT_FALSE(bridge::filter_daemon_frame(data, limited));
  zarv_proto::PortInfo info;
  info.name = "board";
  ASSERT_TRUE(bridge::filter_daemon_frame(json(Reply(Reply::Attached{info, 0, 0})), limited));
  EXPECT_EQ(bridge::filter_daemon_frame(data, limited), data);
  info.name = "other";
  // The reply for the other port is dropped, and it also ends the earlier permission: the data
  // frame that passed a moment ago is now held back.
  EXPECT_FALSE(bridge::filter_daemon_frame(json(Reply(Reply::Attached{info, 0, 0})), limited));
  EXPECT_FALSE(bridge::filter_daemon_frame(data, limited));
}

TEST(BridgeFilter, LimitedRepliesAndTickets) {
  auto tickets = confined(std::vector<std::string>{"board"});
  // Unreadable replies are dropped.
  EXPECT_FALSE(bridge::filter_daemon_frame(Frame{Frame::Json{"{not json"}}, tickets));

  zarv_proto::control::TxnResult mine, theirs;
  mine.port = "board";
  theirs.port = "other";
  EXPECT_EQ(reply_of(bridge::filter_daemon_frame(json(Reply(Reply::Txn{mine})), tickets)), Reply(Reply::Txn{mine}));
  // A result from another port is replaced by an error rather than dropped, so the caller still
  // gets an answer.
  EXPECT_EQ(reply_of(bridge::filter_daemon_frame(json(Reply(Reply::Txn{theirs})), tickets)),
            Reply(Reply::Error{"This operation is not available to this connection."}));

  // A ticket list is trimmed to the ports and replaces the seen set; one ticket adds to it.
  auto list = Reply(Reply::Tickets{{ticket(1, "board"), ticket(2, "other"), ticket(3, "board")}});
  EXPECT_EQ(reply_of(bridge::filter_daemon_frame(json(list), tickets)),
            Reply(Reply::Tickets{{ticket(1, "board"), ticket(3, "board")}}));
  EXPECT_TRUE(may_decide(tickets, 1));
  EXPECT_FALSE(may_decide(tickets, 2));
  EXPECT_TRUE(may_decide(tickets, 3));
  // A ticket on another port is dropped and not remembered, so 4 cannot be decided below while 5
  // can.
  EXPECT_FALSE(bridge::filter_daemon_frame(json(Reply(Reply::Ticket{ticket(4, "other")})), tickets));
  EXPECT_TRUE(bridge::filter_daemon_frame(json(Reply(Reply::Ticket{ticket(5, "board")})), tickets));
  EXPECT_FALSE(may_decide(tickets, 4));
  EXPECT_TRUE(may_decide(tickets, 5));

  // ticket_closed only for a ticket this caller saw, once.
  auto closed = [](uint64_t id) { return json(Reply(Reply::TicketClosed{id, "approved", std::nullopt})); };
  // A closing notice carries an id but no port, so the remembered tickets are the only thing to
  // judge it by. 4 was never shown; 3 was, and its first notice removes it, which is why the
  // second is dropped.
  EXPECT_FALSE(bridge::filter_daemon_frame(closed(4), tickets));
  EXPECT_TRUE(bridge::filter_daemon_frame(closed(3), tickets));
  EXPECT_FALSE(bridge::filter_daemon_frame(closed(3), tickets));
  EXPECT_FALSE(may_decide(tickets, 3));
  EXPECT_TRUE(may_decide(tickets, 1));
  // A new list replaces what was shown.
  ASSERT_TRUE(bridge::filter_daemon_frame(json(Reply(Reply::Tickets{{ticket(6, "board")}})), tickets));
  // 1 was still open to a decision until the new list arrived; being absent from that list is
  // enough to forget it.
  EXPECT_FALSE(may_decide(tickets, 1));
  EXPECT_TRUE(may_decide(tickets, 6));
}

// The limit is on what is remembered, not on what is passed on: all 4097 ticket frames go through.
// Once 4096 are held, the newcomer is the one left out, so 4097 can be neither decided nor
// reported closed, while the notice for 4096 still passes.
TEST(BridgeFilter, RemembersAtMost4096Tickets) {
  auto tickets = confined(std::vector<std::string>{"board"});
  for (uint64_t id = 1; id <= 4097; ++id)
    ASSERT_TRUE(bridge::filter_daemon_frame(json(Reply(Reply::Ticket{ticket(id, "board")})), tickets));
  EXPECT_FALSE(may_decide(tickets, 4097));
  EXPECT_FALSE(bridge::filter_daemon_frame(json(Reply(Reply::TicketClosed{4097, "denied", std::nullopt})), tickets));
  EXPECT_TRUE(bridge::filter_daemon_frame(json(Reply(Reply::TicketClosed{4096, "denied", std::nullopt})), tickets));
  // Reaching the ticket limit does not set this flag.
  EXPECT_FALSE(tickets.overflowed());
}

}  // namespace
