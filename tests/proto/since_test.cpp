/*
 * Checks Since, a position given as a cursor, a number of last lines, an age in milliseconds, the
 * head or the start. It is read in two ways: from_json takes the tagged JSON that to_json writes,
 * as an object or a two-element list, and parse takes the short text a person types, such as 10m
 * or c:1234. Both end in the same value, which the tests compare through its debug text or the
 * error message.
 */
#include "proto/since.h"

#include <gtest/gtest.h>

#include "read_helpers.h"

using namespace zarv_proto;
using proto_test::check_rows;

TEST(Since, WritesKindFirst) {
  // Head and Start carry no number, so their objects have no "value" key.
  EXPECT_EQ(Since(Since::Cursor{1234}).to_json(), R"({"kind":"cursor","value":1234})");
  EXPECT_EQ(Since(Since::TailLines{50}).to_json(), R"({"kind":"tail_lines","value":50})");
  EXPECT_EQ(Since(Since::Head{}).to_json(), R"({"kind":"head"})");
  EXPECT_EQ(Since(Since::Start{}).to_json(), R"({"kind":"start"})");
  EXPECT_EQ(Since(Since::AgoMs{600000}).to_json(), R"({"kind":"ago_ms","value":600000})");
  for (const Since& s : {Since(Since::Cursor{1}), Since(Since::TailLines{2}), Since(Since::Head{}), Since(Since::Start{}),
                         Since(Since::AgoMs{3})}) {
    auto back = Since::from_json(*json::parse_value(s.to_json()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
}

TEST(Since, ReadsObjectAndListForms) {
  // The value may come before the kind, so it has to be held until the kind tells which type to
  // check it against: -1 is then refused as a u64 for cursor. Head and start accept an absent or
  // null value in an object, but a list needs both elements, so ["head"] fails and ["head",null]
  // passes. A kind given as a number works only in the list form, where 0 is cursor and 5 is out
  // of range.
  check_rows<Since>({
      {R"({"value":7,"kind":"cursor","x":[1]})", "Cursor(7)"},
      {R"({"kind":"head","value":null})", "Head"},
      {R"({"kind":"start"})", "Start"},
      {R"({"kind":"head","value":5})", "error: invalid type: integer `5`, expected unit variant Since::Head"},
      {R"({"kind":"start","value":"x"})", "error: invalid type: string \"x\", expected unit variant Since::Start"},
      {R"({"kind":"cursor"})", "error: missing field `value`"},
      {R"({"value":1})", "error: missing field `kind`"},
      {R"({})", "error: missing field `kind`"},
      {R"({"x":1})", "error: missing field `kind`"},
      {R"({"kind":"cursor","kind":"cursor","value":1})", "error: duplicate field `kind`"},
      {R"({"kind":"cursor","value":1,"value":2})", "error: duplicate field `value`"},
      {R"({"kind":"cursor","value":1,"kind":"head"})", "error: duplicate field `kind`"},
      {R"({"value":1,"value":2,"kind":"cursor"})", "error: duplicate field `value`"},
      {R"({"value":-1,"kind":"cursor"})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"kind":"tail_lines","value":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"ago_ms","value":"10m"})", "error: invalid type: string \"10m\", expected u64"},
      {R"({"kind":{"tail_lines":null},"value":3})", "TailLines(3)"},
      {R"({"kind":"Cursor","value":3})",
       "error: unknown variant `Cursor`, expected one of `cursor`, `tail_lines`, `head`, `start`, `ago_ms`"},
      {R"({"kind":0,"value":3})", "error: invalid type: integer `0`, expected string or map"},
      {R"(["cursor",7])", "Cursor(7)"},
      {R"([0,7])", "Cursor(7)"},
      {R"(["head",null])", "Head"},
      {R"(["head"])", "error: invalid length 1, expected adjacently tagged enum Since"},
      {R"([])", "error: invalid length 0, expected adjacently tagged enum Since"},
      {R"([5,1])", "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"([true,1])", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"(["cursor",1,2])", "error: invalid length 3, expected 2 elements in sequence"},
      {R"("10m")", "error: invalid type: string \"10m\", expected adjacently tagged enum Since"},
      {R"(null)", "error: invalid type: null, expected adjacently tagged enum Since"},
  });
}

TEST(Since, ParsesTheTypedForm) {
  auto p = [](std::string_view t) -> std::string {
    auto r = Since::parse(t);
    return r ? r->debug() : r.error();
  };
  // Ages become milliseconds: 10m is 10 * 60 * 1000 = 600000. One leading minus is dropped, so
  // -10m means the same as 10m, and outer white space is trimmed, including the no-break space.
  EXPECT_EQ(p("10m"), "AgoMs(600000)");
  EXPECT_EQ(p("30s"), "AgoMs(30000)");
  EXPECT_EQ(p("2h"), "AgoMs(7200000)");
  EXPECT_EQ(p("1d"), "AgoMs(86400000)");
  EXPECT_EQ(p("250ms"), "AgoMs(250)");
  EXPECT_EQ(p("0s"), "AgoMs(0)");
  EXPECT_EQ(p("-10m"), "AgoMs(600000)");
  EXPECT_EQ(p("  10m\u00a0"), "AgoMs(600000)");
  EXPECT_EQ(p("50l"), "TailLines(50)");
  EXPECT_EQ(p("4294967295l"), "TailLines(4294967295)");
  // This is the largest day count that fits: 213503982334 * 86400000 = 18446744073657600000. One
  // day more passes the u64 limit of 18446744073709551615 and is refused in the list below.
  EXPECT_EQ(p("213503982334d"), "AgoMs(18446744073657600000)");
  EXPECT_EQ(p("18446744073709551615ms"), "AgoMs(18446744073709551615)");
  EXPECT_EQ(p("c:1234"), "Cursor(1234)");
  EXPECT_EQ(p("c:+7"), "Cursor(7)");
  EXPECT_EQ(p("now"), "Head");
  EXPECT_EQ(p("head"), "Head");
  EXPECT_EQ(p("start"), "Start");
  // Words and unit letters are case-sensitive, a space may not split number and unit, and a plus
  // sign is accepted only after "c:". Line counts stop at the u32 limit.
  for (std::string_view bad : {"--10m", "+10m", "10", "10 m", "10M", "1.5h", "m", "", "4294967296l", "213503982335d",
                               "18446744073709551616ms", "c:", "c:-1", "c:+", "C:5", "Now", "HEAD", "c:1x", "-"}) {
    EXPECT_EQ(p(bad), "bad position `" + std::string(bad) + "` (try 10m, 30s, start, now, c:1234, 50l)") << bad;
  }
  // The message quotes the input as typed, with its outer spaces, not the trimmed text.
  EXPECT_EQ(p(" 1.5h "), "bad position ` 1.5h ` (try 10m, 30s, start, now, c:1234, 50l)");
}
