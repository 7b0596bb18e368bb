// Seeded random input, bounded in count, run under the sanitizers: feeding never misbehaves,
// the way a stream is cut never changes what it means, and replies are well-formed.
#include <random>

#include <gtest/gtest.h>

#include "daemon/rfc2217/codec.h"
#include "helpers.h"

using namespace rfc2217_test;
using zarv_rfc2217::server::Server;

namespace {

// Mostly the bytes the parser reacts to, so that commands, subnegotiations and their
// interruptions occur often.
char random_byte(std::mt19937& rng) {
  // 255 fills three of the 24 places, since every command starts with it; listed once, it would
  // seldom come before a verb or an SB.
  static const int interesting[] = {255, 255, 255, 254, 253, 252, 251, 250, 240, 241, 44, 0, 1, 2,
                                    3,   5,   8,   9,   10,  11,  12,  13,  24,  'a'};
  std::uniform_int_distribution<int> pick(0, 3);
  // One byte in four is drawn from the full range, so values outside the table occur too.
  if (pick(rng) == 0) return static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
  std::uniform_int_distribution<size_t> which(0, std::size(interesting) - 1);
  return static_cast<char>(interesting[which(rng)]);
}

std::string random_input(std::mt19937& rng) {
  // Length 0 is possible, so empty input is tested as well.
  std::string out(std::uniform_int_distribution<size_t>(0, 1500)(rng), '\0');
  for (auto& c : out) c = random_byte(rng);
  // Now and then a long subnegotiation, to reach the buffer's bound.
  if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
    // IAC SB 44, then 1000 to 1100 filler bytes. With the option that makes 1001 to 1101 stored
    // bytes, on both sides of the 1024 limit.
    std::string big = "\xff\xfa\x2c";
    big.append(std::uniform_int_distribution<size_t>(1000, 1100)(rng), 's');
    big += "\xff\xf0";
    // The position is free, so the block can land inside another command or an unfinished
    // subnegotiation.
    out.insert(std::uniform_int_distribution<size_t>(0, out.size())(rng), big);
  }
  return out;
}

std::vector<std::string> random_cuts(std::mt19937& rng, const std::string& in) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < in.size()) {
    // A length of 0 gives an empty chunk and the loop simply draws again. At the end `substr`
    // shortens the last chunk, so the pieces always join up to the input.
    size_t n = std::uniform_int_distribution<size_t>(0, 40)(rng);
    out.push_back(in.substr(at, n));
    at += n;
  }
  return out;
}

// Feeding may only answer with triples of IAC, a verb from 251 to 254 and an option. The option
// itself is not checked, since a refusal repeats whatever byte the client sent.
void check_reply_is_negotiation(const std::string& reply) {
  ASSERT_EQ(reply.size() % 3, 0u);
  for (size_t i = 0; i < reply.size(); i += 3) {
    EXPECT_EQ(static_cast<uint8_t>(reply[i]), 255);
    EXPECT_GE(static_cast<uint8_t>(reply[i + 1]), 251);
    EXPECT_LE(static_cast<uint8_t>(reply[i + 1]), 254);
  }
}

// Checks the ranges the feed cases map to. `get_if` gives null for the other types, so just one
// block applies to an event.
void check_event(const types::Event& e) {
  if (auto* p = std::get_if<types::SetParity>(&e)) {
    EXPECT_LE(static_cast<int>(p->parity), 5);
  }
  if (auto* p = std::get_if<types::SetStopSize>(&e)) {
    EXPECT_LE(static_cast<int>(p->size), 3);
  }
  if (auto* p = std::get_if<types::SetControl>(&e)) {
    EXPECT_LE(static_cast<int>(p->value), 13);
    if (p->raw < 13) {
      EXPECT_EQ(static_cast<int>(p->value), p->raw);
    }
  }
  if (auto* p = std::get_if<types::PurgeData>(&e)) {
    EXPECT_LE(static_cast<int>(p->which), 2);
  }
  if (auto* p = std::get_if<types::Signature>(&e)) {
    // 1024 buffer bytes less the option and the code.
    EXPECT_LE(p->text.size(), 1022u);
  }
  if (auto* p = std::get_if<types::Data>(&e)) {
    EXPECT_FALSE(p->bytes.empty());
  }
}

}  // namespace

TEST(FeedFuzz, RandomStreamsCutAtRandomMeanTheSame) {
  // The fixed seed makes a failing round repeatable. Rounds share the generator, so an added or
  // removed draw changes all later inputs.
  std::mt19937 rng(20171);
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    const auto input = random_input(rng);
    // Even rounds start with the options requested, odd ones with them off, as the same verb is
    // answered differently in each.
    const bool greet = round % 2 == 0;
    Server whole, cut;
    if (greet) {
      (void)whole.greeting();
      (void)cut.greeting();
    }
    auto a = whole.feed(input);
    auto b = feed_all(cut, random_cuts(rng, input));

    ASSERT_EQ(show(merged(a.events)), show(merged(b.events)));
    ASSERT_EQ(a.reply, b.reply);
    // A failed ASSERT leaves only the helper it is in; this wrapper makes it stop the test too.
    ASSERT_NO_FATAL_FAILURE(check_reply_is_negotiation(a.reply));
    size_t data = 0;
    for (size_t i = 0; i < a.events.size(); ++i) {
      check_event(a.events[i]);
      // A whole chunk never holds two data runs in a row.
      if (i > 0) {
        EXPECT_FALSE(std::holds_alternative<types::Data>(a.events[i]) &&
                     std::holds_alternative<types::Data>(a.events[i - 1]));
      }
      if (auto* d = std::get_if<types::Data>(&a.events[i])) data += d->bytes.size();
    }
    // Decoding can only shrink data: a doubled 255 becomes one byte, and CR LF in text mode one
    // CR.
    EXPECT_LE(data, input.size());
    EXPECT_EQ(whole.linestate_mask(), cut.linestate_mask());
    EXPECT_EQ(whole.modemstate_mask(), cut.modemstate_mask());
  }
}

// In binary mode both ways, whatever the server frames, a server reading it gets back whole.
TEST(FeedFuzz, BinaryOutputReadsBackUnchanged) {
  // DO and WILL for option 0, fed after the greeting, turn on both directions. In text mode a CR
  // LF would come back as a lone CR and the comparison would fail.
  const std::string agree = B({255, 253, 0, 255, 251, 0});
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    Server out, in;
    (void)out.greeting();
    (void)out.feed(agree);
    (void)in.greeting();
    (void)in.feed(agree);
    // At least one byte, because empty data gives no event and exactly one is expected below.
    std::string bytes(std::uniform_int_distribution<size_t>(1, 3000)(rng), '\0');
    for (auto& c : bytes) c = random_byte(rng);
    auto fed = in.feed(out.encode_data(bytes));
    ASSERT_EQ(fed.events.size(), 1u);
    ASSERT_EQ(std::get<types::Data>(fed.events[0]).bytes, bytes) << round;
  }
}
