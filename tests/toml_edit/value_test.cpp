// Values: reading kinds and texts, standard forms of new values, typed equality.
#include <gtest/gtest.h>

#include "toml_edit/value.h"

namespace te = zarv_daemon::toml_edit;
using Kind = te::Value::Kind;

namespace {

te::Value parse(std::string_view text) {
  auto v = te::Value::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : te::Value{};
}

// Rendering has to give back the text as it was written, not a standard form: `0x0403` stays
// hexadecimal and `-1_000` keeps its underscore.
TEST(TomlValue, ReadsEveryKindAndKeepsItsText) {
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {R"("a\tb")", Kind::String},
      {"'C:\\path'", Kind::String},
      {"\"\"\"\nline\n\"\"\"", Kind::String},
      {"'''\nraw\\n'''", Kind::String},
      {"0x0403", Kind::Integer},
      {"0o755", Kind::Integer},
      {"0b1010", Kind::Integer},
      {"-1_000", Kind::Integer},
      {"+17", Kind::Integer},
      {"3.14", Kind::Float},
      {"1e6", Kind::Float},
      {"-inf", Kind::Float},
      {"nan", Kind::Float},
      {"true", Kind::Boolean},
      {"1979-05-27T07:32:00Z", Kind::DateTime},
      {"1979-05-27 07:32:00-08:00", Kind::DateTime},
      {"1979-05-27", Kind::DateTime},
      {"07:32:00.999", Kind::DateTime},
      {"[ 1, [2, 3], { a = 1 } ]", Kind::Array},
      {"[\n  1, # one\n  2,\n]", Kind::Array},
      {"{ a = 1, b.c = \"x\" }", Kind::InlineTable},
      {"{}", Kind::InlineTable},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    EXPECT_EQ(v.render(), c.text);
  }
}

// The multi-line cases follow TOML's own rules. A newline right after the opening quotes is
// dropped, and a backslash at a line's end swallows the newline and the indentation after it, so
// `ab\` and `   cd` join to `abcd`. Where five quotes end a string, the last three close it and
// the first two belong to the text.
TEST(TomlValue, DecodesStringsAndIntegers) {
  struct Case {
    std::string text;
    std::string decoded;
  } strings[] = {
      {R"("a\"b\\c\u00e9\U0001F600")", "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80"},
      {"'^ls\\b'", "^ls\\b"},
      {"\"\"\"\nab\\\n   cd\"\"\"", "abcd"},
      {"\"\"\"two \"\"quotes\"\"\"\"\"", "two \"\"quotes\"\""},
      {"'''\nfirst\nsecond'''", "first\nsecond"},
      {"''''one quote''''", "'one quote'"},
  };
  for (const auto& c : strings) EXPECT_EQ(parse(c.text).text, c.decoded) << c.text;
  EXPECT_EQ(parse("0x0403").integer, 0x403);
  EXPECT_EQ(parse("0o17").integer, 15);
  EXPECT_EQ(parse("0b11").integer, 3);
  // The smallest 64-bit integer has no positive counterpart, so this fails if the digits are read
  // as a positive number first and negated afterwards.
  EXPECT_EQ(parse("-9_223_372_036_854_775_808").integer, INT64_MIN);
}

// A value has to take up the whole text, which is why `1 2` is refused although it starts with a
// valid integer. A trailing comma is refused in an inline table but accepted in an array, as the
// first test shows.
TEST(TomlValue, RefusesBadText) {
  for (std::string_view text : {"", "[1, 2", "\"open", "1 2", "bare", "{ a = 1, }", "0x"}) {
    EXPECT_FALSE(te::Value::parse(text).has_value()) << text;
  }
}

// Double quotes are the default. Text with a backslash or a double quote goes into single quotes,
// where nothing needs escaping, unless it also holds a single quote; that case and control
// characters use double quotes with escapes. Keys stay bare only where TOML allows it, so a dotted
// or empty key is quoted.
TEST(TomlValue, StandardForms) {
  EXPECT_EQ(te::quote_string("lab"), "\"lab\"");
  EXPECT_EQ(te::quote_string("^ls\\b"), "'^ls\\b'");
  EXPECT_EQ(te::quote_string("say \"hi\""), "'say \"hi\"'");
  EXPECT_EQ(te::quote_string("it's \"x\""), R"("it's \"x\"")");
  EXPECT_EQ(te::quote_string("a\nb"), R"("a\nb")");
  EXPECT_EQ(te::quote_string("del\x7f"), R"("del\u007F")");
  EXPECT_EQ(te::key_text("lab-1_x"), "lab-1_x");
  EXPECT_EQ(te::key_text("a.b"), "\"a.b\"");
  EXPECT_EQ(te::key_text(""), "\"\"");
  EXPECT_EQ(te::path_text({"ports", "a.b", "policy"}), "ports.\"a.b\".policy");

  EXPECT_EQ(te::Value::string_array({"mcp", "--as", "codex"}).render(), R"(["mcp", "--as", "codex"])");
  EXPECT_EQ(te::Value::array({}).render(), "[]");
  EXPECT_EQ(te::Value::inline_table({}).render(), "{}");
  EXPECT_EQ(te::Value::inline_table({{"a", te::Value::integer_value(2217)}, {"b.c", te::Value::boolean_value(true)}})
                .render(),
            R"({ a = 2217, "b.c" = true })");
  // Every standard form reads back as the same text.
  for (std::string s : std::vector<std::string>{"plain", "back\\slash", "quote\"", "both'\"\\", "tab\tand\nline", std::string("nul\0x", 5)}) {
    // The text with a NUL is built with its length of 5, since a plain C string would end at the
    // NUL and leave just `nul`.
    auto v = parse(te::Value::string(s).render());
    EXPECT_EQ(v.text, s);
  }
}

// Integers compare by value, so `0x0403` equals 1027, and inline tables ignore the order of their
// keys, while arrays compare order and length. Floats and date-times come out as different even
// when their texts are equal, so a caller has to treat them as changed.
TEST(TomlValue, SameComparesByType) {
  struct Case {
    std::string old_text, new_text;
    bool same;
  } cases[] = {
      {"\"lab\"", "'lab'", true},
      {"\"lab\"", "\"lab2\"", false},
      {"0x0403", "1027", true},
      {"1027", "0x0404", false},
      {"1", "\"1\"", false},
      {"true", "true", true},
      {"true", "false", false},
      {"[\n  \"a\", # c\n  \"b\",\n]", "['a', \"b\"]", true},
      {"[\"a\", \"b\"]", "[\"b\", \"a\"]", false},
      {"[\"a\"]", "[\"a\", \"a\"]", false},
      {"{ vid = 0x0403, pid = 0x6001 }", "{pid=24577,vid=1027}", true},
      {"{ vid = 0x0403 }", "{ vid = 0x0403, pid = 1 }", false},
      {"{ vid = 0x0403 }", "{ pid = 0x0403 }", false},
      {"1.5", "1.5", false},
      {"1979-05-27", "1979-05-27", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(te::same(parse(c.old_text), parse(c.new_text)), c.same) << c.old_text << " vs " << c.new_text;
  }
}

// Line breaks between the elements become CRLF, but the one inside the `'''` string is part of the
// value and stays as it is; converting it would change the data.
TEST(TomlValue, NewlinesFollowTheFile) {
  auto v = parse("[\n  { a = 1 },\n  '''x\ny''',\n]");
  v.set_newlines("\r\n");
  EXPECT_EQ(v.render(), "[\r\n  { a = 1 },\r\n  '''x\ny''',\r\n]");
}

}  // namespace
