#include "policy/segment.h"

#include <gtest/gtest.h>

using namespace zarv_policy;

TEST(Segments, SplitsAtSeparatorsOutsideQuotes) {
  struct Case {
    const char* line;
    std::vector<std::string> list;
    bool unsupported;
  } cases[] = {
      {"ls -l; echo 'a;b' | wc -l", {"ls -l", "echo 'a;b'", "wc -l"}, false},
      {"echo \"a;b\" x", {"echo \"a;b\" x"}, false},
      {"make && make install || echo failed", {"make", "make install", "echo failed"}, false},
      {"a & b", {"a", "b"}, false},
      {"a &| b", {"a", "b"}, false},          // & next to | is two separators, nothing between
      {"a|||b", {"a", "b"}, false},           // || then |
      {"one\ntwo\rthree", {"one", "two", "three"}, false},
      {"echo 'a\nb'", {"echo 'a\nb'"}, false},
      {"echo \"x|y&z\"", {"echo \"x|y&z\""}, false},
      {"cat x > y", {"cat x > y"}, true},
      {"cat x 2>&1", {"cat x 2>", "1"}, true},
      {"cat < in", {"cat < in"}, true},
      {"echo \"a > b\"", {"echo \"a > b\""}, false},  // quoted redirection is text
      {"echo $(id)", {"echo $(id)"}, true},
      {"echo \"$(id)\"", {"echo \"$(id)\""}, true},
      {"echo '$(id)'", {"echo '$(id)'"}, false},
      {"echo $HOME", {"echo $HOME"}, false},
      {"echo `id`", {"echo `id`"}, true},
      {"echo \"`id`\"", {"echo \"`id`\""}, true},
      {"echo '`id`'", {"echo '`id`'"}, false},
      {"echo \\$(id)", {"echo \\$(id)"}, false},  // an escaped $ has no effect
      {"echo 'abc", {"echo 'abc"}, true},
      {"echo \"abc", {"echo \"abc"}, true},
      {"a\\;b", {"a\\;b"}, false},
      {"a\\|b\\&c", {"a\\|b\\&c"}, false},
      {"echo \\'; ls", {"echo \\'", "ls"}, false},  // an escaped quote opens nothing
      {"ls \\", {"ls \\"}, false},
      {"", {}, false},
      {"   \t ", {}, false},
      {"&&", {}, false},
      {" ; ;; & ", {}, false},
      {"\u00a0ls\u3000", {"ls"}, false},  // Unicode white space is trimmed
      {"\u0101;b", {"\u0101", "b"}, false},
  };
  for (const auto& c : cases) {
    Segments s = segments(c.line);
    EXPECT_EQ(s.list, c.list) << c.line;
    EXPECT_EQ(s.unsupported, c.unsupported) << c.line;
  }
}

TEST(Segments, LiteralWords) {
  struct Case {
    std::string segment;
    std::optional<std::string> literal;
  } cases[] = {
      {"grep 'a b'   file", "grep a b file"},
      {"  ls\t\t-l  ", "ls -l"},
      {"ls *.txt", std::nullopt},
      {"ls '*.txt'", "ls *.txt"},
      {"ls \"*.txt\"", "ls *.txt"},
      {"ls ~", std::nullopt},
      {"[ -e /etc/config ]", std::nullopt},
      {"?", std::nullopt},
      {"echo {a,b}", std::nullopt},
      {"(ls)", std::nullopt},
      {"echo \\$HOME", "echo $HOME"},
      {"echo '$HOME'", "echo $HOME"},
      {"echo \"$HOME\"", std::nullopt},
      {"echo `id`", std::nullopt},
      {"echo '`id`'", "echo `id`"},
      {"echo \"a\\\"b\"", "echo a\"b"},    // \" inside double quotes gives the quote alone
      {"echo \"a\\nb\"", "echo a\\nb"},     // other escapes keep their backslash there
      {"echo \"\\\\ \\$ \\`\"", "echo \\ $ `"},
      {"echo a\\ b", "echo a b"},           // outside quotes the character alone
      {"echo \\n", "echo n"},
      {"echo 'a\\b'", "echo a\\b"},         // backslashes are plain inside single quotes
      {"echo \"it's\"", "echo it's"},
      {"echo 'say \"hi\"'", "echo say \"hi\""},
      {"echo 'a  b'", "echo a  b"},
      {"echo \"a\tb\"", "echo a\tb"},       // a tab is not a refused control character
      {"ls \\", std::nullopt},               // trailing backslash
      {"echo \\\t", std::nullopt},           // a backslash before a control character
      {"echo \x1b[0m", std::nullopt},        // escape byte
      {"echo '\x1b'", std::nullopt},         // refused inside quotes too
      {"echo \x7f", std::nullopt},
      {"echo \u0085", std::nullopt},         // U+0085 is a control character
      {"echo \u009f", std::nullopt},
      {"echo \u0101\u00a0x", "echo \u0101\u00a0x"},  // not controls; NBSP is not a blank here
      {"echo 'open", std::nullopt},
      {"echo \"open", std::nullopt},
      {"''", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_words(c.segment), c.literal) << c.segment;
}

TEST(Segments, UnquoteShellNeverFails) {
  struct Case {
    std::string segment;
    std::string unquoted;
  } cases[] = {
      {"echo \"$HOME\" *", "echo $HOME *"},
      {"ls \\", "ls"},
      {"echo 'abc", "echo abc"},
      {"echo \"abc", "echo abc"},
      {"rm  -rf   '/'", "rm -rf /"},
      {"echo \"a\\\"b\" 'c\\d'", "echo a\"b c\\d"},
      {"echo \"a\\nb\"", "echo a\\nb"},
      {"r\\m -rf /", "rm -rf /"},
      {"echo \x1b[0m ~ {a}", "echo \x1b[0m ~ {a}"},
      {"echo \\\x1b", "echo \x1b"},
      {"  '' ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_shell(c.segment), c.unquoted) << c.segment;
}

TEST(Segments, ShellWordsKeepWordBoundaries) {
  using W = std::vector<std::string>;
  struct Case {
    std::string segment;
    W words;
  } cases[] = {
      {"rm  -rf\t'/'", {"rm", "-rf", "/"}},
      {"sh -c 'mtd erase; ls'", {"sh", "-c", "mtd erase; ls"}},
      {"a\\ b \"c d\" e", {"a b", "c d", "e"}},
      {"echo \"a\\\"b\\n\" 'c\\d'", {"echo", "a\"b\\n", "c\\d"}},
      {"x '' y \"\"", {"x", "", "y", ""}},  // quoted empty texts are words
      {"ls \\", {"ls"}},                   // a trailing backslash is dropped
      {"it's open", {"its open"}},          // an open quote runs to the end
      {"\u0101 \xff", {"\u0101", "\xff"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_words(c.segment), c.words) << c.segment;
}

TEST(Segments, InvalidUtf8PassesThrough) {
  std::string line = "echo \xff\xfe; ls";
  Segments s = segments(line);
  ASSERT_EQ(s.list.size(), 2u);
  EXPECT_EQ(s.list[0], "echo \xff\xfe");
  EXPECT_EQ(literal_words(s.list[0]), "echo \xff\xfe");
  EXPECT_EQ(unquote_shell("a\\\xff"), "a\xff");
}
