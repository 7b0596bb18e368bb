// The control commands' decisions: which request `zarv mode` sends, how a reply that should be
// `ok` is read, and what `zarv who` prints.
#include "zarv/control_cmd/control.h"

#include "zarv/control_cmd/approvals.h"
#include "zarv/control_cmd/yield.h"

#include <gtest/gtest.h>

namespace zarv::control_cmd {
namespace {

using zarv_proto::Reply;
using zarv_proto::Request;

// Minutes become seconds in a 32-bit field: 10 gives 600, and 71582788 gives 4294967280, the last
// multiple of 60 that fits. One minute more would be 4294967340, which would wrap to 44 seconds,
// so it has to be refused instead. Zero is passed on as it is.
TEST(ModeRequest, WordsAgentAndMinutes) {
  const std::string DELEGATE_WHOM = "delegate to whom? (`zarv mode PORT delegate claude#1234`; see `zarv who PORT`)";
  struct Case {
    std::string word;
    std::optional<std::string> agent;
    uint32_t minutes;
    std::optional<Request> request;  // else `error`
    std::string error;
  } cases[] = {
      {"shared", std::nullopt, 10, Request::TakeBack{"gw"}, ""},
      {"share", std::nullopt, 10, Request::TakeBack{"gw"}, ""},
      {"take-back", "claude", 5, Request::TakeBack{"gw"}, ""},
      // AGENT and --for count only for delegate.
      {"observe", "claude", 7, Request::Observe{"gw"}, ""},
      {"delegate", "claude#12", 10, Request::Delegate{"gw", "claude#12", 600}, ""},
      {"delegate", "claude", 0, Request::Delegate{"gw", "claude", 0}, ""},
      {"delegate", "claude", 71582788, Request::Delegate{"gw", "claude", 4294967280u}, ""},
      {"delegate", "claude", 71582789, std::nullopt, "--for duration is too large"},
      {"delegate", "claude", 4294967295u, std::nullopt, "--for duration is too large"},
      {"delegate", std::nullopt, 10, std::nullopt, DELEGATE_WHOM},
      // Exact, case-sensitive words.
      {"Shared", std::nullopt, 10, std::nullopt, "mode is shared, observe, or delegate"},
      {"Observe", std::nullopt, 10, std::nullopt, "mode is shared, observe, or delegate"},
      {" shared", std::nullopt, 10, std::nullopt, "mode is shared, observe, or delegate"},
      {"", std::nullopt, 10, std::nullopt, "mode is shared, observe, or delegate"},
  };
  for (const auto& c : cases) {
    auto r = mode_request("gw", c.word, c.agent, c.minutes);
    if (c.request) {
      // ASSERT ends the test here, because the next line reads `*r`, which is valid only when
      // there is a request; the other branch guards `r.error()` the same way.
      ASSERT_TRUE(r) << c.word << ": " << r.error().display();
      EXPECT_EQ(*r, *c.request) << c.word;
    } else {
      ASSERT_FALSE(r) << c.word;
      EXPECT_EQ(r.error().display(), c.error) << c.word;
    }
  }
}

// An `Error` reply's message becomes the error text unchanged, with nothing put before it. A reply
// of another type is a failure too, even though it reports no error itself.
TEST(OkReply, OnlyOkIsSuccess) {
  EXPECT_TRUE(ok_reply(Reply::Ok{}));
  auto e = ok_reply(Reply::Error{"no port named `gw`"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "no port named `gw`");
  auto other = ok_reply(Reply::Status{"1.0", 12, 0, 1});
  ASSERT_FALSE(other);
  // Just the prefix and the reply's type name are pinned, so the way the fields are printed may
  // change without breaking this test.
  EXPECT_TRUE(other.error().display().starts_with("unexpected reply: ")) << other.error().display();
  EXPECT_NE(other.error().display().find("Status"), std::string::npos) << other.error().display();
}

TEST(WhoText, EndsInOneNewlineAndErrorsExitTwo) {
  // The closing `true` is what prints `agents FROZEN`; the `{}` leaves its field at the default,
  // and the line then reads `shared`.
  Reply::Who who{"gw", 1, {"claude#7"}, {}, true};
  EXPECT_EQ(who_text(who), "gw: 1 human terminal(s) · agents active recently: claude#7 · shared · agents FROZEN\n");
  EXPECT_EQ(who_status(who), 0);
  Reply error = Reply::Error{"no port named `gw`"};
  EXPECT_EQ(who_text(error), "error: no port named `gw`\n");
  // Text and exit status are worked out separately from the same reply, so both have to treat
  // `Error` as a failure.
  EXPECT_EQ(who_status(error), 2);
}

// One letter in either case is an answer; an empty line or a whole word such as `yes` or `always`
// decides nothing, so it cannot approve by accident.
TEST(ControlApprovals, AnswersAndTheTicketShown) {
  using zarv_proto::control::Decision;
  struct Case {
    std::string answer;
    std::optional<Decision> decision;
    // True for `y` alone: `a` approves as well, but does not lead to typing a secret.
    bool types_secret;
  } cases[] = {
      {"y", Decision::Once, true},   {"Y", Decision::Once, true},       {"a", Decision::Always, false},
      {"A", Decision::Always, false}, {"n", Decision::Deny, false},     {"N", Decision::Deny, false},
      {"", std::nullopt, false},      {"yes", std::nullopt, false},     {"no", std::nullopt, false},
      {"always", std::nullopt, false}, {"x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision_of(c.answer), c.decision) << c.answer;
    EXPECT_EQ(types_secret(c.answer), c.types_secret) << c.answer;
  }
  // `added` stays unset for the first heading, which therefore ends after the payload line;
  // setting it later adds the `+` line and changes nothing above it.
  zarv_proto::control::Ticket t;
  t.id = 7;
  t.port = "gw";
  t.principal = "claude#12";
  t.kind = "exec";
  // The payload holds a real ESC byte followed by `[2J`, the sequence that clears a terminal. The
  // ESC alone is replaced, so the rest stays readable.
  t.payload = "rm x\x1b[2J";
  t.context = "shell";
  // An agent's escape sequence never reaches the person's terminal: ESC shows as its mark.
  EXPECT_EQ(ticket_heading(t), "\n#7 claude#12 → gw (shell): exec\n  rm x\\u{1b}[2J\n");
  // What zarv adds to read the exit status is shown, and said to be zarv's.
  t.added = "; echo \"__ZARV_\"\"XXXX_$?\"";
  EXPECT_EQ(ticket_heading(t), "\n#7 claude#12 → gw (shell): exec\n  rm x\\u{1b}[2J\n"
                               "  + ; echo \"__ZARV_\"\"XXXX_$?\"   (added by zarv to read the exit status)\n");
}

// The first field is the exit code and the second the signal. A code passes through unchanged up
// to 255, the largest that fits the result, while signals 2 and 9 both give 1 rather than the
// shell's 128 plus the signal number.
TEST(YieldStatus, TheProgramsCodeOrOneForASignal) {
  struct Case {
    zarv_rt::ExitStatus status;
    uint8_t expected;
  } cases[] = {
      {{0, std::nullopt}, 0},
      {{3, std::nullopt}, 3},
      {{255, std::nullopt}, 255},
      {{std::nullopt, 2}, 1},
      {{std::nullopt, 9}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(yield_status(c.status), c.expected);
}

}  // namespace
}  // namespace zarv::control_cmd
