#include "base/utf8.h"

#include <gtest/gtest.h>

using namespace zarv_base;

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD"},              // truncated 3-byte sequence: one replacement
      {"\xe2\x82x", "\uFFFDx"},
      {"\xf0\x9f\x98\x80", "\U0001F600"},  // valid 4-byte
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte is its own subpart
      {"\xc0\xaf", "\uFFFD\uFFFD"},        // overlong lead
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_EQ(valid_utf8_prefix("ab\xff"), 2u);
}

TEST(Utf8, CutsNeverSplitACharacter) {
  std::string s = "a\u0101\U0001F600b";  // 1 + 2 + 4 + 1 bytes
  EXPECT_EQ(cut_at_bytes(s, 0), "");
  EXPECT_EQ(cut_at_bytes(s, 2), "a");
  EXPECT_EQ(cut_at_bytes(s, 3), "a\u0101");
  EXPECT_EQ(cut_at_bytes(s, 6), "a\u0101");
  EXPECT_EQ(cut_at_bytes(s, 7), "a\u0101\U0001F600");
  EXPECT_EQ(cut_at_bytes(s, 100), s);
  EXPECT_EQ(count_chars(s), 4u);
  EXPECT_EQ(cut_at_chars(s, 3), "a\u0101\U0001F600");
  EXPECT_EQ(to_scalars(s), U"a\u0101\U0001F600b");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  EXPECT_EQ(trim(" \t\u00A0\u3000x y\u2029\n"), "x y");
  EXPECT_EQ(trim_start("\u0085 a "), "a ");
  EXPECT_EQ(trim_end(" a\u200A"), " a");
  EXPECT_EQ(trim("\u200B"), "\u200B");  // zero width space is not White_Space
  EXPECT_EQ(trim(""), "");
  EXPECT_TRUE(is_white_space(0x1680));
  EXPECT_FALSE(is_white_space(0x180E));
}

TEST(Utf8, DebugQuoteEscapesLikeTheDiagnosticForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"gw", "\"gw\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\0x", 2), "\"\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\u0301e", "\"\\u{301}e\""},           // combining mark extends a grapheme
      {"e\u0301", "\"e\\u{301}\""},
      {"\u00A0", "\"\\u{a0}\""},              // no-break space is a space separator
      {" ", "\" \""},
      {"caf\u00e9 \u2026", "\"caf\u00e9 \u2026\""},
      {"\u200B", "\"\\u{200b}\""},            // format character
      {"'", "\"'\""},
  };
  for (auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(Utf8, ReplaceControls) {
  EXPECT_EQ(replace_controls("ok\x1b]0;x\x07\u0085!"), "ok\uFFFD]0;x\uFFFD\uFFFD!");
}
