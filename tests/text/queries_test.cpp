/*
 * Checks the filter that takes terminal queries out of a console stream and passes the other bytes
 * on. QueryFilter keeps its state between pushes: a sequence that has begun is held until its end
 * shows whether it is a query, then dropped or released whole. The hold is limited, so an endless
 * sequence cannot swallow the output.
 */
#include "text/queries.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

using zarv_text::queries::QueryFilter;

namespace {

// Pushes the chunks through one new filter and joins what comes out. Bytes still held after the
// last chunk are not in the result; `each` shows what every single push released.
std::string run(const std::vector<std::string>& chunks, std::vector<std::string>* each = nullptr) {
  QueryFilter f;
  std::string out;
  for (auto& c : chunks) {
    std::string o = f.push(c);
    if (each) each->push_back(o);
    out += o;
  }
  return out;
}

}  // namespace

TEST(QueryFilter, RemovesQueriesAndPassesTheRest) {
  struct Case {
    std::string input;
    bool removed;
  } cases[] = {
      {"\x1b[c", true},
      {"\x1b[>c", true},
      {"\x1b[5n", true},
      {"\x1b[6n", true},
      {"\x1b[18t", true},
      {"\x1b[31m", false},
      {"\x1b[2J", false},
      {"\x1b[H", false},
      {"\x1b[?2026$p", true},
      {"\x1b[!p", false},
      {"\x1b[>0q", true},
      {"\x1b[2q", false},
      {"\x1b[q", false},
      {"\x1bP$qm\x1b\\", true},
      {"\x1bP+q544e\x1b\\", true},
      {"\x1bP1$r\x1b\\", false},
      {"\x1bP$q\x07still\x1b\\", true},  // BEL does not end a DCS string
      {"\x1b]11;?\x07", true},
      {"\x1b]4;1;?\x1b\\", true},
      {"\x1b]0;title\x07", false},
      {"\x1b]8;;http://x\x1b\\", false},
      {"\x1bx", false},
      {"\x1b\x1b[6n", false},  // ESC ESC is not an introducer; what follows is plain text
  };
  for (auto& c : cases) {
    // The letters on both sides show that removal takes exactly the sequence and no neighbour.
    std::string in = "a" + c.input + "b";
    std::string want = c.removed ? "ab" : in;
    EXPECT_EQ(run({in}), want) << zarv_base::debug_quote(c.input);
    // Split at every byte, the result is the same.
    std::vector<std::string> bytes;
    for (char ch : in) bytes.emplace_back(1, ch);
    EXPECT_EQ(run(bytes), want) << "byte by byte: " << zarv_base::debug_quote(c.input);
  }
}

TEST(QueryFilter, HoldsBackASplitSequence) {
  std::vector<std::string> each;
  EXPECT_EQ(run({"x\x1b", "[6", "n", "y"}, &each), "xy");
  // "x" leaves at once while ESC is held; "n" completes the query, so nothing of it appears.
  EXPECT_EQ(each, (std::vector<std::string>{"x", "", "", "y"}));
  each.clear();
  EXPECT_EQ(run({"\x1b", "[31", "mz"}, &each), "\x1b[31mz");
  // "m" shows that the sequence is a colour change, so the held bytes come out together with it.
  EXPECT_EQ(each, (std::vector<std::string>{"", "", "\x1b[31mz"}));
}

TEST(QueryFilter, RunawaySequencesPassThrough) {
  std::string osc = "\x1b]0;" + std::string(4996, 'x');  // 5,000 bytes, never terminated
  QueryFilter f;
  std::string first = f.push(osc.substr(0, 4096));
  EXPECT_EQ(first, "");  // 4,096 bytes may be held
  // The first byte beyond the limit releases everything held, in order.
  std::string rest = f.push(osc.substr(4096));
  EXPECT_EQ(first + rest, osc);
  EXPECT_EQ(f.state(), QueryFilter::State::Ground);
  // Back in Ground, the late BEL is ordinary text and no longer ends the string.
  EXPECT_EQ(f.push("\x07tail"), "\x07tail");

  std::string csi = "\x1b[" + std::string(5000, '1');
  // The "n" comes after the release and so completes no query.
  EXPECT_EQ(run({csi, "n"}), csi + "n");
  EXPECT_EQ(run({std::string("plain text \xff"), "\r\n"}), "plain text \xff\r\n");
}
