#include "zarv/attach/keys.h"

#include <gtest/gtest.h>

namespace zarv::attach {
namespace {

using namespace std::chrono_literals;

const Instant T0{};

// Feeds a chunk as one read; returns the events that are not plain bytes.
std::vector<KeyEvent> feed(Keys& k, std::string_view chunk, Instant now = T0, bool ro = false) {
  std::vector<KeyEvent> out;
  for (unsigned char b : chunk) {
    KeyEvent e = k.feed(b, now, ro);
    if (!std::holds_alternative<std::monostate>(e)) out.push_back(std::move(e));
  }
  KeyEvent e = k.end_chunk();
  if (!std::holds_alternative<std::monostate>(e)) out.push_back(std::move(e));
  return out;
}

std::optional<KeyCommand> after_prefix(unsigned char b, bool ro = false) {
  Keys k;
  auto ev = feed(k, std::string{"\x14"} + static_cast<char>(b), T0, ro);
  if (ev.empty()) return std::nullopt;
  return std::get<KeyCommand>(ev.front());
}

TEST(Keys, CtrlTMap) {
  struct Case {
    unsigned char byte;
    Cmd cmd;
    unsigned char key;
    bool send_first;
  };
  const Case cases[] = {
      {'q', Cmd::Detach, 'q', true},      {'Q', Cmd::Detach, 'Q', true},     {17, Cmd::Detach, 'q', true},
      {'b', Cmd::Break, 'b', true},       {2, Cmd::Break, 'b', true},        {'s', Cmd::Status, 's', false},
      {'u', Cmd::Who, 'u', true},         {'t', Cmd::Timestamps, 't', false}, {'e', Cmd::Echo, 'e', false},
      {'y', Cmd::AnswerOnce, 'y', true},  {'a', Cmd::AnswerAlways, 'a', true}, {'n', Cmd::AnswerDeny, 'n', true},
      {'!', Cmd::TakeBack, '!', true},    {'1', Cmd::TakeBack, '1', true},   {'x', Cmd::FreezeToggle, 'x', true},
      {'o', Cmd::ObserveToggle, 'o', true}, {'g', Cmd::LetGo, 'g', true},    {'h', Cmd::Help, 'h', false},
      {'?', Cmd::Help, '?', false},       {8, Cmd::Help, 'h', false},        {' ', Cmd::Unknown, ' ', false},
      {3, Cmd::Unknown, 'c', false},      {27, Cmd::Unknown, 27, false},     {0, Cmd::Unknown, 0, false},
      {'z', Cmd::Unknown, 'z', false},    {0xff, Cmd::Unknown, 0xff, false}, {26, Cmd::Unknown, 'z', false},
      {'r', Cmd::ArmReset, 'r', true},    {18, Cmd::ArmReset, 'r', true},
  };
  for (const Case& c : cases) {
    auto got = after_prefix(c.byte);
    ASSERT_TRUE(got) << int(c.byte);
    EXPECT_EQ(*got, (KeyCommand{c.cmd, c.key, c.send_first})) << int(c.byte);
  }
  // Read-only refusals are decided here; the other commands stay as they are.
  EXPECT_EQ(after_prefix('b', true)->cmd, Cmd::BreakRefused);
  EXPECT_EQ(after_prefix('r', true)->cmd, Cmd::ResetRefused);
  EXPECT_EQ(after_prefix('x', true)->cmd, Cmd::FreezeToggle);
}

TEST(Keys, TypedBytesAndCtrlTItself) {
  Keys k;
  // Ctrl-T Ctrl-T is one Ctrl-T for the device, among the typed bytes in order.
  EXPECT_TRUE(feed(k, "ab\x14\x14" "cd").empty());
  EXPECT_EQ(k.take_typed(), "ab\x14" "cd");
  EXPECT_EQ(k.take_typed(), "");
  // The bytes before a command stay collected for the caller to send first.
  auto ev = feed(k, "ls\x14" "b");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<KeyCommand>(ev[0]).cmd, Cmd::Break);
  EXPECT_EQ(k.typed(), "ls");
}

TEST(Keys, PrefixCarriesAcrossChunks) {
  Keys k;
  EXPECT_TRUE(feed(k, "abc\x14").empty());
  EXPECT_TRUE(k.prefix);
  EXPECT_EQ(k.take_typed(), "abc");
  auto ev = feed(k, "qz");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<KeyCommand>(ev[0]).cmd, Cmd::Detach);
  EXPECT_FALSE(k.prefix);
  EXPECT_EQ(k.typed(), "z");
}

TEST(Keys, ResetNeedsASecondPressWithinThreeSeconds) {
  struct Case {
    std::chrono::milliseconds second;  // from the first press (negative: the clock went back)
    Cmd cmd;
  };
  const Case cases[] = {{0ms, Cmd::Reset},     {2000ms, Cmd::Reset},     {2999ms, Cmd::Reset},
                        {3000ms, Cmd::ArmReset}, {9000ms, Cmd::ArmReset}, {-5000ms, Cmd::Reset}};
  const Instant first = T0 + 100s;
  for (const Case& c : cases) {
    Keys k;
    EXPECT_EQ(std::get<KeyCommand>(feed(k, "\x14r", first).at(0)).cmd, Cmd::ArmReset);
    EXPECT_EQ(std::get<KeyCommand>(feed(k, "\x14r", first + c.second).at(0)).cmd, c.cmd) << c.second.count();
    // A confirmed reset disarms; a late press arms again from its own time.
    if (c.cmd == Cmd::Reset) EXPECT_FALSE(k.reset_armed);
    else EXPECT_EQ(k.reset_armed, first + c.second);
  }
}

TEST(Keys, SecretEntry) {
  struct Case {
    std::string typed;
    bool submit;
    std::string text;
  };
  const Case cases[] = {
      {"s3cret\r", true, "s3cret"},
      {"s3cret\n", true, "s3cret"},
      {"abc\x7f\x7f" "d\r", true, "ad"},
      {"x\xc3\xa9\x7f\r", true, "x"},            // backspace takes the whole two-byte character
      {"\xe2\x82\xac\x08\x08z\r", true, "z"},    // and the whole three-byte one; an empty entry stays empty
      {"a\x14q\r", true, "a\x14q"},              // Ctrl-T is part of a secret
      {"\xff\r", true, "\xef\xbf\xbd"},          // invalid bytes become U+FFFD
      {"top\x1b", false, ""},
      {"top\x03", false, ""},
      {"ab\x1b[Dc\x1bOP\x1b[1;5A\r", true, "abc"},  // a key's sequence is no part of it
      // A bracketed paste goes into the secret whole, its ESCs, Ctrl-C and line ends included
      // but the line ends left out; Enter is the person's.
      {"\x1b[200~s3cret\x1b[201~\r", true, "s3cret"},
      {"\x1b[200~s3cret\r\n\x1b[201~\r", true, "s3cret"},
      {"x\x1b[200~a\x03\x1b" "b\x1b[201~y\r", true, "xa\x03\x1b" "by"},
      {"\x1b[200~paste\x1b[201~\x1b", false, ""},
  };
  for (const Case& c : cases) {
    Keys k;
    k.start_secret(7);
    auto ev = feed(k, c.typed);
    ASSERT_EQ(ev.size(), 1u) << c.typed;
    const auto& done = std::get<SecretDone>(ev[0]);
    EXPECT_EQ(done.ticket, 7u);
    EXPECT_EQ(done.submit, c.submit) << c.typed;
    EXPECT_EQ(done.text, c.text) << c.typed;
    EXPECT_FALSE(k.secret_ticket());
    EXPECT_EQ(k.typed(), "");  // nothing of it goes to the device as typing
    EXPECT_FALSE(k.prefix);
  }
}

TEST(Keys, SecretEntryCarriesAcrossChunksAndEnds) {
  Keys k;
  k.start_secret(3);
  EXPECT_TRUE(feed(k, "pa").empty());
  EXPECT_TRUE(feed(k, "ss").empty());
  EXPECT_EQ(k.secret_size(), 4u);
  // A new entry drops the old one.
  k.start_secret(4);
  EXPECT_EQ(k.secret_size(), 0u);
  auto ev = feed(k, "w\r" "after");
  EXPECT_EQ(std::get<SecretDone>(ev.at(0)).text, "w");
  EXPECT_EQ(std::get<SecretDone>(ev.at(0)).ticket, 4u);
  EXPECT_EQ(k.typed(), "after");
  k.take_typed();
  // A paste split over reads: an ESC that ends a read inside it is the start of its end.
  k.start_secret(5);
  EXPECT_TRUE(feed(k, "\x1b[20").empty());
  EXPECT_TRUE(feed(k, "0~pass\x1b").empty());
  EXPECT_TRUE(feed(k, "[201~").empty());
  ev = feed(k, "\r");
  EXPECT_EQ(std::get<SecretDone>(ev.at(0)).text, "pass");
  EXPECT_EQ(k.typed(), "");
}

}  // namespace
}  // namespace zarv::attach
