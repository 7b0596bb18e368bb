// What the console writes to the daemon for the person's keys, read back off a socket pair:
// typing, local refusals, requests and answers, and a secret typed hidden.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "proto/message_frame.h"
#include "proto/reply.h"
#include "zarv/attach/session.h"

namespace zarv::attach {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarv_proto::Request;
using Decision = zarv_proto::control::Decision;
using PS = zarv_proto::PortState;
using Mode = zarv_proto::control::Mode;

const auto REQ_AT = std::chrono::system_clock::time_point(1700000000s);
const std::string RQ_N = "\x1b[0;2m[zarv 22:13:20] ";
const std::string RQ_E = "\x1b[0m\r\n";
// A question: drawn after an ST that ends whatever the board left open.
const std::string RQ_Q = "\x1b\\\x1b[0;1m[zarv 22:13:20] ";
const std::string NO_TITLE = "\x1b]2;zarv · ttyUSB0 · 115200 · open\x07";
const std::string TITLE_WAITING = "\x1b]2;zarv · ttyUSB0 · 115200 · open · ⚑ k#1 waiting\x07";

zarv_proto::control::Ticket make_ticket(uint64_t id, std::string kind, std::string payload) {
  zarv_proto::control::Ticket t;
  t.id = id;
  t.port = "board";
  t.principal = "k#1";
  t.kind = std::move(kind);
  t.payload = std::move(payload);
  t.context = "linux";
  return t;
}

class Requests : public ::testing::Test {
 protected:
  Requests()
      : a(term::Screen(term::ScreenIo{[this](std::string_view b) { out += b; }, [] { return REQ_AT; }}), io.get_executor()) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    a.port = "ttyUSB0";
    a.info.name = "board";
    a.info.baud = 115200;
    a.state = PS::Open{};
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.writer.emplace(io.get_executor(), fds[0]);
    daemon_end = fds[1];
  }
  ~Requests() override {
    if (daemon_end >= 0) ::close(daemon_end);
  }

  // Runs the console's handling of one chunk typed now.
  bool type(std::string_view chunk, Instant now = Instant{} + 100s) {
    bool go_on = true;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { go_on = co_await a.on_input(chunk, now); }, asio::detached);
    io.run_for(5s);
    io.restart();
    return go_on;
  }

  // Every frame the console wrote so far: data as "data:BYTES", JSON as its body.
  std::vector<std::string> written() {
    std::string bytes;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(daemon_end, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 5 <= bytes.size()) {
      uint32_t len = (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
                     (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
      std::string body = bytes.substr(at + 5, len - 1);
      if (bytes[at + 4] == 1) {
        EXPECT_EQ(body.substr(0, 8), std::string(8, '\0'));  // input carries position 0
        frames.push_back("data:" + body.substr(8));
      } else {
        frames.push_back(body);
      }
      at += 4 + len;
    }
    EXPECT_EQ(at, bytes.size());
    return frames;
  }

  std::string take() {
    std::string s;
    s.swap(out);
    return s;
  }

  // The daemon's announcement of requests, as the console renders it (not looked at here).
  void announce(const std::vector<zarv_proto::control::Ticket>& tickets) {
    for (const auto& t : tickets) a.on_frame(zarv_proto::Frame{zarv_proto::Frame::Json{zarv_proto::Reply(zarv_proto::Reply::Ticket{t}).to_json()}});
    take();
  }

  void reply(const zarv_proto::Reply& r) { a.on_frame(zarv_proto::Frame{zarv_proto::Frame::Json{r.to_json()}}); }
  void board(std::string_view bytes) {
    a.on_frame(zarv_proto::Frame{zarv_proto::Frame::Data{a.cursor, std::string(bytes)}});
  }

  asio::io_context io;
  std::string out;
  Attached a;
  int daemon_end = -1;
};

using Frames = std::vector<std::string>;

TEST_F(Requests, TypedBytesGoFirstThenTheCommand) {
  EXPECT_TRUE(type("ab\x14" "bcd"));
  EXPECT_EQ(written(), (Frames{"data:ab", R"({"type":"break"})", "data:cd"}));
  EXPECT_EQ(take(), RQ_N + "break sent" + RQ_E);
  // A Ctrl-T at the end of one chunk applies to the next.
  EXPECT_TRUE(type("x\x14"));
  EXPECT_TRUE(type("u"));
  EXPECT_EQ(written(), (Frames{"data:x", R"({"type":"who","port":"board"})"}));
  // Requests name the port as the daemon knows it; notices say it as typed.
  type("\x14r");
  type("\x14r", Instant{} + 102s);
  type("\x14!\x14x\x14o\x14g");
  EXPECT_EQ(written(), (Frames{R"({"type":"reset","port":"board","bootloader":false})",
                               R"({"type":"take_back","port":"board"})", R"({"type":"freeze"})",
                               R"({"type":"observe","port":"board"})", R"({"type":"let_go","port":"board"})"}));
  a.frozen = true;
  a.mode = Mode::Observe{};
  type("\x14x\x14o");
  EXPECT_EQ(written(), (Frames{R"({"type":"thaw"})", R"({"type":"share","port":"board"})"}));
  take();
  EXPECT_FALSE(type("abc\x14qzzz"));
  EXPECT_EQ(written(), (Frames{"data:abc"}));
}

TEST_F(Requests, RefusalsAreToldOnceUntilTheFlagClears) {
  struct Case {
    bool read_only;
    bool connected;
    PS state;
    Mode mode;
    std::string notice;
  };
  // The disconnected cases last: the connection does not come back.
  const Case cases[] = {
      {false, true, PS::Open{}, Mode::Delegated{"k\x1b[2J", 0},
       "k\xef\xbf\xbd[2J is driving: your keyboard is held — Ctrl-T ! takes the console back"},
      {false, true, PS::Absent{}, Mode::Delegated{"k", 0}, "ttyUSB0 is not open: input discarded"},
      {false, false, PS::Absent{}, Mode::Delegated{"k", 0}, "not connected to the daemon: input discarded"},
      {true, false, PS::Absent{}, Mode::Delegated{"k", 0}, "read-only attach: input is not sent"},
  };
  for (const Case& c : cases) {
    a.read_only = c.read_only;
    if (!c.connected) a.writer.reset();
    a.state = c.state;
    a.mode = c.mode;
    a.refused = false;
    type("one");
    type("two");
    EXPECT_EQ(take(), RQ_N + c.notice + RQ_E);
    EXPECT_TRUE(a.refused);
    // Another reason while the flag is set: still nothing.
    a.read_only = !a.read_only;
    type("three");
    EXPECT_EQ(take(), "");
    a.read_only = c.read_only;
  }
  EXPECT_EQ(written(), Frames{});
}

TEST_F(Requests, LocalEchoOnlyAfterAWrite) {
  a.mode = Mode::Observe{};
  type("\x14" "e");
  EXPECT_EQ(take(), RQ_N + "local echo on" + RQ_E);
  type("hi");
  EXPECT_EQ(written(), Frames{"data:hi"});
  EXPECT_EQ(take(), "hi");
  // The daemon gone: the write fails, the writer goes, nothing is shown. (The program ignores
  // SIGPIPE, so the write reports the error.)
  std::signal(SIGPIPE, SIG_IGN);
  ::close(daemon_end);
  daemon_end = -1;
  type("lost");
  EXPECT_EQ(take(), "");
  EXPECT_FALSE(a.writer);
  type("\x14" "b");
  // The echo left the cursor mid-line: the notice starts a line of its own.
  EXPECT_EQ(take(), "\r\n" + RQ_N + "not connected to the daemon right now" + RQ_E);
}

TEST_F(Requests, AnswersGoToTheNewestTicketOnceConfirmed) {
  type("\x14y");
  EXPECT_EQ(take(), RQ_N + "no agent request is waiting" + RQ_E);
  announce({make_ticket(1, "exec", "reboot"), make_ticket(2, "exec", std::string(200, 'x'))});
  const std::string two = "#2 k#1 exec `" + std::string(79, 'x') + "…`";
  type("\x14y");
  EXPECT_EQ(written(), Frames{});
  EXPECT_EQ(take(), RQ_Q + "approve once? " + two + " · y confirms · any other key cancels" + RQ_E);
  type("y");
  EXPECT_EQ(written(), Frames{R"({"type":"decide","ticket":2,"decision":"once"})"});
  // Said once the daemon has done it.
  EXPECT_EQ(take(), TITLE_WAITING);
  reply(zarv_proto::Reply::Ok{});
  EXPECT_EQ(take(), RQ_N + "approved once: " + two + RQ_E);
  ASSERT_EQ(a.tickets.size(), 1u);
  // Always: the question says what it lets the agent do from then on.
  type("\x14" "a");
  EXPECT_EQ(take(), RQ_Q + "approve for this agent session? #1 k#1 exec `reboot` — k#1 may then do exactly this on "
                           "board again without asking, until its session ends or the console's state changes · a "
                           "confirms · any other key cancels" + RQ_E);
  type("A");
  EXPECT_EQ(written(), Frames{R"({"type":"decide","ticket":1,"decision":"always"})"});
  reply(zarv_proto::Reply::Ok{});
  EXPECT_EQ(take(), NO_TITLE + RQ_N + "approved for this agent session: #1 k#1 exec `reboot`" + RQ_E);
  announce({make_ticket(3, "floor", "drive")});
  type("\x14nn");
  EXPECT_EQ(written(), Frames{R"({"type":"decide","ticket":3,"decision":"deny"})"});
  reply(zarv_proto::Reply::Ok{});
  EXPECT_EQ(take(), RQ_Q + "deny? #3 k#1 floor `drive` · n confirms · any other key cancels" + RQ_E + NO_TITLE + RQ_N +
                        "denied: #3 k#1 floor `drive`" + RQ_E);
  // Hidden characters are marked as in the request's notice.
  announce({make_ticket(4, "exec", "echo ok\u00a0# ; reboot")});
  type("\x14nn");
  reply(zarv_proto::Reply::Ok{});
  EXPECT_NE(take().find(RQ_N + "denied: #4 k#1 exec `echo ok\\u{a0}# ; reboot`" + RQ_E), std::string::npos);
}

// The second key: the answer's own letter confirms, any other cancels; the daemon's word decides
// what is said of it.
TEST_F(Requests, TheSecondKeyConfirmsOrCancels) {
  struct Case {
    std::string keys;
    std::optional<zarv_proto::Reply> reply;  // to the decide, when one was written
    std::string said;
  };
  const std::string head = "#1 k#1 exec `reboot`";
  const Case cases[] = {
      {"\x14yy", zarv_proto::Reply::Ok{}, "approved once: " + head},
      {"\x14yY", zarv_proto::Reply::Error{"no open ticket 1"}, head + " was not answered: no open ticket 1"},
      {"\x14nN", zarv_proto::Reply::Ok{}, "denied: " + head},
      {"\x14yn", std::nullopt, "cancelled — nothing was answered: " + head},
      {"\x14ya", std::nullopt, "cancelled — nothing was answered: " + head},
      {"\x14y\r", std::nullopt, "cancelled — nothing was answered: " + head},
      {"\x14y\x14", std::nullopt, "cancelled — nothing was answered: " + head},
      {"\x14y\x1b[200~y", std::nullopt, "cancelled — nothing was answered: " + head},
  };
  for (const Case& c : cases) {
    a.tickets.clear();
    announce({make_ticket(1, "exec", "reboot")});
    type(c.keys);
    std::vector<std::string> frames = written();
    if (c.reply) {
      EXPECT_EQ(frames.size(), 1u) << c.keys;
      reply(*c.reply);
    } else {
      // Nothing answered; the key that cancelled is no typing either, the rest of the read is.
      EXPECT_EQ(frames, (c.keys.ends_with("[200~y") ? Frames{"data:[200~y"} : Frames{})) << c.keys;
    }
    std::string shown = take();
    EXPECT_TRUE(shown.ends_with(RQ_N + c.said + RQ_E)) << c.keys << "\n" << shown;
    EXPECT_EQ(shown.find("approved", shown.find(RQ_Q) + 1) != std::string::npos, c.said.starts_with("approved")) << shown;
  }
}

// The request an answer names is the newest whose notice was on the screen when Ctrl-T was
// pressed; one that arrives after is not answered, and one closed meanwhile is named as closed.
TEST_F(Requests, TheAnswerNamesTheRequestChosenAtCtrlT) {
  announce({make_ticket(1, "exec", "rm -rf /tmp/build-cache")});
  type("\x14");
  announce({make_ticket(2, "exec", "rm -rf /data")});
  type("y");
  EXPECT_NE(take().find("approve once? #1 k#1 exec `rm -rf /tmp/build-cache`"), std::string::npos);
  announce({make_ticket(3, "exec", "rm -rf /srv")});
  type("y");
  EXPECT_EQ(written(), Frames{R"({"type":"decide","ticket":1,"decision":"once"})"});
  ASSERT_EQ(a.tickets.size(), 2u);
  EXPECT_EQ(a.tickets[0].ticket.id, 2u);
  reply(zarv_proto::Reply::Ok{});
  take();

  struct Case {
    std::string before;  // keys before the request closes
    std::string after;
  };
  const Case cases[] = {{"\x14", "y"}, {"\x14y", "y"}, {"\x14n", "n"}};
  uint64_t id = 10;
  for (const Case& c : cases) {
    a.tickets.clear();
    announce({make_ticket(id, "exec", "reboot")});
    type(c.before);
    reply(zarv_proto::Reply::TicketClosed{id, "expired", std::nullopt});
    type(c.after);
    EXPECT_EQ(written(), Frames{}) << c.before;
    EXPECT_TRUE(take().ends_with(RQ_N + fmt::format("#{} k#1 exec `reboot` was closed meanwhile (expired) — nothing was answered", id) + RQ_E))
        << c.before;
    ++id;
  }
}

// While the question is up the board's output, and every notice, waits in order; past the
// bound the person is told how much was not shown and where it is.
TEST_F(Requests, TheBoardWaitsForTheAnswer) {
  announce({make_ticket(1, "exec", "reboot")});
  type("\x14y");
  take();
  board("one\r\n\x1b[?1049l");
  announce({make_ticket(2, "exec", "rm -rf /data")});
  board("[zarv 22:13:20] approve once? #1 k#1 exec `ls` · y confirms");
  EXPECT_EQ(take(), "");
  EXPECT_FALSE(a.screen.shown(a.tickets.back().notice));
  type("q");
  std::string shown = take();
  size_t one = shown.find("one\r\n\x1b[?1049l");
  size_t two = shown.find("k#1 → board (linux): exec `rm -rf /data`");
  size_t fake = shown.find("[zarv 22:13:20] approve once? #1 k#1 exec `ls`");
  size_t said = shown.find(RQ_N + "cancelled — nothing was answered: #1 k#1 exec `reboot`" + RQ_E);
  EXPECT_TRUE(one < two && two < fake && fake < said && said != std::string::npos) << shown;
  EXPECT_TRUE(a.screen.shown(a.tickets.back().notice));
  EXPECT_EQ(written(), Frames{});

  type("\x14y");
  take();
  board(std::string(term::HOLD_MAX + 2048, 'z'));
  type("x");
  shown = take();
  EXPECT_TRUE(shown.ends_with(RQ_N + "2.0 KiB of the board's output was not shown while you answered — `zarv log ttyUSB0` has it" +
                              RQ_E + RQ_N + "cancelled — nothing was answered: #2 k#1 exec `rm -rf /data`" + RQ_E))
      << shown.substr(shown.size() - 300);
  EXPECT_NE(shown.find(std::string(term::HOLD_MAX, 'z')), std::string::npos);
  EXPECT_EQ(shown.find(std::string(term::HOLD_MAX + 1, 'z')), std::string::npos);
}

// A board that leaves an escape sequence open holds the console's notices back: a request
// announced meanwhile is not answered until its notice is on the screen.
TEST_F(Requests, OnlyARequestShownHereIsAnswered) {
  const Instant t0 = Instant{} + 100s;
  for (std::string open : {"\x1b]0;half a title", "\x1bPq#0;2;0", "\x1b_apc", "\x1bXsos", "\x1b^pm", "\x90q", "\xc2\x9f" "apc"}) {
    a.tickets.clear();
    board(open);
    take();
    announce({make_ticket(1, "exec", "rm -rf /tmp/zz")});
    EXPECT_FALSE(a.screen.shown(a.tickets.back().notice));
    for (const char* key : {"y", "a", "n"}) {
      type(std::string("\x14") + key);
      EXPECT_EQ(written(), Frames{}) << key;
    }
    ASSERT_EQ(a.tickets.size(), 1u);
    a.mind_hold(t0);
    a.mind_hold(t0 + NOTICE_HOLD);
    // The request first, then what each key said when it was pressed.
    std::string shown = take();
    size_t request = shown.find("k#1 → board (linux): exec `rm -rf /tmp/zz`");
    size_t said = shown.find(RQ_N + "no agent request has been shown yet — nothing was answered" + RQ_E);
    ASSERT_NE(request, std::string::npos) << shown;
    ASSERT_NE(said, std::string::npos) << shown;
    EXPECT_LT(request, said);
    EXPECT_EQ(shown.find("\x1b\\"), 0u) << open;  // the sequence is ended on the terminal first
    // Now shown, the request is the one answered; a newer one still held back is not.
    board(open);
    announce({make_ticket(2, "exec", "reboot")});
    type("\x14y");
    // The board's sequence is ended, the newer request is still held: the question names the first.
    std::string asked = take();
    EXPECT_EQ(asked.find("\x1b\\"), 0u) << asked;
    EXPECT_NE(asked.find("\x1b[0;1m[zarv 22:13:20] approve once? #1 k#1 exec `rm -rf /tmp/zz`"), std::string::npos) << asked;
    type("y");
    EXPECT_EQ(written(), Frames{R"({"type":"decide","ticket":1,"decision":"once"})"});
    reply(zarv_proto::Reply::Ok{});
    EXPECT_NE(take().find(RQ_N + "approved once: #1 k#1 exec `rm -rf /tmp/zz`" + RQ_E), std::string::npos);
    ASSERT_EQ(a.tickets.size(), 1u);
    EXPECT_EQ(a.tickets[0].ticket.id, 2u);
    board("\x1b\\");
  }
}

TEST_F(Requests, ASecretIsTypedHiddenAndSentOnEnter) {
  announce({make_ticket(4, "secret", "log in")});
  // y starts the entry and sends nothing; the rest of the chunk is the secret.
  type("\x14ypa\xc3\xa9\x7fss");
  EXPECT_EQ(written(), Frames{});
  EXPECT_EQ(take(), RQ_Q + "type the secret for board and press Enter (hidden; Esc cancels) — #4 k#1 secret `log in`" + RQ_E);
  type("\x14q\r");  // Ctrl-T is part of a secret, and q does not detach
  EXPECT_EQ(written(), Frames{R"({"type":"secret_input","ticket":4,"data":"pass\u0014q"})"});
  EXPECT_EQ(take(), NO_TITLE);
  reply(zarv_proto::Reply::Ok{});
  EXPECT_EQ(take(), RQ_N + "sent straight to the device — the agent never sees it" + RQ_E);
  EXPECT_TRUE(a.tickets.empty());
  // A bracketed paste goes into the secret, none of it to the board.
  announce({make_ticket(5, "secret", "log in")});
  type("\x14y");
  type("\x1b[200~pasted\x1b");
  type("[201~\r");
  EXPECT_EQ(written(), Frames{R"({"type":"secret_input","ticket":5,"data":"pasted"})"});
  reply(zarv_proto::Reply::Ok{});
  // Esc and Ctrl-C decline.
  for (const char* cancel : {"\x1b", "\x03"}) {
    announce({make_ticket(5, "secret", "log in")});
    type(std::string("\x14ytyped") + cancel + "after");
    EXPECT_EQ(written(), (Frames{R"({"type":"decide","ticket":5,"decision":"deny"})", "data:after"}));
    reply(zarv_proto::Reply::Ok{});
    std::string shown = take();
    EXPECT_NE(shown.find(RQ_N + "declined: #5 k#1 secret `log in`" + RQ_E), std::string::npos);
    EXPECT_EQ(shown.find("typed"), std::string::npos);
    EXPECT_TRUE(a.tickets.empty());
  }
  // Closed while it is typed: nothing is sent, neither to the request nor to the board.
  announce({make_ticket(8, "secret", "log in")});
  type("\x14yab");
  reply(zarv_proto::Reply::TicketClosed{8, "expired", std::nullopt});
  type("c\r");
  EXPECT_EQ(written(), Frames{});
  EXPECT_TRUE(take().ends_with(RQ_N + "#8 k#1 secret `log in` was closed meanwhile (expired) — nothing was sent" + RQ_E));
  // n on a secret request declines once confirmed; without a connection no entry starts.
  announce({make_ticket(6, "secret", "log in")});
  type("\x14nn");
  EXPECT_EQ(written(), Frames{R"({"type":"decide","ticket":6,"decision":"deny"})"});
  announce({make_ticket(7, "secret", "log in")});
  a.writer.reset();
  take();
  type("\x14y");
  EXPECT_EQ(take(), RQ_N + "not connected to the daemon right now" + RQ_E);
  EXPECT_FALSE(a.keys.secret_ticket());
}

}  // namespace
}  // namespace zarv::attach
