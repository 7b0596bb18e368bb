// Masking of agent replies.
#include <gtest/gtest.h>

#include "base/regex.h"
#include "daemon/session/redact.h"
#include "daemon/session/rules.h"

namespace {

using namespace zarv_daemon::session;
using zarv_proto::Reply;

zarv_base::Regex re(const char* p) {
  auto r = zarv_base::compile_regex(p);
  EXPECT_TRUE(r);
  return *r;
}

// Two lookups for the masking code: `port` serves replies that name a port, `all` those that do
// not. A port other than `a` or `b` gets an empty list, which means no masking.
RedactLists lists() {
  RedactLists l;
  l.port = [](std::string_view port) -> std::vector<zarv_base::Regex> {
    // The second pattern matches the mask itself, so the order in which the expressions run shows
    // in the result.
    if (port == "a") return {re("pw=\\w+"), re("\\[redacted\\]")};
    if (port == "b") return {re("key-\\d+")};
    return {};
  };
  l.all = [] { return std::vector<zarv_base::Regex>{re("pw=\\w+"), re("key-\\d+")}; };
  return l;
}

TEST(Redact, TextFieldsOfEachKind) {
  Reply::Text t;
  t.port = "b";
  t.text = "key-12 and key-3";
  auto out = redact_with(t, lists());
  EXPECT_EQ(std::get<Reply::Text>(out.value).text, "[redacted] and [redacted]");

  // The second expression sees the first one's output.
  t.port = "a";
  // The first expression turns this into `[redacted]`; the second then matches that and puts the
  // same mask back, so one mask remains and not a nested one.
  t.text = "pw=hunter2";
  out = redact_with(t, lists());
  EXPECT_EQ(std::get<Reply::Text>(out.value).text, "[redacted]");

  // A search hit carries text in three places, the line and its context on both sides, and each
  // has to be masked.
  Reply::Matches m;
  m.port = "b";
  zarv_proto::SearchMatch hit;
  hit.line = "key-1";
  hit.before = {"key-2"};
  hit.after = {"ok", "key-3"};
  m.matches = {hit};
  out = redact_with(m, lists());
  const auto& mm = std::get<Reply::Matches>(out.value).matches[0];
  EXPECT_EQ(mm.line, "[redacted]");
  EXPECT_EQ(mm.before[0], "[redacted]");
  EXPECT_EQ(mm.after, (std::vector<std::string>{"ok", "[redacted]"}));

  // No port is set here, so the patterns of both ports have to apply to the one text.
  Reply::Timeline tl;
  tl.text = "a pw=x b key-9";
  out = redact_with(tl, lists());
  EXPECT_EQ(std::get<Reply::Timeline>(out.value).text, "a [redacted] b [redacted]");

  // The port that picks the list sits inside `result`. Output and prompt are masked, while
  // `reason` comes through unchanged although it matches.
  Reply::Txn x;
  x.result.port = "b";
  x.result.output = "key-1";
  x.result.prompt = "key-2 #";
  x.result.reason = "key-3";
  out = redact_with(x, lists());
  const auto& r = std::get<Reply::Txn>(out.value).result;
  EXPECT_EQ(r.output, "[redacted]");
  EXPECT_EQ(r.prompt, "[redacted] #");
  EXPECT_EQ(r.reason, "key-3");
}

// Text for an unlisted port and an error message both match patterns used elsewhere, yet must pass
// through untouched.
TEST(Redact, PortsWithoutListsAndOtherKindsUnchanged) {
  Reply::Text t;
  t.port = "adhoc";
  t.text = "key-1 pw=x";
  EXPECT_EQ(std::get<Reply::Text>(redact_with(t, lists()).value).text, "key-1 pw=x");
  Reply::Error e{"key-1"};
  EXPECT_EQ(std::get<Reply::Error>(redact_with(e, lists()).value).message, "key-1");
}

// Redaction is for agents only: the same reply reaches a person as it is.
TEST(Redact, AgentsSeeMaskedRepliesPeopleDoNot) {
  Reply::Text t;
  t.port = "b";
  t.text = "key-12";
  // The role decides, not the client name: both agent names get the mask.
  struct Case {
    Caller caller;
    std::string text;
  } cases[] = {
      {caller_for(zarv_daemon::Role::Agent, "bot", 7), "[redacted]"},
      {caller_for(zarv_daemon::Role::Agent, "bot@ssh", 7), "[redacted]"},
      {caller_for(zarv_daemon::Role::Human, "zarv-cli", 7), "key-12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::get<Reply::Text>(for_caller(c.caller, t, lists()).value).text, c.text) << c.caller.principal;
}

}  // namespace
