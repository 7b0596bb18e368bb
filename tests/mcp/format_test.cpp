// The agent text of each reply kind, byte for byte.
#include <gtest/gtest.h>

#include "mcp/format.h"

namespace {

using namespace zarv_proto;
using control::TxnResult;
using control::TxnStatus;
namespace format = zarv_mcp::format;

// A result with no optional field filled in. A piece whose field is unset drops out of the header,
// so a pending result built this way prints just its id and label.
TxnResult txn_of(TxnStatus status) {
  TxnResult t = TxnResult::make("r1", status, control::Context::Linux);
  return t;
}

TEST(FormatTxn, Pieces) {
  struct Case {
    const char* what;
    TxnResult t;
    const char* text;
  };
  // The baseline that the done cases vary by one change at a time. Its prompt is set on purpose to
  // a text that none of the expected strings contain: the prompt isn't printed.
  auto done = [] {
    TxnResult t = txn_of(TxnStatus::Done);
    t.exit_code = 0;
    t.cursor_start = 120;
    t.cursor_end = 380;
    t.elapsed_ms = 412;
    t.output = "hi\n";
    t.prompt = "# ";
    return t;
  };
  // The result is taken by value, so a change stays in its own case and the next one starts from a
  // fresh baseline.
  auto with = [](TxnResult t, auto change) {
    change(t);
    return t;
  };
  // A done result without an end cursor still prints its range, with c:0 as the end. The output
  // follows the header line unchanged, and without output the header stands alone with its line
  // feed.
  const Case cases[] = {
      {"done", done(), "[r1 · done · exit 0 · 412 ms · c:120→c:380]\nhi\n"},
      {"negative exit", with(done(), [](TxnResult& t) { t.exit_code = -1; }),
       "[r1 · done · exit -1 · 412 ms · c:120→c:380]\nhi\n"},
      {"no exit", with(done(), [](TxnResult& t) { t.exit_code.reset(); }), "[r1 · done · 412 ms · c:120→c:380]\nhi\n"},
      {"no end cursor", with(done(), [](TxnResult& t) { t.cursor_end.reset(); }),
       "[r1 · done · exit 0 · 412 ms · c:120→c:0]\nhi\n"},
      {"no output", with(done(), [](TxnResult& t) { t.output.reset(); }), "[r1 · done · exit 0 · 412 ms · c:120→c:380]\n"},
      {"omitted before the reason", with(done(), [](TxnResult& t) {
         // The first number is the count of lines and the other two are the cursors of the gap,
         // giving "5 lines omitted (c:10–c:90)". The reason comes after it as the last piece.
         t.omitted = Omitted{5, 10, 90};
         t.reason = "cut";
       }),
       "[r1 · done · exit 0 · 412 ms · c:120→c:380 · 5 lines omitted (c:10–c:90) · cut]\nhi\n"},
      {"pending with a ticket", with(txn_of(TxnStatus::Pending), [](TxnResult& t) {
         t.ticket = 7;
         // A start cursor on a pending result adds no range to the header.
         t.cursor_start = 5;
       }),
       "[r1 · waiting for the human · ticket 7 — call txn_status with ticket 7]\n"},
      {"pending: the hint after the reason", with(txn_of(TxnStatus::Pending), [](TxnResult& t) {
         // The hint to call txn_status is joined with a dash behind the last piece, so a reason
         // must come between the ticket and the hint. It needs both a pending status and a ticket:
         // the denied case has a ticket and gets no hint.
         t.ticket = 7;
         t.reason = "asked";
       }),
       "[r1 · waiting for the human · ticket 7 · asked — call txn_status with ticket 7]\n"},
      {"pending without a ticket", txn_of(TxnStatus::Pending), "[r1 · waiting for the human]\n"},
      {"denied with a ticket: no hint", with(txn_of(TxnStatus::Denied), [](TxnResult& t) { t.ticket = 3; }),
       "[r1 · denied · ticket 3]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format::txn(c.t), c.text) << c.what;
}

// The label is the second piece of the transaction header, so a change here also changes the texts
// that FormatTxn.Pieces expects.
TEST(FormatTxn, StatusLabels) {
  const std::pair<TxnStatus, const char*> labels[] = {
      {TxnStatus::Done, "done"},
      {TxnStatus::Timeout, "timed out (it may still be running)"},
      {TxnStatus::InterruptedByHuman, "interrupted: the human typed"},
      {TxnStatus::PortLost, "the device went away"},
      {TxnStatus::Denied, "denied"},
      {TxnStatus::Pending, "waiting for the human"},
      {TxnStatus::Throttled, "throttled"},
      {TxnStatus::BusyHuman, "busy"},
      {TxnStatus::NeedsLogin, "needs login"},
      {TxnStatus::NotOpen, "port not open"},
      {TxnStatus::Error, "error"},
  };
  for (auto [s, label] : labels) EXPECT_EQ(format::status_label(s), label);
}

// The node and the number of clients stay unset, which a line shows as "—" and "no human
// attached". The mode is left at its default, which adds no piece.
PortInfo port(const char* name) {
  PortInfo p;
  p.name = name;
  p.state = PortState::Open{};
  p.identity = "FT232R 0403:6001";
  p.baud = 115200;
  p.head = 42;
  p.context = control::Context::Uboot;
  return p;
}

TEST(FormatPorts, Lines) {
  EXPECT_EQ(format::ports({}),
            "No ports. The human names devices with `zarv config add NAME --from NODE` (or attaches to one with `zarv "
            "attach NODE`).");
  PortInfo a = port("a");
  EXPECT_EQ(format::ports(std::vector{a}), "a — open · console: uboot · FT232R 0403:6001 · — @ 115200 · head c:42 · no human attached\n");
  // Port b fills in the optional pieces to fix their order: state with its holders, console, mode,
  // frozen, identity, node and speed, head, terminals. The fields lent, human_busy and description
  // are set too, and the expected line has no trace of them.
  PortInfo b = port("b");
  b.mode = control::Mode::Observe{};
  b.frozen = true;
  b.node = "/dev/ttyUSB0";
  b.clients = 2;
  b.state = PortState::Busy{{"minicom (12)", "screen (13)"}};
  b.lent = true;
  b.human_busy = true;
  b.description = "not shown";
  EXPECT_EQ(format::ports(std::vector{a, b}),
            "a — open · console: uboot · FT232R 0403:6001 · — @ 115200 · head c:42 · no human attached\n"
            "b — busy (minicom (12), screen (13)) · console: uboot · observe · agents FROZEN · FT232R 0403:6001 · "
            "/dev/ttyUSB0 @ 115200 · head c:42 · 2 human terminal(s) attached\n");
  // A search for the middle of the line is enough here, as the full layout is compared above. It
  // checks that a delegated mode names its client and stands between console and identity.
  PortInfo d = port("d");
  d.mode = control::Mode::Delegated{"claude", 0};
  EXPECT_NE(format::ports(std::vector{d}).find("console: uboot · delegated to claude · FT232R"), std::string::npos);
}

TEST(FormatReply, Kinds) {
  // This text starts at cursor 10, continues at 20 and has its head at 20 as well, so there is
  // nothing more to read. The copy named behind moves the head to 30; as 20 is less than 30, its
  // header gains "more from c:20".
  Reply::Text text{"b", PortState::Open{}, "x\n", 10, 20, 20, 1, std::nullopt};
  Reply::Text behind = text;
  behind.head = 30;
  behind.omitted = Omitted{3, 1, 9};
  Reply::Waited matched{"b", PortState::Open{}, true, "login: ", 77, "boot\nlogin: ", 90, std::nullopt};
  // Without a match the header gives the port state, and cursor 55 becomes the since value from
  // which the agent can continue.
  Reply::Waited timed_out{"b", PortState::Absent{}, false, std::nullopt, std::nullopt, "", 55, Omitted{2, 3, 4}};
  Reply::Waited no_at = matched;
  // A match without a position prints c:0 instead of dropping the piece.
  no_at.at.reset();
  SearchMatch plain{100, "12:00:00.000", 1, "hit", {}, {}};
  // The two lists are the lines before and after the match: b1 and b2 are printed above it and a1
  // below, indented, with "--" closing the group. The match without context gets no such line. A
  // missing time becomes "--:--:--.---", which keeps the columns aligned.
  SearchMatch around{200, std::nullopt, std::nullopt, "hit2", {"b1", "b2"}, {"a1"}};
  // Counts of 0, 1 and 2 cover the plural: one result says "1 match", the others "matches". The
  // flag at the end adds "older matches omitted".
  Reply::Matches none{"b", {}, 0, 500, false};
  Reply::Matches one{"b", {plain}, 5, 500, true};
  Reply::Matches two{"b", {plain, around}, 5, 500, false};
  Reply::Who who{"b", 1, {}, control::Mode::Shared{}, false};
  Reply::Who who2{"b", 0, {"x", "y"}, control::Mode::Delegated{"x", 0}, true};
  // The two numbers after the context don't appear in the ticket's line.
  control::Ticket ticket{4, "b", "claude", "exec", "reboot", "linux", 1, 2, std::nullopt};
  struct Case {
    const char* what;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"ok", Reply::Ok{}, "ok\n"},
      {"error", Reply::Error{"no such port"}, "error: no such port"},
      {"text at the head", text, "[b · open · 1 lines from c:10 · next c:20]\nx\n"},
      {"text behind the head", behind,
       "[b · open · 1 lines from c:10 · next c:20 · more from c:20 · 3 lines omitted (c:1–c:9)]\nx\n"},
      {"waited matched", matched, "[b · matched at c:77 · next c:90]\nboot\nlogin: "},
      {"waited matched without a cursor", no_at, "[b · matched at c:0 · next c:90]\nboot\nlogin: "},
      {"waited timed out", timed_out,
       "[b · no match before the timeout · port absent · continue with since c:55 · 2 lines omitted (c:3–c:4)]\n"},
      {"no matches", none, "[b · 0 matches in c:0–c:500]\n"},
      {"one match", one, "[b · 1 match in c:5–c:500 · older matches omitted]\nc:100 12:00:00.000 │ hit\n"},
      {"context lines", two,
       "[b · 2 matches in c:5–c:500]\nc:100 12:00:00.000 │ hit\n    b1\n    b2\nc:200 --:--:--.--- │ hit2\n    a1\n--\n"},
      {"timeline", Reply::Timeline{"t\n", 1, 0}, "[timeline · 1 lines]\nt\n"},
      {"timeline with earlier lines", Reply::Timeline{"t\n", 1, 4}, "[timeline · 1 lines · 4 earlier lines omitted]\nt\n"},
      {"who", who, "b: 1 human terminal(s) · agents active recently: none · shared\n"},
      {"who frozen", who2, "b: 0 human terminal(s) · agents active recently: x, y · delegated to x · agents FROZEN\n"},
      {"no tickets", Reply::Tickets{}, "no agent requests are waiting"},
      {"tickets", Reply::Tickets{{ticket}}, "#4 claude → b (linux): exec reboot\n"},
      {"skill text", Reply::SkillText{"b", "# skill\n"}, "# skill\n"},
      {"skill proposed", Reply::SkillProposed{"b", "claude"},
       "Thanks: your notes for b wait for the person's review (`zarv skills show b`). Nothing changes for other "
       "agents until they publish them.\n"},
      {"ports", Reply::Ports{}, std::string(format::NO_PORTS)},
  };
  // Replies differ in their last byte: "ok" ends with a line feed, while the error text and the
  // empty ticket list don't. An empty port list must give the same text through reply as the
  // constant NO_PORTS.
  for (const Case& c : cases) EXPECT_EQ(format::reply(c.reply), c.text) << c.what;
}

// These kinds come out as a dump of their name and fields. The test asks for the name at the start
// and, for Welcome, for three fields on a single line, but leaves the rest of the layout free.
TEST(FormatReply, DumpNamesTheKindAndItsFields) {
  std::string welcome = format::reply(Reply::Welcome{1, "1.1.2", 77});
  EXPECT_TRUE(welcome.starts_with("Welcome {")) << welcome;
  for (const char* field : {"proto: 1", "version: \"1.1.2\"", "pid: 77"})
    EXPECT_NE(welcome.find(field), std::string::npos) << welcome;
  EXPECT_EQ(welcome.find('\n'), std::string::npos);
  EXPECT_TRUE(format::reply(Reply::Skipped{1, 2}).starts_with("Skipped")) << format::reply(Reply::Skipped{1, 2});
  EXPECT_TRUE(format::reply(Reply::TicketClosed{1, "x", std::nullopt}).starts_with("TicketClosed"));
}

}  // namespace
