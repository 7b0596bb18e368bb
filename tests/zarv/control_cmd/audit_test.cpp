/*
 * Pins the text that `audit_line` makes of a stored event and the set of event kinds that
 * `audited` accepts. An event carries a time in nanoseconds, a number, a kind and optional data;
 * for a `txn` the data is JSON whose fields are laid out on the line, for the other kinds shown it
 * is plain text. The two functions are tested apart: neither test feeds the answer of one into the
 * other.
 */
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "zarv/control_cmd/audit.h"

namespace {

using zarv::control_cmd::audit_line;
using zarv::control_cmd::audited;
using zarv_store::Event;

// The expected lines hold UTC clock times, so the process's zone is set first; `tzset` makes the C
// library take up the changed TZ.
TEST(Audit, Lines) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1699963200 s is noon UTC, and the 5.123 s added show that the fraction is dropped, not
  // printed.
  const int64_t t = 1699963200LL * 1'000'000'000 + 5'123'000'000;  // 12:00:05.123 UTC
  // The number is padded to eight characters plus a space, so the nine digits of 123456789 push
  // the rest one column right. A JSON field that is missing or of the wrong type, like the kind 5,
  // prints as nothing while the dash and arrow stay; data that is no JSON object gives the same
  // bare frame.
  struct Case {
    Event event;
    const char* line;
  } cases[] = {
      {{t, 42, "secret_input", "hunter2"}, "12:00:05 c:42       human typed a secret (not recorded)\n"},
      {{t, 7, "human", "ls -l"}, "12:00:05 c:7        human typed `ls -l`\n"},
      {{t, 7, "human", std::nullopt}, "12:00:05 c:7        human typed ``\n"},
      {{t, 7, "human", "rm\x1b[2J"}, "12:00:05 c:7        human typed `rm\xEF\xBF\xBD[2J`\n"},
      {{t, 123456789, "txn",
        R"({"principal":"claude#1","kind":"exec","payload":"uname -a","outcome":"Completed","decision":"allow","exit_code":0})"},
       "12:00:05 c:123456789 claude#1 exec `uname -a` — allow → completed exit 0\n"},
      {{t, 9, "txn", R"({"principal":"t","kind":"send","payload":"x","outcome":"TimedOut","decision":"ask","exit_code":null})"},
       "12:00:05 c:9        t send `x` — ask → timedout\n"},
      {{t, 9, "txn", R"({"principal":"claude#1","kind":"reset","payload":"","outcome":"Denied","decision":"observe mode: agents may only read"})"},
       "12:00:05 c:9        claude#1 reset — observe mode: agents may only read → denied\n"},
      // Why it ended: a time-out after the whole line, a line cut short.
      {{t, 9, "txn",
        R"({"principal":"u#2","kind":"exec","payload":"ls","decision":"approved by human","outcome":"Timeout","exit_code":null,"from":1,"to":2,"reason":"timed out waiting for output; the command was written whole (3 bytes) and may still be running"})"},
       "12:00:05 c:9        u#2 exec `ls` — approved by human → timeout: timed out waiting for output; the command was "
       "written whole (3 bytes) and may still be running\n"},
      {{t, 9, "txn",
        R"({"principal":"u#2","kind":"send_line","payload":"ls","decision":"allow","outcome":"PortLost","exit_code":null,"reason":"the device went away; 1 of 3 bytes reached the board and the line was left unfinished"})"},
       "12:00:05 c:9        u#2 send_line `ls` — allow → portlost: the device went away; 1 of 3 bytes reached the board "
       "and the line was left unfinished\n"},
      {{t, 9, "txn", R"({"principal":"t","kind":5,"exit_code":-2})"}, "12:00:05 c:9        t  —  →  exit -2\n"},
      {{t, 9, "txn", "[1,2]"}, "12:00:05 c:9          —  → \n"},
      {{t, 9, "txn", "not json"}, "12:00:05 c:9          —  → \n"},
      {{t, 0, "mode", "observe"}, "12:00:05 c:0        mode observe\n"},
      {{t, 0, "open", std::nullopt}, "12:00:05 c:0        open \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_line(c.event), c.line) << c.event.kind;
}

TEST(Audit, Kinds) {
  for (const char* kind : {"txn", "human", "secret_input", "mode", "lent", "returned", "break", "open", "closed", "busy"})
    EXPECT_TRUE(audited(kind)) << kind;
  // `Open` shows that case counts, and `reset` that a transaction's own kind is not an event kind.
  for (const char* kind : {"refused", "skill", "", "Open", "reset"}) EXPECT_FALSE(audited(kind)) << kind;
}

}  // namespace
