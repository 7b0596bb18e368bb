/*
 * Holds the JSON reader and writer to exact texts: error messages with their positions, the kind
 * chosen for a number, tagged messages, and compact and indented output. Tables of input and
 * expected text cover the fixed rules. Generated values then go the whole way round: written
 * compactly, passed through Python, compared with both output forms and parsed back to an equal
 * value. The last test feeds damaged texts to the parser and accepts either result, as long as an
 * error is well formed. Both random generators have fixed seeds, so a failure repeats.
 */
#include "proto/json.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "oracle.h"

using namespace zarv_proto::json;

namespace {

// Accepted text gives "<ok>", so an input that should have failed shows up as a plain mismatch and
// error() is not called on a success.
std::string error_of(std::string_view text) {
  auto r = parse_value(text);
  if (r) return "<ok>";
  return r.error().text();
}

}  // namespace

TEST(JsonParse, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Input that stops too soon and input that is wrong get different messages: "nul" is an EOF,
  // "nulx" is not. Some checks wait until a whole token has been read. Invalid UTF-8 is reported
  // at the closing quote, so the string holding \xff fails at column 3, and a number out of range
  // is reported at its last digit, so 1e400 fails at column 5.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"[x]", "expected value at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\uzzzz\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e999999999999999999999]", "number out of range at line 1 column 24"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n1,\n x]", "expected value at line 3 column 2"},
      {"{\n  \"a\": 1\n}\n\n]", "trailing characters at line 5 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// The limit bounds how deep the parser nests. 127 open containers pass, and the 128th bracket is
// refused where it stands, at column 128.
TEST(JsonParse, NestingLimitIs127) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  // Objects count towards the limit just as arrays do, while the number in the innermost one adds
  // no level.
  for (int i = 0; i < 127; ++i) objs += "{\"a\":";
  objs += "1";
  objs += std::string(127, '}');
  EXPECT_TRUE(parse_value(objs).has_value());
  // Depth is counted while open, not in total: many siblings are fine.
  std::string wide = "[" + std::string(200 * 3, ' ') + "]";
  std::string siblings = "[";
  // 300 siblings open 600 brackets within the outer list, yet the depth stays at 3.
  for (int i = 0; i < 300; ++i) siblings += std::string(i ? "," : "") + "[[1]]";
  siblings += "]";
  EXPECT_TRUE(parse_value(siblings).has_value());
}

// Whole numbers from 0 to 2^64 - 1 are U64 and negative ones down to -2^63 are I64. One step
// beyond either end becomes a Double instead of an error. A fraction or an exponent makes a Double
// even when the value is whole, as in 1e2. Too small a number such as 1e-400 becomes 0.0, although
// too large a one is an error.
TEST(JsonParse, NumbersKeepTheirKinds) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::string described;
  };
  const Case cases[] = {
      {"0", Value::Kind::U64, "integer `0`"},
      {"18446744073709551615", Value::Kind::U64, "integer `18446744073709551615`"},
      {"18446744073709551616", Value::Kind::Double, "floating point `1.8446744073709552e19`"},
      {"-1", Value::Kind::I64, "integer `-1`"},
      {"-9223372036854775808", Value::Kind::I64, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Value::Kind::Double, "floating point `-9.223372036854776e18`"},
      {"-0", Value::Kind::Double, "floating point `-0.0`"},
      {"1.0", Value::Kind::Double, "floating point `1.0`"},
      {"1.5", Value::Kind::Double, "floating point `1.5`"},
      {"1e2", Value::Kind::Double, "floating point `100.0`"},
      {"1E+2", Value::Kind::Double, "floating point `100.0`"},
      {"-1.5e-3", Value::Kind::Double, "floating point `-0.0015`"},
      {"1e300", Value::Kind::Double, "floating point `1e300`"},
      {"1e-7", Value::Kind::Double, "floating point `1e-7`"},
      {"1e-400", Value::Kind::Double, "floating point `0.0`"},
      {"0.1", Value::Kind::Double, "floating point `0.1`"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(describe(*v), c.described) << c.text;
  }
  // -0.0 compares equal to 0.0, so the sign has to be tested by itself. Keeping it is what makes
  // "-0" a Double and not an integer.
  EXPECT_TRUE(std::signbit(*parse_value("-0")->as_double()));
}

TEST(JsonParse, KeepsOrderDuplicatesAndEscapes) {
  auto v = parse_value(R"( {"b":1, "a":[true,false,null], "b":"x\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t"} )");
  ASSERT_TRUE(v.has_value());
  const Object& o = *v->as_object();
  // Both "b" members are kept, in the order they came; the parser leaves duplicates to its caller.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  EXPECT_EQ(*o[2].second.as_string(), "x\u00e9\U0001F600/\"\\\b\f\n\r\t");
  EXPECT_EQ(o[1].second, Value(Array{true, false, nullptr}));
  // With duplicate keys get returns the first, here the number and not the later string. A parsed
  // 1 equals a Value built from an int.
  EXPECT_EQ(*v->get("b"), Value(1));
  // get answers with a null pointer both for an absent key and, as the next check shows, for a
  // value that is not an object.
  EXPECT_EQ(v->get("c"), nullptr);
  EXPECT_EQ(o[1].second.get("a"), nullptr);
  // NUL through an escape is text like any other.
  EXPECT_EQ(*parse_value(R"("a\u0000b")")->as_string(), std::string("a\0b", 3));
}

TEST(JsonParse, BaseErrorCarriesTheText) {
  auto r = parse("[1,]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "trailing comma at line 1 column 4");
  // parse puts the same message and position into the library's general error type, with the kind
  // InvalidData.
  EXPECT_EQ(r.error().kind(), zarv_base::ErrorKind::InvalidData);
}

TEST(JsonDescribe, NamesWhatCame) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(Array{})), "sequence");
  EXPECT_EQ(describe(Value(Object{})), "map");
  EXPECT_EQ(describe(Value("a\"b\\c\n\t\r")), "string \"a\\\"b\\\\c\\n\\t\\r\"");
  EXPECT_EQ(describe(Value(std::string("\0\x01", 2))), "string \"\\0\\u{1}\"");
  // A combining accent is escaped too, since printed raw it would merge with the letter before it.
  EXPECT_EQ(describe(Value("e\u0301")), "string \"e\\u{301}\"");
  // Errors built by these helpers carry no position; the tagged cases below show the same wording
  // with line and column added.
  EXPECT_EQ(invalid_type(Value(1.5), "u32").text(), "invalid type: floating point `1.5`, expected u32");
  std::string_view names[] = {"once", "always", "deny"};
  EXPECT_EQ(unknown_variant("x", names).text(), "unknown variant `x`, expected one of `once`, `always`, `deny`");
}

TEST(JsonTagged, ReadsTheTagAnywhere) {
  std::string_view names[] = {"hello", "ports", "release_floor"};
  struct Case {
    std::string text;
    std::string result;  // variant index and compact rest, or the error text
  };
  // A bad tag is reported as soon as it is read: {"type":5 fails at column 9, before the garbage
  // behind it is looked at. A tag that is absent can be known only at the closing bracket, so
  // {"port":"a"} fails at column 12. A second tag fails at its key, without its value being read.
  const Case cases[] = {
      {R"({"port":"a","type":"release_floor"})", "2 {\"port\":\"a\"}"},
      {R"({"\u0074ype":"ports","x":1,"x":2})", "1 {\"x\":1,\"x\":2}"},
      {R"(["hello",1,"x"])", "0 [1,\"x\"]"},
      {R"(["ports"])", "1 []"},
      {R"({"port":"a"})", "missing field `type` at line 1 column 12"},
      {R"({"Type":"ports"})", "missing field `type` at line 1 column 16"},
      {R"({"type":"ports","type":"ports"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":5,garbage)", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"nope"})", "unknown variant `nope`, expected one of `hello`, `ports`, `release_floor` at line 1 column 14"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"("ports")", "invalid type: string \"ports\", expected internally tagged enum Request at line 1 column 7"},
      {R"(null)", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {R"({"type":"ports","x":[1,})", "expected value at line 1 column 24"},
      {R"({"type":"ports","x":[1,]})", "trailing comma at line 1 column 24"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_tagged(c.text, "type", names, "Request");
    std::string got = r ? std::to_string(r->variant) + " " + to_compact(r->rest) : r.error().text();
    EXPECT_EQ(got, c.result) << c.text;
  }
  // parse_tagged succeeds although text follows the object, and reports where it stopped. Refusing
  // the rest is a separate step, check_trailing from that offset: the object has 16 bytes, so the
  // x is at column 18. Trailing white space passes.
  auto ok = parse_tagged(R"({"type":"ports"} x)", "type", names, "Request");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(check_trailing(R"({"type":"ports"} x)", ok->end).error().text(), "trailing characters at line 1 column 18");
  EXPECT_TRUE(check_trailing("{} \n", 2).has_value());
}

TEST(JsonWrite, CompactAndIndented) {
  // Members are written in the order given. Empty containers stay on one line in the indented form
  // too.
  Value v(Object{{"a", 1}, {"b", Array{}}, {"c", Object{}}, {"d", Array{true, nullptr, -5, Object{{"e", "x"}}}}});
  EXPECT_EQ(to_compact(v), R"({"a":1,"b":[],"c":{},"d":[true,null,-5,{"e":"x"}]})");
  EXPECT_EQ(to_indented(v),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    true,\n    null,\n    -5,\n    {\n      \"e\": "
            "\"x\"\n    }\n  ]\n}");
  EXPECT_EQ(to_indented(Value(Array{})), "[]");
  EXPECT_EQ(to_compact(Value("q\"b\\s/\b\f\n\r\t\x1b\x7f\u00e9")), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u001b\x7f\u00e9\"");
  EXPECT_EQ(to_compact(Value(1.5)), "1.5");
  // Invalid UTF-8 never reaches the output.
  std::string lossy = to_compact(Value(std::string("a\xff\xc3" "b")));
  // 0xff and the lead byte 0xc3 without its second byte are replaced one by one, which gives two
  // U+FFFD, and the b after them survives.
  EXPECT_EQ(lossy, "\"a\uFFFD\uFFFDb\"");
  EXPECT_TRUE(parse_value(lossy).has_value());
  // JSON has no form for NaN, so null stands in for it.
  EXPECT_EQ(to_compact(Value(std::nan(""))), "null");
}

// Records written member by member: each value kind in its JSON form, an absent optional as
// null or, with member_if, not at all.
TEST(JsonWrite, RecordMembers) {
  std::string out;
  // The writer appends to out and must not outlive it.
  Writer w(out);
  w.begin_object();
  w.member("s", std::string("x"));
  w.member("v", std::string_view("y"));
  // A plain literal has to be taken as text: as a pointer it could also convert to bool and would
  // then be written as true.
  w.member("c", "z");
  w.member("b", true);
  // uint8_t is a character type in C++, but it must come out as the number 200.
  w.member("u", uint8_t{200});
  w.member("i", int32_t{-3});
  // The largest uint64_t is beyond what a double can hold exactly, so all 20 digits show that it
  // is written as an integer.
  w.member("big", UINT64_MAX);
  w.member("none", std::optional<uint64_t>{});
  w.member("some", std::optional<std::string>{"t"});
  w.member("list", std::vector<int32_t>{1, -2});
  w.member("lists", std::optional<std::vector<std::string>>{{"a", "b"}});
  w.member_if("gone", std::optional<std::string>{});
  // Being present decides, not the value: an optional holding false is written, and the absent
  // member before it leaves no stray comma.
  w.member_if("kept", std::optional<bool>{false});
  w.end_object();
  EXPECT_EQ(out, R"({"s":"x","v":"y","c":"z","b":true,"u":200,"i":-3,"big":18446744073709551615,"none":null,)"
                 R"("some":"t","list":[1,-2],"lists":["a","b"],"kept":false})");
}

namespace {

// Builds a random tree. Kinds 0 to 4 are scalars, 5 is an array and 6 an object; below depth 3 the
// choice narrows to scalars, which ends the recursion at depth 4. No doubles are made, so the
// comparison with Python does not cover how they are written.
Value random_value(std::mt19937& rng, int depth) {
  // Pieces are whole characters, so any sequence of them is valid UTF-8 and survives the round
  // trip.
  static const char* pieces[] = {"a", "é", "\"", "\\", "\n", "\x01", "\x1f", "/", "\x7f", "😀", " ", "\t", "z9"};
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  int kind = static_cast<int>(rng() % (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    // The cast comes first so that the product of two 32-bit numbers is computed in 64 bits, where
    // it cannot overflow.
    case 2: return Value(static_cast<uint64_t>(rng()) * rng());
    // The values run from -1 to -1000000; zero is left out because it would read back as an
    // unsigned integer.
    case 3: return Value(-static_cast<int64_t>(rng() % 1000000) - 1);
    case 4: return Value(text());
    case 5: {
      Array a;
      int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Object o;
      int n = static_cast<int>(rng() % 4);
      // The index as last character keeps the keys of one object distinct, which matters because a
      // Python dict holds a key once.
      for (int i = 0; i < n; ++i) o.emplace_back(text() + std::to_string(i), random_value(rng, depth + 1));
      return Value(std::move(o));
    }
  }
}

}  // namespace

TEST(JsonWrite, MatchesPythonJsonDumps) {
  std::mt19937 rng(42);
  std::vector<Value> values;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    values.push_back(random_value(rng, 0));
    texts.push_back(to_compact(values.back()));
  }
  // All texts go over in one call, and the results are matched by index, so the counts must agree
  // before the loop. Each result holds the compact form first and the indented one second.
  auto dumps = proto_test::python_dumps(texts);
  ASSERT_EQ(dumps.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(dumps[i].first, texts[i]);
    EXPECT_EQ(dumps[i].second, to_indented(values[i]));
    // And we read back what Python wrote.
    auto back = parse_value(dumps[i].second);
    ASSERT_TRUE(back.has_value());
    // Equality covers the order of members as well as the values.
    EXPECT_EQ(*back, values[i]);
  }
}

TEST(JsonParse, MutatedInputNeverCrashes) {
  std::mt19937 rng(7);
  const std::string seeds[] = {R"({"a":[1,2.5,-3,"x\u00e9"],"b":{"c":null,"d":true}})", R"([[[[{"k":"\ud83d\ude00"}]]]])",
                               R"("\\\"\n")"};
  // The list adds bytes that are invalid alone, 0xff and 0xc3, to the characters JSON gives
  // meaning to. Its closing zero byte is left out of the draw by sizeof - 1.
  const char alphabet[] = "{}[]\",:\\u0123456789abcdef-+.eEtrunlsx \n\t\xff\xc3";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The empty test keeps the modulo below from dividing by zero, should the edits or the seeds
    // be changed: today the shortest seed has 8 bytes and at most 4 are erased.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    auto r = parse_value(s);
    // An edited text may still be valid JSON, so success is fine. The column is not checked,
    // because 0 is a legal one.
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
      EXPECT_GE(r.error().line, 1u);
    }
  }
}
