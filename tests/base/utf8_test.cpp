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
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok\x1b]0;x\x07\u0085!", "ok\uFFFD]0;x\uFFFD\uFFFD!"},
      {"BAD:\xff\xfe" "END", "BAD:\uFFFD\uFFFDEND"},
      // A command that reads "echo ok #;reboot;x" once a browser has reordered it.
      {"\u2067x\u2066;reboot;\u2069\u2066 echo ok #\u2069\u2069",
       "\\u{2067}x\\u{2066};reboot;\\u{2069}\\u{2066} echo ok #\\u{2069}\\u{2069}"},
      {"k\u202Eedualc", "k\\u{202e}edualc"},
      {"k\u200B\u200C\u200Dx", "k\\u{200b}\\u{200c}\\u{200d}x"},
      {"a\u2028b\u2029c\uFEFF\u061C\u00AD", "a\\u{2028}b\\u{2029}c\\u{feff}\\u{61c}\\u{ad}"},
      {"tag\U000E0041\U000E007F", "tag\\u{e0041}\\u{e007f}"},
      // Visible text stays as it is: accents, arrows, CJK, emoji, Arabic and Hebrew letters.
      {"caf\u00e9 \u2192 \u6f22 \U0001F600 \u0639\u05d0 \u2026", "caf\u00e9 \u2192 \u6f22 \U0001F600 \u0639\u05d0 \u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_controls(c.in), c.out) << c.in;
}

// On an approval only printable ASCII shows as itself: anything else could pass for shell
// syntax it is not (a space before "#", a quote) or reorder what is around it.
TEST(Utf8, ReplaceBeyondAscii) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" !az~{}\\", " !az~{}\\"},
      {"echo ok\u00a0# ; reboot", "echo ok\\u{a0}# ; reboot"},
      {"ok\u2000\u200a\u202f\u205f\u3000#", "ok\\u{2000}\\u{200a}\\u{202f}\\u{205f}\\u{3000}#"},
      {"ok\u2800# ; reboot", "ok\\u{2800}# ; reboot"},
      {"ok \uFE0F#", "ok \\u{fe0f}#"},
      {"echo \u02BAx\u02BA \u201Cy\u201D \u2018z\u2019", "echo \\u{2ba}x\\u{2ba} \\u{201c}y\\u{201d} \\u{2018}z\\u{2019}"},
      {"echo ok \u05d1 #\u05d0; reboot", "echo ok \\u{5d1} #\\u{5d0}; reboot"},
      {"caf\u00e9 \U0001F600 \u202E", "caf\\u{e9} \\u{1f600} \\u{202e}"},
      // Control characters and bytes that are not UTF-8 are named too, never sent to a terminal.
      {"a\tb\nc\x1b[2J\x7f\u0085", "a\\u{9}b\\u{a}c\\u{1b}[2J\\u{7f}\\u{85}"},
      {"BAD:\xff\xfe" "END", "BAD:\\u{fffd}\\u{fffd}END"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_controls(c.in, Marks::beyond_ascii), c.out) << c.in;
  EXPECT_TRUE(all_plain(" claude-code ~/x#1"));
  EXPECT_FALSE(all_plain("a\tb"));
  EXPECT_FALSE(all_plain("a\x7f"));
  EXPECT_FALSE(all_plain("caf\u00e9"));
}

TEST(Utf8, HiddenCharacters) {
  for (char32_t c : {0x061C, 0x200B, 0x200E, 0x200F, 0x202A, 0x202E, 0x2066, 0x2069, 0x2060, 0x2064, 0xFEFF,
                     0x2028, 0x2029, 0x00AD, 0x180E, 0x3164, 0xE0001, 0xE0020})
    EXPECT_TRUE(is_hidden(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : {0x20, 0x41, 0xAC, 0xAE, 0x061B, 0x061D, 0x200A, 0x2010, 0x2027, 0x202F, 0x205F, 0x2070, 0xFEFE,
                     0xFF00, 0xE0080, 0x1F600})
    EXPECT_FALSE(is_hidden(c)) << std::hex << static_cast<uint32_t>(c);
  char32_t last = 0;
  for (const auto& r : hidden_ranges()) {
    EXPECT_LE(r.first, r.last);
    EXPECT_TRUE(last == 0 || r.first > last + 1) << "sorted, disjoint, not adjacent";
    last = r.last;
  }
  EXPECT_TRUE(has_hidden("k\u202Eedualc"));
  EXPECT_TRUE(has_hidden("\xff\u2066"));
  EXPECT_FALSE(has_hidden("plain caf\u00e9 \xff\xfe"));
}
