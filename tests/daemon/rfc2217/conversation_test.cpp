// What pyserial's rfc2217 client (python3-serial 3.5) sends when it opens a port, writes every
// byte value, sends a break, resets its input, drops DTR, changes the speed, writes a line and
// closes. Fed whole and cut at every byte offset, it must give the same events and replies.
#include <gtest/gtest.h>

#include "daemon/rfc2217/codec.h"
#include "helpers.h"

using namespace rfc2217_test;
using zarv_rfc2217::server::OptionState;
using zarv_rfc2217::server::Server;
using zarv_rfc2217::server::Slot;

namespace {

std::string subneg(std::initializer_list<int> body) {
  return B({IAC, SB}) + B(body) + B({IAC, SE});
}

// Everything after the option negotiation; identical in both conversations.
std::string after_negotiation() {
  std::string out;
  // open(): speed 9600, 8 data bits, no parity, one stop bit, no flow control, DTR and RTS
  // on, both buffers purged; each waits for its answer.
  out += subneg({44, 1, 0, 0, 37, 128}) + subneg({44, 2, 8}) + subneg({44, 3, 1}) + subneg({44, 4, 1});
  out += subneg({44, 5, 1}) + subneg({44, 5, 8}) + subneg({44, 5, 11}) + subneg({44, 12, 1}) + subneg({44, 12, 2});
  // write(bytes(range(256))): only 255 is doubled.
  for (int i = 0; i < 255; ++i) out.push_back(static_cast<char>(i));
  out += B({IAC, IAC});
  // send_break(), reset_input_buffer(), dtr = False
  out += subneg({44, 5, 5}) + subneg({44, 5, 6}) + subneg({44, 12, 1}) + subneg({44, 5, 9});
  // baudrate = 115200 sends the whole setting again.
  out += subneg({44, 1, 0, 1, 194, 0}) + subneg({44, 2, 8}) + subneg({44, 3, 1}) + subneg({44, 4, 1}) + subneg({44, 5, 1});
  out += "ok\r\n";
  return out;
}

struct Conversation {
  const char* name;
  std::string client;
  std::string reply;
  std::array<OptionState, 6> options;  // in Slot order afterwards
};

std::vector<Conversation> conversations() {
  constexpr auto On = OptionState::On;
  constexpr auto Req = OptionState::Requested;
  return {
      // Recorded from pyserial against a loopback peer that greeted at once: its reader took
      // the greeting before it sent its own requests, so it asked only for ECHO and answered
      // the BINARY offers; COM-PORT and SGA were never confirmed to the server.
      {"greeting read before the client's own requests",
       B({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 1}) + after_negotiation(),
       B({IAC, 252, 1}),
       {On, On, Req, Req, Req, Req}},
      // The other order: ECHO, SGA both ways and COM-PORT both ways requested first, then the
      // answers to the BINARY offers.
      {"client's own requests first",
       B({IAC, DO, 1, IAC, WILL, 3, IAC, DO, 3, IAC, DO, 44, IAC, WILL, 44, IAC, DO, 0, IAC, WILL, 0}) +
           after_negotiation(),
       B({IAC, 252, 1}),
       {On, On, On, On, On, On}},
  };
}

std::string expected_events() {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  return "SetBaudRate 9600 | SetDataSize 8 | SetParity 0 | SetStopSize 0 | SetControl 1 1 | SetControl 8 8 | "
         "SetControl 11 11 | PurgeData 0 | PurgeData 1 | Data \"" +
         escaped(all) +
         "\" | SetControl 5 5 | SetControl 6 6 | PurgeData 0 | SetControl 9 9 | SetBaudRate 115200 | "
         "SetDataSize 8 | SetParity 0 | SetStopSize 0 | SetControl 1 1 | Data \"ok\\x0d\\x0a\"";
}

}  // namespace

TEST(PyserialConversation, WholeGivesTheCommandsInOrder) {
  for (const auto& c : conversations()) {
    SCOPED_TRACE(c.name);
    Server s;
    (void)s.greeting();
    auto fed = s.feed(c.client);
    EXPECT_EQ(show(fed.events), expected_events());
    EXPECT_EQ(fed.reply, c.reply);
    const std::array<Slot, 6> slots{Slot::BinaryLocal, Slot::BinaryRemote, Slot::SgaLocal,
                                    Slot::SgaRemote,   Slot::ComPortLocal, Slot::ComPortRemote};
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(s.option(slots[i]), c.options[i]) << i;
  }
}

TEST(PyserialConversation, CutAtEveryOffsetGivesTheSameEventsAndReplies) {
  for (const auto& c : conversations()) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.client.size(); ++cut) {
      Server s;
      (void)s.greeting();
      auto out = feed_all(s, {c.client.substr(0, cut), c.client.substr(cut)});
      ASSERT_EQ(show(merged(out.events)), expected_events()) << "cut at " << cut;
      ASSERT_EQ(out.reply, c.reply) << "cut at " << cut;
    }
    // And one byte at a time.
    Server s;
    (void)s.greeting();
    std::vector<std::string> bytes;
    for (char ch : c.client) bytes.emplace_back(1, ch);
    auto out = feed_all(s, bytes);
    EXPECT_EQ(show(merged(out.events)), expected_events());
    EXPECT_EQ(out.reply, c.reply);
  }
}
