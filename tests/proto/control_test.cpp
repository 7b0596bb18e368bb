#include "proto/control.h"
#include "proto/reply.h"

#include <gtest/gtest.h>

#include "read_helpers.h"

using namespace zarv_proto;
using namespace zarv_proto::control;
using proto_test::check_round_trip;
using proto_test::check_rows;

TEST(Mode, WritesLabelsAndReads) {
  using zarv_proto::control::Mode;
  Mode d = Mode::Delegated{"a", 100};
  EXPECT_EQ(d.to_json(), R"({"kind":"delegated","agent":"a","until":100})");
  EXPECT_EQ(d.label(), "delegated to a");
  EXPECT_EQ(Mode(Mode::Observe{}).to_json(), R"({"kind":"observe"})");
  EXPECT_EQ(Mode(Mode::Observe{}).label(), "observe");
  EXPECT_EQ(Mode().label(), "shared");
  EXPECT_EQ(d.debug(), R"(Delegated { agent: "a", until: 100 })");
  check_round_trip(d);
  check_round_trip(Mode(Mode::Observe{}));
  check_rows<Mode>({
      {R"({"kind":"delegated"})", "error: missing field `agent`"},
      {R"({"kind":"delegated","until":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"until":-1,"kind":"delegated","agent":"a"})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"kind":"delegated","agent":"a","until":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"delegated","agent":"a","until":18446744073709551615})",
       R"(Delegated { agent: "a", until: 18446744073709551615 })"},
      {R"(["delegated","a"])", "error: invalid length 1, expected struct variant Mode::Delegated with 2 elements"},
      {R"({"kind":"delegated","agent":"a","until":1,"zzz":{}})", R"(Delegated { agent: "a", until: 1 })"},
      {R"({"kind":"shared","agent":"a","until":1})", "Shared"},
      {R"(["shared",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"Delegated"})", "error: unknown variant `Delegated`, expected one of `observe`, `shared`, `delegated`"},
      {R"({"kind":2,"agent":"x","until":3})", R"(Delegated { agent: "x", until: 3 })"},
      {R"({"kind":3})", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
  });
}

TEST(SendInput, ReadsTheThreeKinds) {
  check_rows<SendInput>({
      {R"({"kind":"ctrl","key":"c"})", "Ctrl { key: 'c' }"},
      {R"({"kind":"ctrl","key":"\u0003"})", "Ctrl { key: '\\u{3}' }"},
      {R"({"kind":"ctrl","key":"é"})", "Ctrl { key: 'é' }"},
      {R"({"kind":"ctrl","key":""})", "error: invalid value: string \"\", expected a character"},
      {R"({"kind":"ctrl","key":"ab"})", "error: invalid value: string \"ab\", expected a character"},
      {R"({"kind":"ctrl","key":3})", "error: invalid type: integer `3`, expected a character"},
      {R"({"kind":"Line","text":"x"})", "error: unknown variant `Line`, expected one of `line`, `raw`, `ctrl`"},
      {R"({"text":"ls","kind":"line"})", R"(Line { text: "ls" })"},
      {R"(["raw","\\x03"])", R"(Raw { text: "\\x03" })"},
      {R"({"kind":"raw"})", "error: missing field `text`"},
  });
  EXPECT_EQ(SendInput(SendInput::Ctrl{U'é'}).to_json(), R"({"kind":"ctrl","key":"é"})");
  EXPECT_EQ(SendInput(SendInput::Line{"ls -l"}).to_json(), R"({"kind":"line","text":"ls -l"})");
  check_round_trip(SendInput(SendInput::Ctrl{U'\x03'}));
  check_round_trip(SendInput(SendInput::Raw{"a\\x00"}));
}

TEST(NameValues, ReadStringsAndSingleKeyMaps) {
  auto ctx = [](std::string_view text) -> std::string {
    auto r = read_context(*json::parse_value(text));
    return r ? std::string(name(*r)) : "error: " + r.error().text();
  };
  EXPECT_EQ(ctx(R"("linux")"), "linux");
  EXPECT_EQ(ctx(R"({"linux":null})"), "linux");
  EXPECT_EQ(ctx(R"({"linux":{}})"), "linux");
  EXPECT_EQ(ctx(R"({"linux":1})"), "error: invalid type: integer `1`, expected unit");
  EXPECT_EQ(ctx(R"({})"), "error: invalid value: map, expected map with a single key");
  EXPECT_EQ(ctx(R"({"linux":null,"login":null})"), "error: invalid value: map, expected map with a single key");
  EXPECT_EQ(ctx("3"), "error: invalid type: integer `3`, expected string or map");
  EXPECT_EQ(ctx(R"("Linux")"),
            "error: unknown variant `Linux`, expected one of `unknown`, `linux`, `login`, `password`, `uboot`, "
            "`booting`, `zephyr`, `nuttx`, `micropython`");
  EXPECT_EQ(ctx(R"({"nope":1})"),
            "error: unknown variant `nope`, expected one of `unknown`, `linux`, `login`, `password`, `uboot`, "
            "`booting`, `zephyr`, `nuttx`, `micropython`");
  auto dec = [](std::string_view text) -> std::string {
    auto r = read_decision(*json::parse_value(text));
    return r ? std::string(name(*r)) : "error: " + r.error().text();
  };
  EXPECT_EQ(dec(R"("always")"), "always");
  EXPECT_EQ(dec(R"({"deny":null})"), "deny");
  EXPECT_EQ(dec(R"({"deny":{}})"), "deny");
  EXPECT_EQ(dec(R"("Once")"), "error: unknown variant `Once`, expected one of `once`, `always`, `deny`");
  EXPECT_EQ(dec(R"({"once":null,"deny":null})"), "error: invalid value: map, expected map with a single key");
  EXPECT_EQ(dec("2"), "error: invalid type: integer `2`, expected string or map");
  EXPECT_EQ(dec(R"({"deny":1})"), "error: invalid type: integer `1`, expected unit");
  auto st = read_txn_status(*json::parse_value(R"("busy")"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "unknown variant `busy`, expected one of `done`, `timeout`, `interrupted_by_human`, `port_lost`, `denied`, "
            "`pending`, `throttled`, `busy_human`, `needs_login`, `not_open`, `error`");
  EXPECT_EQ(*read_txn_status(json::Value("interrupted_by_human")), TxnStatus::InterruptedByHuman);
  EXPECT_EQ(name(TxnStatus::InterruptedByHuman), "interrupted_by_human");
  EXPECT_EQ(*context_variant_of(8), Context::Micropython);
  EXPECT_EQ(context_variant_of(9).error().text(), "invalid value: integer `9`, expected variant index 0 <= i < 9");
}

TEST(TxnResult, WhatBecameOfTheBytesIsAddedAtTheEndAndReadBack) {
  TxnResult r = TxnResult::make("p", TxnStatus::Denied, Context::Linux).with_reason("x");
  r.written = "cut";
  r.reached = 3;
  r.length = 9;
  EXPECT_EQ(r.to_json(), R"({"port":"p","status":"denied","reason":"x","context":"linux","elapsed_ms":0,)"
                         R"("written":"cut","reached":3,"length":9})");
  check_round_trip(r);
  zarv_proto::Reply reply = zarv_proto::Reply::Txn{r};
  auto back = zarv_proto::Reply::from_json(reply.to_json());
  ASSERT_TRUE(back);
  auto* txn = std::get_if<zarv_proto::Reply::Txn>(&back->value);
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->result.written, "cut");
  EXPECT_EQ(txn->result.reached, 3u);
}

TEST(TxnResult, OptionalsAreLeftOut) {
  TxnResult r = TxnResult::make("p", TxnStatus::Denied, Context::Linux).with_reason("x");
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("txn");
  r.write_fields(w);
  w.end_object();
  EXPECT_EQ(out, R"({"type":"txn","port":"p","status":"denied","reason":"x","context":"linux","elapsed_ms":0})");
  r.exit_code = -1;
  r.omitted = Omitted{1, 2, 3};
  r.cursor_start = 7;
  EXPECT_EQ(r.to_json(),
            R"({"port":"p","status":"denied","reason":"x","exit_code":-1,"context":"linux","cursor_start":7,)"
            R"("omitted":{"lines":1,"from":2,"to":3},"elapsed_ms":0})");
  check_round_trip(r);
  EXPECT_EQ(r.debug(),
            R"(TxnResult { port: "p", status: Denied, ticket: None, reason: Some("x"), output: None, exit_code: Some(-1), )"
            R"(prompt: None, context: Linux, cursor_start: Some(7), cursor_end: None, omitted: Some(Omitted { lines: 1, )"
            R"(from: 2, to: 3 }), elapsed_ms: 0 })");
  check_rows<TxnResult>({
      {R"({"port":"p","status":"done","context":"linux"})", "error: missing field `elapsed_ms`"},
      {R"({"port":"p","status":"done","status":"done","context":"linux","elapsed_ms":1})", "error: duplicate field `status`"},
      {R"({"port":"p","status":"done","context":"linux","elapsed_ms":12,"exit_code":-1,"omitted":null})",
       R"(TxnResult { port: "p", status: Done, ticket: None, reason: None, output: None, exit_code: Some(-1), prompt: None, )"
       R"(context: Linux, cursor_start: None, cursor_end: None, omitted: None, elapsed_ms: 12 })"},
      {R"({"exit_code":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"exit_code":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32"},
      {R"({"exit_code":1.5})", "error: invalid type: floating point `1.5`, expected i32"},
      {R"({"omitted":{"lines":1}})", "error: missing field `from`"},
      {R"([])", "error: invalid length 0, expected struct TxnResult with 12 elements"},
      {R"(["p"])", "error: invalid length 1, expected struct TxnResult with 12 elements"},
      {R"(["p","done"])", "error: invalid length 7, expected struct TxnResult with 12 elements"},
      {R"(["p","done",null,null,null,null,null,"linux",null,null,null])",
       "error: invalid length 11, expected struct TxnResult with 12 elements"},
      {R"(["p","done",null,null,null,null,null,"linux",null,null,null,5])",
       R"(TxnResult { port: "p", status: Done, ticket: None, reason: None, output: None, exit_code: None, prompt: None, )"
       R"(context: Linux, cursor_start: None, cursor_end: None, omitted: None, elapsed_ms: 5 })"},
  });
}

TEST(Ticket, AllFieldsRequired) {
  Ticket t{1, "p", "claude", "exec", "reboot", "linux", 10, 70, std::nullopt};
  EXPECT_EQ(t.to_json(),
            R"({"id":1,"port":"p","principal":"claude","kind":"exec","payload":"reboot","context":"linux","created":10,"expires":70})");
  check_round_trip(t);
  // What zarv adds to the payload is a field added later: absent above, and when set, at the end.
  Ticket marked = t;
  marked.added = "; echo";
  EXPECT_EQ(marked.to_json(), R"({"id":1,"port":"p","principal":"claude","kind":"exec","payload":"reboot",)"
                              R"("context":"linux","created":10,"expires":70,"added":"; echo"})");
  check_round_trip(marked);
  check_rows<Ticket>({
      {R"({"id":1,"port":"p","principal":"a","kind":"k","payload":"x","context":"linux","created":1})",
       "error: missing field `expires`"},
      {R"({"id":1,"port":"p","principal":"a","kind":"k","payload":"x","context":"no such context","created":1,"expires":2})",
       R"(Ticket { id: 1, port: "p", principal: "a", kind: "k", payload: "x", context: "no such context", created: 1, expires: 2 })"},
      {R"({"id":1,"Port":"p","principal":"a","kind":"k","payload":"x","context":"c","created":1,"expires":2})",
       "error: missing field `port`"},
      {R"([1,"p","a","k","x","c",1])", "error: invalid length 7, expected struct Ticket with 8 elements"},
  });
}

TEST(Unescape, Table) {
  struct Case {
    std::string in;
    std::string out;  // bytes, or "error: ..."
  };
  const Case cases[] = {
      {"a\\tb", "a\tb"},
      {"\\x41\\x4a", "AJ"},
      {"\\e[0m", "\x1b[0m"},
      {"\\\\", "\\"},
      {"", ""},
      {"é\\n\\r", "é\n\r"},
      {"\\x4", "error: \\x needs two hex digits"},
      {"\\x4é", "error: \\x needs two hex digits"},
      {"\\xé", "error: bad \\xé"},
      {"\\xg1", "error: bad \\xg1"},
      {"\\x+F", "error: bad \\x+F"},
      {"\\q", "error: unknown escape \\q"},
      {"\\é", "error: unknown escape \\é"},
      {"ab\\", "error: trailing backslash"},
      {"ab\\\\", "ab\\"},
      {"ok\\x41\\", "error: trailing backslash"},
  };
  for (const auto& c : cases) {
    auto r = unescape(c.in);
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.out) << c.in;
  }
}
