// The rendering of what the daemon sends, against a recording screen and fixed clocks.
#include <cstdlib>
#include <ctime>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/reply.h"
#include "zarv/attach/session.h"

namespace zarv::attach {
namespace {

using namespace std::chrono_literals;
using zarv_proto::Frame;
using zarv_proto::Reply;
using PS = zarv_proto::PortState;
using Mode = zarv_proto::control::Mode;

const auto AT = std::chrono::system_clock::time_point(1700000000s);
const std::string N = "\x1b[0;2m[zarv 22:13:20] ";
const std::string E = "\x1b[0m\r\n";

zarv_proto::control::Ticket ticket(uint64_t id, std::string kind, std::string payload, std::string who = "k") {
  zarv_proto::control::Ticket t;
  t.id = id;
  t.port = "board";
  t.principal = std::move(who);
  t.kind = std::move(kind);
  t.payload = std::move(payload);
  t.context = "linux";
  return t;
}

Frame json(const Reply& r) { return Frame{Frame::Json{r.to_json()}}; }
Frame data(uint64_t pos, std::string bytes) { return Frame{Frame::Data{pos, std::move(bytes)}}; }

class Rendering : public ::testing::Test {
 protected:
  Rendering() : a(term::Screen(term::ScreenIo{[this](std::string_view b) { out += b; }, [] { return AT; }}), io.get_executor()) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    a.port = "ttyUSB0";  // typed as the device node
    a.info.name = "board";
    a.info.identity = "FT232R 0403:6001 · serial ZB1";
    a.info.baud = 115200;
    a.info.state = PS::Open{};
    a.state = PS::Open{};
    a.clock = [] { return uint64_t{1000}; };
  }
  std::string take() {
    std::string s;
    s.swap(out);
    return s;
  }
  boost::asio::io_context io;
  std::string out;
  Attached a;
};

TEST_F(Rendering, BacklogIsFilteredAndEndsOnce) {
  a.cursor = 100;
  a.live_from = 120;
  a.history_until = 120;
  a.on_frame(data(90, std::string(10, 'x')));  // before the cursor: shown already
  EXPECT_EQ(take(), "");
  // A terminal query in the backlog is dropped; the chunk that reaches the head ends the
  // backlog, and the rest is live.
  a.on_frame(data(95, "12345ab\x1b[6ncd\r\nlive\x1b[6n"));
  EXPECT_EQ(a.cursor, 95u + 23);
  EXPECT_EQ(take(), "ab" "cd\r\nlive");  // from the cursor on, the queries left out
  // Overlaps the cursor by one byte; two bytes of backlog (filtered), then live bytes as they are.
  a.on_frame(data(117, "!!!\x1b[6n!\x1b[6n"));
  std::string got = take();
  EXPECT_EQ(got.substr(0, 7), "!!" "\x1b[6n!");
  EXPECT_EQ(got.find("attached to"), got.rfind("attached to"));
  EXPECT_NE(got.find(N + "attached to board · FT232R 0403:6001 · serial ZB1 · 115200 · Ctrl-T h for help" + E),
            std::string::npos);
  EXPECT_FALSE(a.history_until);
  a.on_frame(data(129, "more"));
  EXPECT_EQ(take(), "more");
}

TEST_F(Rendering, HistoryDoneSaysWhereAndHow) {
  a.target.host = "lab";
  a.read_only = true;
  a.state = PS::Absent{};
  a.history_until = 0;
  a.history_done();
  EXPECT_EQ(take(), "\x1b[0m" + N + "attached to board · FT232R 0403:6001 · serial ZB1 · 115200 · on lab · read-only · Ctrl-T h for help" + E +
                        N + "ttyUSB0: device not present — waiting for it" + E);
}

// A request is never cut short: its end may be what does the harm.
TEST_F(Rendering, ALongRequestIsAnnouncedWhole) {
  a.on_frame(json(Reply::Ticket{ticket(8, "exec", std::string(300, 'x') + "; reboot")}));
  EXPECT_NE(take().find(N + "k → board (linux): exec `" + std::string(300, 'x') + "; reboot` — Ctrl-T y once · a always · n no" + E),
            std::string::npos);
}

TEST_F(Rendering, TicketsAreAnnouncedOnceWithABell) {
  a.on_frame(json(Reply::Ticket{ticket(5, "exec", "reboot\x07\x1b]2;pwned")}));
  a.on_frame(json(Reply::Ticket{ticket(5, "exec", "reboot\x07\x1b]2;pwned")}));
  // Control characters show as their marks: none reaches the terminal.
  EXPECT_EQ(take(), N + "k → board (linux): exec `reboot\\u{7}\\u{1b}]2;pwned` — Ctrl-T y once · a always · n no" + E +
                        "\x07" + "\x1b]2;zarv · ttyUSB0 · 115200 · open · ⚑ k waiting\x07");
  ASSERT_EQ(a.tickets.size(), 1u);
  // Control characters in an agent's name cannot end the title either.
  a.on_frame(json(Reply::Ticket{ticket(6, "secret", "log in", "evil\x07")}));
  std::string got = take();
  EXPECT_NE(got.find(N + "evil\\u{7} asks you to type a secret into board (log in) — Ctrl-T y to type it (hidden) · n decline" + E),
            std::string::npos);
  EXPECT_NE(got.find("\x1b]2;zarv · ttyUSB0 · 115200 · open · ⚑ evil\\u{7} waiting\x07"), std::string::npos);
  a.on_frame(json(Reply::Ticket{ticket(7, "floor", "drive the console")}));
  EXPECT_NE(take().find(N + "k asks to drive the console — Ctrl-T y hand it over · n no" + E), std::string::npos);

  // Closing: an unknown id changes nothing; expiry is told; other outcomes are silent.
  a.on_frame(json(Reply::TicketClosed{99, "expired", std::nullopt}));
  EXPECT_EQ(take(), "");
  // A secret being typed for it: the entry goes on (its keys must not reach the board) and is
  // told as closed when it ends.
  a.keys.start_secret(6);
  a.secret_for = Asked{a.tickets[1].ticket, zarv_proto::control::Decision::Once, std::nullopt};
  a.on_frame(json(Reply::TicketClosed{6, "approved", std::nullopt}));
  EXPECT_EQ(take(), "\x1b]2;zarv · ttyUSB0 · 115200 · open · ⚑ k waiting\x07");
  EXPECT_EQ(a.keys.secret_ticket(), 6u);
  EXPECT_EQ(a.secret_for->closed, "approved");
  a.on_frame(json(Reply::TicketClosed{5, "expired", std::nullopt}));
  EXPECT_EQ(take(), N + "k's request expired unanswered (reboot\\u{7}\\u{1b}]2;pwned)" + E +
                        "\x1b]2;zarv · ttyUSB0 · 115200 · open · ⚑ k waiting\x07");
  EXPECT_EQ(a.tickets.size(), 1u);
}

// A board that leaves an escape sequence open holds the console's notices back, a request's
// among them; they come out a quarter of a second later at the latest, on the console's clock.
TEST_F(Rendering, HeldNoticesAreShownAQuarterSecondLater) {
  const Instant t0 = Instant{} + 100s;
  a.on_frame(data(0, "\x1b]0;half a title"));
  a.on_frame(json(Reply::Ticket{ticket(5, "exec", "rm -rf /tmp/zz")}));
  EXPECT_EQ(take(), "\x1b]0;half a title");
  a.mind_hold(t0);
  EXPECT_EQ(a.hold_until, t0 + 250ms);
  a.mind_hold(t0 + 249ms);
  EXPECT_EQ(take(), "");
  a.mind_hold(t0 + 250ms);
  EXPECT_EQ(take(), "\x1b\\" "\x1b]2;zarv · ttyUSB0 · 115200 · open · ⚑ k waiting\x07" + N +
                        "k → board (linux): exec `rm -rf /tmp/zz` — Ctrl-T y once · a always · n no" + E + "\x07");
  EXPECT_FALSE(a.hold_until);
  EXPECT_TRUE(a.screen.shown(a.tickets.back().notice));
  // A sequence that the board ends in time lets them out with its end, and nothing is cut.
  a.on_frame(data(16, "\x1b]0;half"));
  a.on_frame(json(Reply::TicketClosed{5, "expired", std::nullopt}));
  a.mind_hold(t0 + 1s);
  a.on_frame(data(25, " a title\x07"));
  a.mind_hold(t0 + 1s + 100ms);
  EXPECT_FALSE(a.hold_until);
  EXPECT_EQ(take(), "\x1b]0;half a title\x07" "\x1b]2;zarv · ttyUSB0 · 115200 · open\x07" + N +
                        "k's request expired unanswered (rm -rf /tmp/zz)" + E);
}

// A request that fills more than the screen has its start scrolled away by the time its notice
// ends: the notice's last row names it again with its keys, and Ctrl-T s lists what waits.
TEST_F(Rendering, ATallRequestEndsWithItsHeadAndTheStatusListsWhatWaits) {
  a.screen = term::Screen(term::ScreenIo{[this](std::string_view b) { out += b; }, [] { return AT; },
                                         [] { return size_t{80}; }, [] { return size_t{24}; }});
  const std::string payload = "rm -rf /tmp/zz; " + std::string(8192 - 16, 'x');
  a.on_frame(json(Reply::Ticket{ticket(8, "exec", payload)}));
  std::string got = take();
  // Its head, "k → board (linux): exec `", and "` — " with the keys take 60 columns: the request
  // has 20, "…" included.
  EXPECT_TRUE(got.ends_with("` — Ctrl-T y once · a always · n no\r\nk → board (linux): exec `rm -rf /tmp/zz; " + std::string(3, 'x') +
                            "…` — Ctrl-T y once · a always · n no" + E + "\x07" +
                            "\x1b]2;zarv · ttyUSB0 · 115200 · open · ⚑ k waiting\x07"))
      << got.substr(got.size() - 300);
  EXPECT_EQ(got.find(N), got.rfind(N));
  // A short one is left as it is.
  a.on_frame(json(Reply::Ticket{ticket(9, "floor", "drive board for 1 min: flash")}));
  EXPECT_EQ(take(), N + term::wrap_rows("k asks to drive board for 1 min: flash — Ctrl-T y hand it over · n no", 80, 16) +
                        E + "\x07" + "\x1b]2;zarv · ttyUSB0 · 115200 · open · ⚑ k waiting\x07");
  a.status();
  got = take();
  EXPECT_TRUE(got.starts_with(N + "board · FT232R")) << got;
  // Oldest first, each whole on the screen; the keys answer the newest.
  EXPECT_TRUE(got.ends_with(E + N + term::wrap_rows("waiting: #8 k exec `rm -rf /tmp/zz; " + std::string(63, 'x') + "…`", 80, 16) +
                            E + N + term::wrap_rows("waiting: #9 k floor `drive board for 1 min: flash` — Ctrl-T y hand it over · n no", 80, 16) +
                            E))
      << got;
}

TEST_F(Rendering, PortStates) {
  zarv_proto::PortInfo p = a.info;
  // The same state shows nothing, not even the title.
  a.on_frame(json(Reply::PortState{p, 0}));
  EXPECT_EQ(take(), "");
  struct Case {
    PS state;
    bool lent;
    std::string notice;  // empty: none
    std::string label;
  };
  const Case cases[] = {
      {PS::Absent{}, false, "ttyUSB0: device not present — waiting for it", "absent"},
      {PS::Idle{}, true, "ttyUSB0 is lent to another program (zarv yield) — it comes back when that ends", "idle"},
      {PS::Idle{}, false, "", "idle"},
      {PS::Busy{{"picocom (pid 7)", "screen\x1b[2J"}}, false,
       "ttyUSB0 is busy: held by picocom (pid 7), screen\xef\xbf\xbd[2J — `zarv unstick` frees it (retrying)", ""},
      {PS::Faulted{"I/O error"}, false, "ttyUSB0: I/O error (retrying)", "faulted: I/O error"},
      {PS::Quarantined{"flapping"}, false, "ttyUSB0: flapping — unplug and replug the device", "quarantined: flapping"},
  };
  for (const Case& c : cases) {
    a.state = PS::Open{};
    p.state = c.state;
    p.lent = c.lent;
    a.on_frame(json(Reply::PortState{p, 0}));
    std::string got = take();
    if (c.notice.empty()) {
      EXPECT_EQ(got.find(N), std::string::npos) << got;
    } else {
      EXPECT_EQ(got.substr(0, N.size() + c.notice.size() + E.size()), N + c.notice + E);
    }
    if (!c.label.empty()) {
      EXPECT_NE(got.find("\x1b]2;zarv · ttyUSB0 · 115200 · " + c.label + "\x07"), std::string::npos) << got;
    }
  }
  // Back: told once, and the refusal notice may show again.
  a.refused = true;
  p.state = PS::Open{};
  a.on_frame(json(Reply::PortState{p, 0}));
  EXPECT_EQ(take(), N + "ttyUSB0 is back" + E + "\x1b]2;zarv · ttyUSB0 · 115200 · open\x07");
  EXPECT_FALSE(a.refused);
  // During the backlog the change is recorded and titled, not told.
  a.history_until = 10;
  p.state = PS::Absent{};
  a.on_frame(json(Reply::PortState{p, 0}));
  EXPECT_EQ(take(), "\x1b]2;zarv · ttyUSB0 · 115200 · absent\x07");
}

TEST_F(Rendering, FloorWhoActivityAndSkipped) {
  Mode delegated = Mode::Delegated{"k", 1061};
  a.on_frame(json(Reply::Floor{"board", delegated, false}));
  EXPECT_EQ(take(), N + "k is driving ttyUSB0 for up to 2 min — your keyboard is held; Ctrl-T ! takes it back" + E +
                        "\x1b]2;zarv · ttyUSB0 · 115200 · open · k driving\x07");
  // The same mode again: only the title.
  a.on_frame(json(Reply::Floor{"board", delegated, false}));
  EXPECT_EQ(take(), "\x1b]2;zarv · ttyUSB0 · 115200 · open · k driving\x07");
  // Freezing is told whatever port the event names; another port's mode is not ours.
  a.on_frame(json(Reply::Floor{"other", Mode::Observe{}, true}));
  EXPECT_EQ(take(), N + "agents frozen everywhere (Ctrl-T x thaws)" + E +
                        "\x1b]2;zarv · ttyUSB0 · 115200 · open · k driving · agents frozen\x07");
  a.on_frame(json(Reply::Floor{"board", Mode::Observe{}, false}));
  EXPECT_EQ(take(), N + "agents thawed" + E + N + "ttyUSB0: agents may only read (Ctrl-T o to share)" + E +
                        "\x1b]2;zarv · ttyUSB0 · 115200 · open · observe\x07");
  a.on_frame(json(Reply::Floor{"board", Mode::Shared{}, false}));
  EXPECT_EQ(take().substr(0, N.size()), N);
  a.on_frame(json(Reply::Floor{"board", Mode::Delegated{"k", 10}, false}));
  EXPECT_NE(take().find("for up to 0 min"), std::string::npos);

  a.on_frame(json(Reply::Who{"board", 2, {"k", "q"}, Mode::Shared{}, true}));
  EXPECT_EQ(take(), N + "ttyUSB0: 2 terminal(s) attached · agents: k, q · shared · FROZEN" + E);
  a.on_frame(json(Reply::Who{"board", 1, {}, Mode::Observe{}, false}));
  EXPECT_EQ(take(), N + "ttyUSB0: 1 terminal(s) attached · no agents recently · observe" + E);

  a.on_frame(json(Reply::AgentActivity{"board", "k", "exec", "uname -a"}));
  EXPECT_EQ(take(), N + "⟨k⟩ uname -a" + E);
  a.on_frame(json(Reply::AgentActivity{"board", "k", "send", "ls"}));
  EXPECT_EQ(take(), N + "⟨k⟩ send: ls" + E);
  a.on_frame(json(Reply::AgentActivity{"board", "k", "read", ""}));
  EXPECT_EQ(take(), N + "⟨k⟩ read" + E);
  a.on_frame(json(Reply::AgentActivity{"other", "k", "read", ""}));
  EXPECT_EQ(take(), "");
  // A line cut short is shown whole, with a bell: the next Enter would run what reached the board.
  const std::string cut = "exec cut short: the device went away; 2048 of 2737 bytes reached the board and the line was left "
                          "unfinished";
  a.on_frame(json(Reply::AgentActivity{"board", "k", "cut", cut}));
  std::string shown = take();
  EXPECT_TRUE(shown.starts_with(N + "⟨k⟩ exec cut short: the device went away; ")) << shown;
  EXPECT_NE(shown.find("line was left"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("unfinished" + E + "\x07")) << shown;

  a.cursor = 10;
  a.on_frame(json(Reply::Skipped{10, 10 + 1024}));
  EXPECT_EQ(take(), N + "skipped 1.0 KiB (terminal too slow) — full log: zarv log ttyUSB0" + E);
  EXPECT_EQ(a.cursor, 1034u);
  // Skipped because the port flooded faster than its consoles are sent: that is the cause shown.
  a.on_frame(json(Reply::Skipped{1034, 1034 + 2048, "shared"}));
  EXPECT_EQ(take(), N + "skipped 2.0 KiB (the port prints faster than its consoles are sent) — full log: zarv log "
                        "ttyUSB0" + E);
  a.on_frame(json(Reply::Error{"no such thing"}));
  EXPECT_EQ(take(), N + "no such thing" + E);
  // Not a reply at all: dropped.
  a.on_frame(Frame{Frame::Json{"{\"type\":\"nonsense\"}"}});
  EXPECT_EQ(take(), "");
}

TEST_F(Rendering, StatusLine) {
  a.cursor = 42;
  a.status();
  EXPECT_EQ(take(), N + "board · FT232R 0403:6001 · serial ZB1 · — @ 115200 · open · console: unknown · shared · daemon reconnecting · cursor 42" + E);
  a.info.node = "/dev/ttyUSB0";
  a.frozen = true;
  a.status();
  EXPECT_EQ(take(), N + "board · FT232R 0403:6001 · serial ZB1 · /dev/ttyUSB0 @ 115200 · open · console: unknown · shared · agents frozen · daemon reconnecting · cursor 42" + E);
}

}  // namespace
}  // namespace zarv::attach
