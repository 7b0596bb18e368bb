/*
 * Checks the readers for hand-edited JSON: strip_jsonc removes comments and closing commas,
 * copy_string copies one quoted string, and parse_json builds a value that pretty prints back with
 * two-space indents. Most checks compare whole output texts, so a lost space or a reordered member
 * fails them. The last test goes through read_json on real files, which a fixture writes into a
 * temporary folder; there a text that is blank once its comments are gone counts as an empty
 * object.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>

#include "zarv/ai_tools/jsonc.h"
#include "support/temp_dir.h"

namespace ai = zarv::ai_tools;
namespace fs = std::filesystem;

namespace {

TEST(Jsonc, StripsCommentsAndClosingCommas) {
  struct Case {
    std::string name, in, out;
    bool comments;
  };
  // The flag speaks of comments alone: [1, 2, ] loses its comma and still expects false. A comma
  // goes only when a closing bracket follows, with white space or comments allowed between them,
  // so "[1," keeps its comma. In the backslash case the second backslash is the escaped one, so
  // the next quote ends the string and the // after it starts a comment.
  const std::vector<Case> cases = {
      {"plain", R"({"a": 1})", R"({"a": 1})", false},
      {"line comment", "{\"a\": 1 // one\n}", "{\"a\": 1 \n}", true},
      {"block comment", "{/* x */\"a\": 1}", "{\"a\": 1}", true},
      {"slashes in a string", R"({"u": "http://x/*y*/"})", R"({"u": "http://x/*y*/"})", false},
      {"escaped quote", R"({"q": "a\"//b", "r": 2})", R"({"q": "a\"//b", "r": 2})", false},
      {"string ending in a backslash", R"({"p": "c:\\", "r": 2 // x)", R"({"p": "c:\\", "r": 2 )", true},
      {"lone slash", R"({"a": 4/2})", R"({"a": 4/2})", false},
      {"array comma before space and bracket", "[1, 2, ]", "[1, 2 ]", false},
      {"object comma then comment", "{\"a\": 1, // c\n}", "{\"a\": 1 \n}", true},
      {"comma before unicode white space", "[1,\u00a0\u2028]", "[1\u00a0\u2028]", false},
      {"comma inside a string stays", R"(["a,]", 1])", R"(["a,]", 1])", false},
      {"comma then only white space stays", "[1, 2,  ", "[1, 2,  ", false},
      {"comma at the very end stays", "[1,", "[1,", false},
      {"comma before more values", "[1, 2]", "[1, 2]", false},
      {"unterminated block comment", "{\"a\": 1 /* never", "{\"a\": 1 ", true},
      {"unterminated line comment", "[1] //", "[1] ", true},
      {"unterminated string", "{\"a\": \"open", "{\"a\": \"open", false},
      {"string ending in a lone backslash", "[\"a\\", "[\"a\\", false},
      {"slash at the end", "[1]/", "[1]/", false},
      {"block comment closed by its own star", "[1/*/]*/]", "[1]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ai::Stripped s = ai::strip_jsonc(c.in);
    EXPECT_EQ(s.text, c.out);
    EXPECT_EQ(s.had_comments, c.comments);
  }
}

TEST(Jsonc, CopyStringStopsAfterTheClosingQuote) {
  std::string out;
  std::string_view text = R"(x"a\"b"c)";
  // The string opens at index 1 and closes at index 6. The escaped quote at index 4 is passed
  // over, so the result is 7, the index of the c.
  EXPECT_EQ(ai::copy_string(text, 1, out), 7u);
  EXPECT_EQ(out, R"("a\"b")");
  out.clear();
  // Without a closing quote the copy runs to the end of the text and returns its length.
  EXPECT_EQ(ai::copy_string(R"("ab)", 0, out), 3u);
  EXPECT_EQ(out, R"("ab)");
}

TEST(Json, NumbersKeepTheirTextAndMembersTheirOrder) {
  const std::string text =
      R"({"z": 14.5, "a": 1.0, "big": 123456789012345678901234567890, "e": 1E5, "neg": -0, "n": null,)"
      R"( "s": "\u00e9\n/", "l": [true, false, {}, []], "o": {}})";
  // The long integer does not fit in 64 bits, and 1.0 or 1E5 could change if printed from a
  // double, so numbers have to be carried as text. Strings are decoded: the escaped e-acute comes
  // back as the character itself.
  auto v = ai::parse_json(text);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(ai::pretty(*v), R"({
  "z": 14.5,
  "a": 1.0,
  "big": 123456789012345678901234567890,
  "e": 1E5,
  "neg": -0,
  "n": null,
  "s": "é\n/",
  "l": [
    true,
    false,
    {},
    []
  ],
  "o": {}
})");
}

TEST(Json, AKeyWrittenTwiceKeepsItsFirstPlaceAndLastValue) {
  auto v = ai::parse_json(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(ai::pretty(*v), "{\n  \"a\": 3,\n  \"b\": 2\n}");
}

TEST(Json, ErrorsSayWhere) {
  for (std::string_view bad : {"{\"a\": }", "[1 2]", "{\"a\": 1} x", "{\"a\": 01}", "[1,]", "\"\\x\""}) {
    auto v = ai::parse_json(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_NE(v.error().display().find(" at line 1 column "), std::string::npos) << v.error().display();
  }
  // Columns count from 1: the brace that stands where a value should is the seventh character.
  EXPECT_EQ(ai::parse_json("{\"a\": }").error().display(), "expected value at line 1 column 7");
}

TEST(Json, DeepNestingIsRefusedNotACrash) {
  // Unlimited recursion, one call per bracket, could exhaust the stack here; 100 levels must still
  // parse.
  std::string deep(100000, '[');
  EXPECT_FALSE(ai::parse_json(deep));
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ai::parse_json(ok));
}

class JsonFile : public testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("zaj");
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // a test reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Optional, so that SetUp can build the folder and TearDown destroy it for each test.
  std::optional<zarv_test::TempDir> tmp_;
  fs::path dir_;
};

TEST_F(JsonFile, ReadJsonOfCommentsBlankFilesAndOtherValues) {
  auto one = ai::read_json(write("a.json", "{\n  \"a\": 1, // the only one\n}\n"));
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(ai::pretty(*one), "{\n  \"a\": 1\n}");
  // The no-break space counts as blank here, although JSON's own white space does not include it.
  auto blank = ai::read_json(write("b.json", " \n\t\u00a0\n"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(ai::pretty(*blank), "{}");
  auto only_comment = ai::read_json(write("c.json", "// nothing yet\n"));
  ASSERT_TRUE(only_comment);
  EXPECT_EQ(ai::pretty(*only_comment), "{}");
  auto array = ai::read_json(write("d.json", "[1]"));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->as_array());
  auto missing = ai::read_json(dir_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), zarv_base::ErrorKind::NotFound);
  // The byte 0xff cannot occur in UTF-8, so the read fails on encoding before any JSON error is
  // reported.
  auto bytes = ai::read_json(write("e.json", "{\"a\": \"\xff\"}"));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "stream did not contain valid UTF-8");
}

}  // namespace
