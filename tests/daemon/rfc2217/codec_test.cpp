/*
 * Drives the server side of a telnet codec with the serial-port option 44 from literal byte
 * strings and checks what comes out: events, negotiation replies, option states and framed output.
 * `make` first brings a server to a known negotiation state, since that state decides how CR is
 * read and written and whether a request is answered. One table of feed cases serves two tests,
 * first with its own chunks and then with the same bytes cut at every position. The remaining
 * tests cover the subnegotiation buffer's limit, the notification masks and the encoding of
 * outgoing data.
 */
#include <gtest/gtest.h>

#include "daemon/rfc2217/codec.h"
#include "helpers.h"

using namespace rfc2217_test;
using zarv_rfc2217::server::com_port_sb;
using zarv_rfc2217::server::OptionState;
using zarv_rfc2217::server::Server;
using zarv_rfc2217::server::Slot;

namespace {

// The client's full agreement to the greeting.
const std::string kAgree = B({IAC, DO, 44, IAC, WILL, 44, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3});
// A client that takes COM-PORT and SGA but refuses binary mode both ways.
const std::string kNoBinary =
    B({IAC, DO, 44, IAC, WILL, 44, IAC, DONT, 0, IAC, WONT, 0, IAC, DO, 3, IAC, WILL, 3});

// Fresh has sent no greeting, so every option is off. Binary has all six option slots on. Text has
// option 44 and SGA on but binary refused both ways. Fresh reads data as text too, because binary
// is off there as well.
enum class Setup { Fresh, Binary, Text };

// The greeting has to come before the client's answers. It leaves the options requested, so an
// agreement only completes the exchange and gives no reply. Without it, each DO or WILL would
// count as a new request and be answered, and the empty reply expected here would fail.
Server make(Setup setup) {
  Server s;
  if (setup == Setup::Fresh) return s;
  (void)s.greeting();
  auto fed = s.feed(setup == Setup::Binary ? kAgree : kNoBinary);
  EXPECT_EQ(fed.reply, "");
  EXPECT_TRUE(fed.events.empty());
  return s;
}

// The body goes in as written, with no doubling, so a payload byte of 255 has to be given as IAC,
// IAC.
std::string sb(std::initializer_list<int> body) {
  std::string out = B({IAC, SB});
  out += B(body);
  out += B({IAC, SE});
  return out;
}

const std::array<Slot, 6> kSlots{Slot::BinaryLocal, Slot::BinaryRemote, Slot::SgaLocal,
                                 Slot::SgaRemote,   Slot::ComPortLocal, Slot::ComPortRemote};

}  // namespace

TEST(Greeting, OffersEveryOptionOnceAndAgreementTurnsThemOn) {
  Server s;
  EXPECT_EQ(s.greeting(), B({IAC, WILL, 44, IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
  for (auto slot : kSlots) EXPECT_EQ(s.option(slot), OptionState::Requested);
  EXPECT_EQ(s.greeting(), "");

  // Agreement to something already requested gets no reply; answering it could keep both sides
  // confirming each other without end.
  auto fed = s.feed(kAgree);
  EXPECT_EQ(fed.reply, "");
  EXPECT_TRUE(fed.events.empty());
  for (auto slot : kSlots) EXPECT_EQ(s.option(slot), OptionState::On);

  // An option the client turned on before the greeting is not offered again.
  Server early;
  // DO 44 turns on the server's own half only. The later greeting therefore leaves out WILL 44 but
  // still sends DO 44 for the client's half.
  EXPECT_EQ(early.feed(B({IAC, DO, 44})).reply, B({IAC, WILL, 44}));
  EXPECT_EQ(early.feed(B({IAC, DO, 44})).reply, "");
  EXPECT_EQ(early.greeting(), B({IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
}

TEST(Negotiation, KnownOptionsFollowTheTablePerState) {
  enum Start { Off, Requested, On };
  struct Row {
    int verb;
    Start start;
    int answer;  // the verb answered, 0 for none
    OptionState after;
  };
  // A verb is answered only when it changes a state the server had not itself asked for. DO while
  // off gives WILL, but DO while requested gives nothing, since the server's WILL is already out.
  // DONT while on gives WONT, while DONT to a pending request just turns it off.
  const Row rows[] = {
      {DO, Off, WILL, OptionState::On},         {DO, Requested, 0, OptionState::On},
      {DO, On, 0, OptionState::On},             {WILL, Off, DO, OptionState::On},
      {WILL, Requested, 0, OptionState::On},    {WILL, On, 0, OptionState::On},
      {DONT, Off, 0, OptionState::Off},         {DONT, Requested, 0, OptionState::Off},
      {DONT, On, WONT, OptionState::Off},       {WONT, Off, 0, OptionState::Off},
      {WONT, Requested, 0, OptionState::Off},   {WONT, On, DONT, OptionState::Off},
  };
  const std::pair<int, std::pair<Slot, Slot>> options[] = {
      {0, {Slot::BinaryLocal, Slot::BinaryRemote}},
      {3, {Slot::SgaLocal, Slot::SgaRemote}},
      {44, {Slot::ComPortLocal, Slot::ComPortRemote}},
  };
  for (const auto& [opt, slots] : options) {
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << "option " << opt << " verb " << row.verb << " start " << row.start);
      // WILL and WONT speak of the client's half of an option, DO and DONT of the server's, so
      // each verb may move only one of the two slots.
      const bool remote = row.verb == WILL || row.verb == WONT;
      const Slot slot = remote ? slots.second : slots.first;
      const Slot other = remote ? slots.first : slots.second;
      Server s;
      // The greeting alone gives the requested state; On also needs the client's agreement. Off
      // uses the untouched server.
      if (row.start != Off) (void)s.greeting();
      if (row.start == On) {
        ASSERT_EQ(s.feed(B({IAC, remote ? WILL : DO, opt})).reply, "");
      }
      // Kept to show that the two directions are independent: after a greeting the other half must
      // still be requested, whatever the verb did to this one.
      const auto other_before = s.option(other);

      auto fed = s.feed(B({IAC, row.verb, opt}));
      EXPECT_EQ(fed.reply, row.answer ? B({IAC, row.answer, opt}) : "");
      EXPECT_TRUE(fed.events.empty());
      EXPECT_EQ(s.option(slot), row.after);
      EXPECT_EQ(s.option(other), other_before);
    }
  }
}

TEST(Negotiation, OtherOptionsAreRefusedAndAnswersKeepArrivalOrder) {
  struct Row {
    std::string in, reply;
  };
  // A request for an unknown option is refused, but WONT and DONT for one need no answer, as it is
  // already off. The last row mixes both kinds on a server that has not greeted: option 1 is
  // refused, 44 accepted, 24 refused and 0 accepted, in that order.
  const Row rows[] = {
      {B({IAC, WILL, 24}), B({IAC, DONT, 24})},
      {B({IAC, DO, 1}), B({IAC, WONT, 1})},
      {B({IAC, WONT, 5}), ""},
      {B({IAC, DONT, 5}), ""},
      // The option byte may be any byte, SE and IAC included.
      {B({IAC, WILL, 255}), B({IAC, DONT, 255})},
      {B({IAC, DO, 240}), B({IAC, WONT, 240})},
      // Refused requests are refused every time: no state is kept for them.
      {B({IAC, WILL, 24, IAC, WILL, 24}), B({IAC, DONT, 24, IAC, DONT, 24})},
      {B({IAC, DO, 1, IAC, WILL, 44, IAC, WILL, 24, IAC, DO, 0}),
       B({IAC, WONT, 1, IAC, DO, 44, IAC, DONT, 24, IAC, WILL, 0})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(escaped(row.in));
    Server s;
    auto fed = s.feed(row.in);
    EXPECT_EQ(fed.reply, row.reply);
    EXPECT_TRUE(fed.events.empty());
  }
}

// `events` holds for the chunks exactly as listed, because a chunk's end also ends its data run.
// `reply` is what all the chunks gave together.
struct FeedCase {
  const char* name;
  Setup setup;
  std::vector<std::string> chunks;
  std::string events;  // as show() prints them
  std::string reply = "";
};

// In text mode a CR is delivered at once and a following LF or NUL is swallowed, even in a later
// chunk: "a\r" then "\nb\r" gives "a\x0d" and "b\x0d". Any other data byte ends that wait, so the
// LF in CR 255 LF stays. When a subnegotiation is interrupted its bytes are lost and what follows
// is data again, which is why the 128 after the interrupted baud rate shows up as \x80.
std::vector<FeedCase> feed_cases() {
  // Baud rates are four bytes, highest first: 37 * 256 + 128 = 9600.
  const std::string baud = sb({44, 1, 0, 0, 37, 128});
  // Wire codes and event values differ. Parity 1 to 5 becomes 0 to 4, and 0 or anything above 5
  // becomes 5. Stop size 1 to 3 becomes 0 to 2, and the rest 3. Purge 1 to 3 becomes 0 to 2, and
  // other values give no event. Control keeps 0 to 12; higher bytes give 13 with the raw byte
  // beside it, as in "13 19". In the baud rate with 255 bytes, the doubled pairs shrink first,
  // leaving 0, 255, 255, 0, which is 16776960.
  std::vector<FeedCase> cases = {
      {"data around a command", Setup::Fresh, {"abc" + baud + "de"},
       R"(Data "abc" | SetBaudRate 9600 | Data "de")"},
      {"the same in four pieces", Setup::Fresh,
       {"abc" + B({IAC}), B({SB, 44}), B({1, 0, 0, 37}), B({128, IAC, SE}) + "de"},
       R"(Data "abc" | SetBaudRate 9600 | Data "de")"},
      {"baud rate 0 asks", Setup::Binary, {sb({44, 1, 0, 0, 0, 0})}, "SetBaudRate 0"},
      {"baud rate uses four bytes, the rest is ignored", Setup::Binary, {sb({44, 1, 1, 2, 3, 4, 5})},
       "SetBaudRate 16909060"},
      {"baud rate with 255 bytes", Setup::Binary, {sb({44, 1, 0, IAC, IAC, IAC, IAC, 0})},
       "SetBaudRate 16776960"},
      {"baud rate too short", Setup::Binary, {sb({44, 1, 0, 37, 128})}, ""},
      {"data size as received", Setup::Binary, {sb({44, 2, 7}) + sb({44, 2, 0}) + sb({44, 2, 200})},
       "SetDataSize 7 | SetDataSize 0 | SetDataSize 200"},
      {"data size without payload", Setup::Binary, {sb({44, 2})}, ""},
      {"parity without payload", Setup::Binary, {sb({44, 3})}, ""},
      {"parity mapping", Setup::Binary,
       {sb({44, 3, 0}) + sb({44, 3, 1}) + sb({44, 3, 2}) + sb({44, 3, 3}) + sb({44, 3, 4}) + sb({44, 3, 5}) +
        sb({44, 3, 6}) + sb({44, 3, IAC, IAC})},
       "SetParity 5 | SetParity 0 | SetParity 1 | SetParity 2 | SetParity 3 | SetParity 4 | SetParity 5 | "
       "SetParity 5"},
      {"stop size mapping", Setup::Binary,
       {sb({44, 4, 0}) + sb({44, 4, 1}) + sb({44, 4, 2}) + sb({44, 4, 3}) + sb({44, 4, 4}) + sb({44, 4})},
       "SetStopSize 3 | SetStopSize 0 | SetStopSize 1 | SetStopSize 2 | SetStopSize 3"},
      {"control values keep their meaning up to 12", Setup::Binary,
       {sb({44, 5, 0}) + sb({44, 5, 5}) + sb({44, 5, 8}) + sb({44, 5, 12})},
       "SetControl 0 0 | SetControl 5 5 | SetControl 8 8 | SetControl 12 12"},
      {"control values of 13 and up keep the raw byte", Setup::Binary,
       {sb({44, 5, 13}) + sb({44, 5, 19}) + sb({44, 5, IAC, IAC})},
       "SetControl 13 13 | SetControl 13 19 | SetControl 13 255"},
      {"control without payload", Setup::Binary, {sb({44, 5})}, ""},
      {"purge 1 to 3", Setup::Binary, {sb({44, 12, 1}) + sb({44, 12, 2}) + sb({44, 12, 3})},
       "PurgeData 0 | PurgeData 1 | PurgeData 2"},
      {"purge out of range", Setup::Binary, {sb({44, 12, 0}) + sb({44, 12, 4}) + sb({44, 12})}, ""},
      {"codes above 12 are ignored", Setup::Binary, {sb({44, 13, 1}) + sb({44, 100, 1}) + sb({44, IAC, IAC, 1})},
       ""},
      {"signature asked and given", Setup::Binary, {sb({44, 0}) + sb({44, 0, 'p', 'y', 240})},
       R"(Signature "" | Signature "py\xf0")"},
      {"notify and flow control with or without payload", Setup::Binary,
       {sb({44, 6}) + sb({44, 7, 1}) + sb({44, 8}) + sb({44, 9, 1, 2})},
       "NotifyLinestate | NotifyModemstate | FlowControlSuspend | FlowControlResume"},
      {"masks", Setup::Binary, {sb({44, 10, 96}) + sb({44, 11, 0}) + sb({44, 10}) + sb({44, 11})},
       "SetLinestateMask 96 | SetModemstateMask 0"},
      {"subnegotiations of other options or too short", Setup::Binary,
       {sb({24, 0, 'x'}) + sb({44}) + sb({}) + sb({0, 1, 2})}, ""},
      {"read before the option is agreed", Setup::Fresh, {sb({44, 1, 0, 0, 4, 176})}, "SetBaudRate 1200"},
      {"IAC IAC in data is one 255 in the same run", Setup::Binary, {"a" + B({IAC, IAC}) + "b"},
       R"(Data "a\xffb")"},
      {"negotiation and other commands do not end a run", Setup::Binary,
       {"ab" + B({IAC, WILL, 24}) + "cd" + B({IAC, NOP}) + "e" + B({IAC, SE}) + "f" + B({IAC, 244}) + "g"},
       R"(Data "abcdefg")", B({IAC, DONT, 24})},
      {"SE outside a subnegotiation is data", Setup::Binary, {"a" + B({SE}) + "b"}, R"(Data "a\xf0b")"},
      {"option byte 255 after a verb", Setup::Binary, {B({IAC, WILL, IAC}) + "x"}, R"(Data "x")",
       B({IAC, DONT, IAC})},
      {"SE and IAC IAC inside a subnegotiation", Setup::Binary, {sb({44, 0, SE, IAC, IAC, 'z'})},
       R"(Signature "\xf0\xffz")"},
      {"a negotiation interrupts a subnegotiation", Setup::Binary,
       {B({IAC, SB, 44, 1, 0, 0, 37, IAC, WILL, 24}) + "x" + B({128, IAC, SE})}, R"(Data "x\x80")",
       B({IAC, DONT, 24})},
      {"another command interrupts a subnegotiation", Setup::Binary,
       {B({IAC, SB, 44, 0, 'a', IAC, NOP}) + "b" + B({IAC, SE})}, R"(Data "b")"},
      {"a new subnegotiation replaces an unfinished one", Setup::Binary,
       {B({IAC, SB, 44, 0, 'a', IAC, SB, 44, 0, 'b', IAC, SE})}, R"(Signature "b")"},
      {"text mode: CR LF, CR NUL and a lone CR are one CR", Setup::Text,
       {"a\r\nb\r" + B({0}) + "c\r"}, R"(Data "a\x0db\x0dc\x0d")"},
      {"text mode: CR then another byte", Setup::Text, {"\rx\r\r\n"}, R"(Data "\x0dx\x0d\x0d")"},
      {"text mode: LF or NUL alone pass", Setup::Text, {"\n" + B({0}) + "x\n"}, R"(Data "\x0a\x00x\x0a")"},
      {"text mode: CR and LF in different chunks", Setup::Text, {"a\r", "\nb\r", B({0}) + "c"},
       R"(Data "a\x0d" | Data "b\x0d" | Data "c")"},
      {"text mode: IAC IAC clears the CR", Setup::Text, {"\r" + B({IAC, IAC}) + "\n"},
       R"(Data "\x0d\xff\x0a")"},
      {"fresh server is in text mode", Setup::Fresh, {"\r\n"}, R"(Data "\x0d")"},
      {"binary mode: CR LF and CR NUL pass", Setup::Binary, {"\r\n\r" + B({0})}, R"(Data "\x0d\x0a\x0d\x00")"},
      {"a byte taken in binary mode ends a pending CR", Setup::Text,
       {"\r" + B({IAC, WILL, 0}) + "x" + B({IAC, WONT, 0}) + "\n"}, R"(Data "\x0dx\x0a")",
       B({IAC, DO, 0, IAC, DONT, 0})},
  };
  return cases;
}

TEST(TelnetFeed, EventsAndRepliesPerCase) {
  for (const auto& c : feed_cases()) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps option states, masks and a waiting CR from leaking into the next
    // one.
    Server s = make(c.setup);
    auto out = feed_all(s, c.chunks);
    EXPECT_EQ(show(out.events), c.events);
    EXPECT_EQ(out.reply, c.reply);
  }
}

// A cut anywhere, even between every byte, changes nothing but where data runs split.
TEST(TelnetFeed, EveryCaseCutAnywhereGivesTheSameResult) {
  for (const auto& c : feed_cases()) {
    SCOPED_TRACE(c.name);
    std::string all;
    for (const auto& chunk : c.chunks) all += chunk;
    // The reference is the whole input in one feed, not the listed `events`, because those depend
    // on how the case is chunked.
    Server whole = make(c.setup);
    auto expected = feed_all(whole, {all});
    const auto expected_events = show(merged(expected.events));
    // The range includes both ends, so an empty first chunk and an empty last chunk are tried as
    // well.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      Server s = make(c.setup);
      auto out = feed_all(s, {all.substr(0, cut), all.substr(cut)});
      EXPECT_EQ(show(merged(out.events)), expected_events) << "cut at " << cut;
      EXPECT_EQ(out.reply, expected.reply) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    // One string per byte, built by count so that NUL bytes survive. This puts a chunk boundary
    // inside every command at once, which a single cut cannot do.
    for (char ch : all) bytes.emplace_back(1, ch);
    Server s = make(c.setup);
    auto out = feed_all(s, bytes);
    EXPECT_EQ(show(merged(out.events)), expected_events);
    EXPECT_EQ(out.reply, expected.reply);
  }
}

TEST(TelnetFeed, PureDataChunkIsOneDataEvent) {
  for (auto setup : {Setup::Fresh, Setup::Binary, Setup::Text}) {
    Server s = make(setup);
    std::string chunk;
    // Only lowercase letters, so there is no 255 to unescape and no CR to fold, and all three
    // setups must return the chunk unchanged.
    for (int i = 0; i < 5000; ++i) chunk.push_back(static_cast<char>('a' + i % 26));
    auto fed = s.feed(chunk);
    ASSERT_EQ(fed.events.size(), 1u);
    EXPECT_EQ(std::get<types::Data>(fed.events[0]).bytes, chunk);
  }
}

TEST(Subnegotiation, BufferHoldsAtMost1024BytesThenTheSubnegotiationIsDropped) {
  struct Row {
    size_t body;  // bytes between IAC SB and IAC SE, option and code included
    bool read;
  };
  // The limit counts stored bytes including option and code. A body of 1024 leaves 1022 bytes of
  // text and is read; 1025 is one too many and gives no event at all, not a shortened one.
  for (auto [body, read] : {Row{1023, true}, Row{1024, true}, Row{1025, false}, Row{1100, false}}) {
    SCOPED_TRACE(body);
    Server s = make(Setup::Binary);
    // Option 44 and code 0 are two of the `body` bytes, hence the filler of body - 2.
    std::string in = B({IAC, SB, 44, 0}) + std::string(body - 2, 's') + B({IAC, SE});
    auto fed = s.feed(in);
    EXPECT_EQ(show(fed.events), read ? "Signature \"" + std::string(body - 2, 's') + "\"" : "");
    // The next one is read normally: the overflow ended with its subnegotiation.
    EXPECT_EQ(show(s.feed(sb({44, 2, 7})).events), "SetDataSize 7");
  }
  // A doubled 255 counts as one stored byte.
  Server s = make(Setup::Binary);
  std::string in = B({IAC, SB, 44, 0});
  // These 1022 pairs are 2044 bytes on the wire but 1022 stored, which with option and code fill
  // the 1024 exactly. Counting before the pairs are undone would drop this subnegotiation.
  for (int i = 0; i < 1022; ++i) in += B({IAC, IAC});
  in += B({IAC, SE});
  auto fed = s.feed(in);
  ASSERT_EQ(fed.events.size(), 1u);
  EXPECT_EQ(std::get<types::Signature>(fed.events[0]).text, std::string(1022, '\xff'));
}

// The steps share one server and build on each other: each mask stays in force until a later
// subnegotiation replaces it, so their order matters.
TEST(TelnetNotify, AnswersCarryTheStateMaskedAndNothingWhileTheMaskIsZero) {
  Server s = make(Setup::Binary);
  // Before the client sets any mask, line state is silent and modem state is reported in full.
  EXPECT_EQ(s.linestate_mask(), 0);
  EXPECT_EQ(s.modemstate_mask(), 255);
  EXPECT_EQ(s.notify_modemstate(176), B({IAC, SB, 44, 107, 176, IAC, SE}));
  EXPECT_EQ(s.notify_linestate(96), std::nullopt);

  (void)s.feed(sb({44, 11, 0}));
  EXPECT_EQ(s.modemstate_mask(), 0);
  EXPECT_EQ(s.notify_modemstate(176), std::nullopt);

  (void)s.feed(sb({44, 10, 32}) + sb({44, 11, 16}));
  EXPECT_EQ(s.linestate_mask(), 32);
  // The mask is applied to the state: 96 & 32 = 32 here, and 176 & 16 = 16 below.
  EXPECT_EQ(s.notify_linestate(96), B({IAC, SB, 44, 106, 32, IAC, SE}));
  EXPECT_EQ(s.notify_modemstate(176), B({IAC, SB, 44, 107, 16, IAC, SE}));
  // Masked to 0 is still an answer; only a zero mask gives none.
  EXPECT_EQ(s.notify_linestate(64), B({IAC, SB, 44, 106, 0, IAC, SE}));
  // A state of 255 is doubled in the payload.
  (void)s.feed(sb({44, 10, IAC, IAC}));
  // The mask had to be sent doubled to arrive as 255, and 255 & 255 = 255 is doubled again on the
  // way out, so it cannot be taken for the start of IAC SE.
  EXPECT_EQ(s.notify_linestate(255), B({IAC, SB, 44, 106, IAC, IAC, IAC, SE}));
}

TEST(Encode, SerialOutputFraming) {
  struct Row {
    bool binary;
    std::string in, out;
  };
  // In text mode a CR that no LF follows gets a NUL, so "\r\r\n" becomes CR NUL CR LF. A CR that
  // ends the input gets its NUL in the same call. Binary mode leaves CR alone, but 255 is doubled
  // in both modes.
  const Row rows[] = {
      {false, "a\r\nb\r", "a\r\nb\r" + B({0})},
      {false, B({IAC}), B({IAC, IAC})},
      {false, "\r\r\n", "\r" + B({0}) + "\r\n"},
      {false, "\rx", "\r" + B({0}) + "x"},
      {false, "\n\r", "\n\r" + B({0})},
      {false, "", ""},
      {true, "a\r\nb\r", "a\r\nb\r"},
      {true, B({IAC, 0, IAC}), B({IAC, IAC, 0, IAC, IAC})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(escaped(row.in));
    Server s = make(row.binary ? Setup::Binary : Setup::Text);
    EXPECT_EQ(s.encode_data(row.in), row.out);
  }
  // Binary output is the server's own side: a client that sends binary but does not take it
  // still gets CR NUL.
  Server half;
  (void)half.greeting();
  (void)half.feed(B({IAC, WILL, 0, IAC, DONT, 0}));
  // WILL 0 turned on the receiving half and DONT 0 turned off the sending half. Output is
  // therefore still text, while the CR LF fed next arrives untouched.
  EXPECT_EQ(half.encode_data("\r"), "\r" + B({0}));
  EXPECT_EQ(show(half.feed("\r\n").events), R"(Data "\x0d\x0a")");
}

TEST(ComPortSb, DoublesIacInThePayloadOnly) {
  EXPECT_EQ(com_port_sb(100, "a" + B({IAC})), B({IAC, SB, 44, 100, 'a', IAC, IAC, IAC, SE}));
  // The payload is the baud rate 115200, as 1 * 65536 + 194 * 256; its zero bytes must not end it
  // early.
  EXPECT_EQ(com_port_sb(101, B({0, 1, 194, 0})), B({IAC, SB, 44, 101, 0, 1, 194, 0, IAC, SE}));
  EXPECT_EQ(com_port_sb(109, ""), B({IAC, SB, 44, 109, IAC, SE}));
  EXPECT_EQ(com_port_sb(255, ""), B({IAC, SB, 44, 255, IAC, SE}));
}
