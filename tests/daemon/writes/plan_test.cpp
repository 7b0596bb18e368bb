// Planning of writes: clamps, texts and the bytes charged to the write rate.
#include <gtest/gtest.h>

#include "daemon/writes/plan.h"

namespace {

using namespace std::chrono_literals;
using zarv_daemon::actor::TxnKind;
using zarv_daemon::txn::plan;
using zarv_proto::Request;
using zarv_proto::control::SendInput;

// The defaults, 1000 ms and 1000 bytes, lie inside both clamp ranges, so a caller that leaves them
// out gets neither value changed. The last member is the flag that the exec test reads back as
// exit_code.
Request exec(std::string command, uint64_t timeout_ms = 1000, uint32_t max_bytes = 1000) {
  return Request::Exec{"board", std::move(command), timeout_ms, max_bytes, true};
}
Request send(SendInput input) { return Request::Send{"board", std::move(input)}; }

// The rows sit on and just beyond each limit: a timeout is held between 100 ms and 90000 ms, a
// budget between 256 bytes and 1 << 20. So 99 rises to 100 ms and 90001 falls to 90000 ms, while
// 1234 passes unchanged. The largest integers must clamp as well, not wrap round.
TEST(Plan, ExecClampsTimeoutAndBudget) {
  struct Case {
    uint64_t timeout_ms;
    uint32_t max_bytes;
    std::chrono::milliseconds timeout;
    uint64_t budget;
  } cases[] = {
      {0, 0, 100ms, 256},
      {99, 255, 100ms, 256},
      {1234, 5000, 1234ms, 5000},
      {90000, 1 << 20, 90000ms, 1 << 20},
      {90001, 2 << 20, 90000ms, 1 << 20},
      {UINT64_MAX, UINT32_MAX, 90000ms, 1 << 20},
  };
  for (const auto& c : cases) {
    auto p = plan(exec("uname -a", c.timeout_ms, c.max_bytes));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->timeout, c.timeout) << c.timeout_ms;
    const auto& e = std::get<TxnKind::Exec>(p->kind.value);
    // The clamped timeout stands both in the plan and in its Exec part, and the two must agree.
    EXPECT_EQ(e.timeout, c.timeout);
    EXPECT_EQ(e.max_bytes, c.budget) << c.max_bytes;
    EXPECT_TRUE(e.exit_code);
    EXPECT_EQ(p->payload, "uname -a");
    // "uname -a" is 8 bytes; the ninth is the line ending, which is charged although the payload
    // leaves it out.
    EXPECT_EQ(p->wire_bytes, 9u);
    EXPECT_EQ(p->policy_kind, zarv_policy::Kind::Exec);
    EXPECT_EQ(p->port, "board");
  }
}

// Error texts are compared whole, so a change of wording fails here. 8193 bytes is one over the
// limit, whose accepted side is the 8192-byte line in SendKinds. U+0085 is a control character
// that takes two bytes in UTF-8, neither below 0x20, so a check for low bytes alone would let it
// through.
TEST(Plan, Refusals) {
  struct Case {
    const char* what;
    Request request;
    std::string text;
  } cases[] = {
      {"exec of 8193 bytes", exec(std::string(8193, 'x')), "write exceeds 8192 bytes"},
      {"exec with a tab", exec("a\tb"), "command lines must not contain terminal control characters"},
      {"exec with U+0085", exec("a\u0085b"), "command lines must not contain terminal control characters"},
      {"exec with DEL", exec("a\x7f"), "command lines must not contain terminal control characters"},
      {"line with a tab", send(SendInput::Line{"a\tb"}), "command lines must not contain terminal control characters"},
      {"raw with a line feed", send(SendInput::Raw{"a\n"}), "raw input must spell control bytes as escapes"},
      {"raw with a bad escape", send(SendInput::Raw{"\\q"}), "unknown escape \\q"},
      {"raw too long", send(SendInput::Raw{std::string(8193, 'x')}), "write exceeds 8192 bytes"},
      {"ctrl digit", send(SendInput::Ctrl{U'1'}), "`1` isn't a control key"},
      {"ctrl non-ASCII", send(SendInput::Ctrl{U'é'}), "`é` isn't a control key"},
      {"not a write", Request::Ports{}, "not a write"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.request);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error(), c.text) << c.what;
  }
}

// Here bytes is the decoded input and payload its readable text. Raw "a\\tb" is 4 characters of
// payload but 3 bytes once the escape becomes a tab. A control key keeps the low five bits of its
// letter: c is 0x63 and C is 0x43, both giving 0x03, and both have the payload "c".
TEST(Plan, SendKinds) {
  struct Case {
    const char* what;
    SendInput input;
    std::string bytes;
    std::string payload;
    bool eol;
    // The charge is the decoded length plus one where eol is set: "ls" costs 3, and a line of 8192
    // bytes costs 8193 without being refused, since the length limit leaves the line ending out.
    uint32_t wire;
    zarv_policy::Kind kind;
  } cases[] = {
      {"line", SendInput::Line{"ls"}, "ls", "ls", true, 3, zarv_policy::Kind::SendLine},
      {"line of 8192 bytes", SendInput::Line{std::string(8192, 'y')}, std::string(8192, 'y'), std::string(8192, 'y'),
       true, 8193, zarv_policy::Kind::SendLine},
      {"raw tab escape", SendInput::Raw{"a\\tb"}, "a\tb", "a\\tb", false, 3, zarv_policy::Kind::SendRaw},
      {"ctrl lower c", SendInput::Ctrl{U'c'}, "\x03", "c", false, 1, zarv_policy::Kind::Ctrl},
      {"ctrl upper C", SendInput::Ctrl{U'C'}, "\x03", "c", false, 1, zarv_policy::Kind::Ctrl},
      {"ctrl at sign", SendInput::Ctrl{U'@'}, std::string(1, '\0'), "@", false, 1, zarv_policy::Kind::Ctrl},
      {"ctrl underscore", SendInput::Ctrl{U'_'}, "\x1f", "_", false, 1, zarv_policy::Kind::Ctrl},
  };
  for (const auto& c : cases) {
    auto p = plan(send(c.input));
    ASSERT_TRUE(p) << c.what << ": " << p.error();
    const auto& s = std::get<TxnKind::Send>(p->kind.value);
    EXPECT_EQ(s.bytes, c.bytes) << c.what;
    EXPECT_EQ(s.eol, c.eol) << c.what;
    EXPECT_EQ(p->payload, c.payload) << c.what;
    EXPECT_EQ(s.text, c.payload) << c.what;
    EXPECT_EQ(p->wire_bytes, c.wire) << c.what;
    EXPECT_EQ(p->policy_kind, c.kind) << c.what;
    EXPECT_EQ(p->timeout, 10s) << c.what;
  }
}

// A reset sends no text, so it charges nothing to the write rate; its payload is a word that tells
// the two boot modes apart.
TEST(Plan, Reset) {
  for (bool boot : {false, true}) {
    auto p = plan(Request::Reset{"board", boot});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload, boot ? "bootloader" : "reset");
    EXPECT_EQ(p->timeout, 15s);
    EXPECT_EQ(p->wire_bytes, 0u);
    EXPECT_EQ(p->policy_kind, zarv_policy::Kind::Reset);
    EXPECT_EQ(std::get<TxnKind::Reset>(p->kind.value).bootloader, boot);
  }
}

}  // namespace
