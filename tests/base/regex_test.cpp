/*
 * Checks that compile_regex gives Perl classes their Unicode meaning and reports a pattern it
 * cannot compile as an error.
 */
#include "base/regex.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

using namespace zarv_base;

// Classes are also tried negated and inside brackets. The last pattern is an escaped backslash
// followed by d, which must match those two characters and not become a digit class.
TEST(Regex, PerlClassesAreUnicode) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {R"(^\d+$)", "123", true},
      {R"(^\d+$)", "\u0663\u0664", true},  // Arabic-Indic digits
      {R"(^\s$)", "\u00A0", true},
      {R"(^\s$)", "\u3000", true},
      {R"(^\S+$)", "a\u00A0", false},
      {R"(^\w+$)", "\u00e9t\u00e9_1", true},
      {R"(^\W$)", "-", true},
      {R"(^[\d\s]+$)", "1 \u2003 2", true},
      {R"(^[^\d]+$)", "abc", true},
      {R"(^[^\d]+$)", "a1", false},
      {R"(^\x{41}\p{Lu}$)", "AB", true},
      {R"(^[[:alpha:]]+$)", "ab", true},
      {R"(\\d)", "\\d", true},
  };
  for (auto& c : cases) {
    auto re = compile_regex(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error().display();
    EXPECT_EQ(regex_search(**re, c.text), c.match) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, BadPatternsAndMemoryBudget) {
  auto bad = compile_regex("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  // The nested repeat asks for 1000 x 1000 = 1,000,000 word characters against a budget of 65536
  // bytes. Only the failure is checked, not its kind.
  EXPECT_FALSE(compile_regex(R"((\w{1000}){1000})", {.max_mem = 1 << 16}));
}
