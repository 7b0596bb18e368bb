/*
 * Pins the exact JSON, error messages and diagnostic text of PortInfo, PortState, SearchMatch and
 * Omitted. Table tests go through check_rows, which parses the text, calls from_json and compares
 * either the debug text or the error, so a changed word in a message fails a row. check_round_trip
 * writes a value compact and indented and compares what it reads back with the original. The
 * PortInfo tests start from sample_port or from MINIMAL, and some of them edit a copy of MINIMAL
 * by text search, so its exact spelling matters.
 */
#include "proto/port.h"

#include <gtest/gtest.h>

#include "read_helpers.h"

using namespace zarv_proto;
using proto_test::check_round_trip;
using proto_test::check_rows;

namespace {

// The values set here differ from the defaults of PortInfo, so a field lost in writing or reading
// makes the round trip unequal. lent, human_busy, description and recording_stopped stay at their
// defaults; the round-trip test sets the last three itself.
PortInfo sample_port() {
  PortInfo p;
  p.name = "board";
  p.configured = true;
  p.state = PortState::Busy{{"screen (pid 12)", "minicom"}};
  p.node = "/dev/ttyUSB0";
  p.identity = "FT123";
  p.baud = 115200;
  p.clients = 2;
  p.head = 4096;
  p.context = control::Context::Linux;
  p.mode = control::Mode::Delegated{"claude", 100};
  p.frozen = true;
  return p;
}

// Holds the seven required keys and leaves out node, context, mode and the later ones, which have
// defaults. Tests cut out or replace the exact texts of head and state, so changing the spacing,
// the key order or the value of head breaks their find and replace calls.
const char* MINIMAL = R"({"name":"a","configured":true,"state":{"state":"open"},"identity":"x","baud":9600,"clients":0,"head":5})";

}  // namespace

// human_busy, description and recording_stopped are left out while unset, whereas an unset node is
// still written as null. A default record therefore has 12 keys, and setting all three optional
// ones gives 15.
TEST(PortInfo, WritesTwelveKeysUnlessBusyDescribedOrNotRecording) {
  PortInfo p;
  p.name = "a";
  EXPECT_EQ(p.to_json(),
            R"({"name":"a","configured":false,"state":{"state":"absent"},"node":null,"identity":"","baud":0,"clients":0,)"
            R"("head":0,"context":"unknown","mode":{"kind":"shared"},"frozen":false,"lent":false})");
  p.human_busy = true;
  p.description = "lab board";
  std::string j = p.to_json();
  // The closing brace is part of the searched text, so this also proves that nothing follows
  // description while recording_stopped is unset.
  EXPECT_NE(j.find(R"("lent":false,"human_busy":true,"description":"lab board"})"), std::string::npos) << j;
  EXPECT_EQ(p.to_value().as_object()->size(), 14u);
  p.recording_stopped = "No space left on device (os error 28)";
  j = p.to_json();
  // The raw string needs the x delimiter because the text holds a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_NE(j.find(R"x("description":"lab board","recording_stopped":"No space left on device (os error 28)"})x"),
            std::string::npos)
      << j;
  EXPECT_EQ(p.to_value().as_object()->size(), 15u);
}

TEST(PortInfo, RoundTripsCompactAndIndented) {
  PortInfo p = sample_port();
  check_round_trip(p);
  p.human_busy = true;
  // The quotes must be escaped in writing and the é takes more than one byte in UTF-8, so this
  // covers both in one string.
  p.description = "desc \"quoted\" é";
  // An empty node is written as null and must come back empty, not as an empty string.
  p.node.reset();
  p.state = PortState::Quarantined{"too many resets"};
  check_round_trip(p);
  p.recording_stopped = "writing the recording: No space left on device (os error 28)";
  check_round_trip(p);
}

TEST(PortInfo, ReadsWithDefaultsAndRefusesWhatIsMissing) {
  // The text form leaves out recording_stopped when it is unset, unlike node and description,
  // which show as None.
  const std::string defaults =
      R"(PortInfo { name: "a", configured: true, state: Open, node: None, identity: "x", baud: 9600, clients: 0, head: 5, )"
      R"(context: Unknown, mode: Shared, frozen: false, lent: false, human_busy: false, description: None })";
  std::string no_head = MINIMAL;
  // The 9 is the length of the searched text, from the comma to the 5. Taking the comma along
  // keeps the rest valid JSON, so the row tests a missing field and not a parse error.
  no_head.replace(no_head.find(R"(,"head":5)"), 9, "");
  // Values are checked as they are met and missing fields after that, so a null human_busy is
  // reported although configured is missing too. Required fields are reported in record order:
  // name comes first for an empty object. In list form the elements after head may be left out, so
  // 8 elements read like MINIMAL, while 7 fail at head, whose index is 7. 4294967296 is 2^32, one
  // above the largest u32, and 1.0 is refused because a float is not taken as an integer.
  check_rows<PortInfo>({
      {MINIMAL, defaults},
      {no_head, "error: missing field `head`"},
      {"{}", "error: missing field `name`"},
      {R"({"name":"a","configured":true,"state":{"state":"open"},"baud":1,"clients":0})", "error: missing field `identity`"},
      {R"(["a",true,{"state":"open"},null,"x",9600,0,5])", defaults},
      {R"(["a",true,{"state":"open"},null,"x",9600,0])", "error: invalid length 7, expected struct PortInfo with 14 elements"},
      {R"(["a",true,["open"],null,"x",9600,0,5,"unknown",["shared"],false,false,false,null,1])",
       "error: invalid length 15, expected 14 elements in sequence"},
      {R"({"name":"a","human_busy":null})", "error: invalid type: null, expected a boolean"},
      {R"({"name":"a","name":"a"})", "error: duplicate field `name`"},
      {R"({"name":"a","state":"open"})", "error: invalid type: string \"open\", expected internally tagged enum PortState"},
      {R"({"name":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"name":"a","baud":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","baud":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","baud":1.5})", "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"a","baud":1.0})", "error: invalid type: floating point `1.0`, expected u32"},
      {R"({"Name":"a"})", "error: missing field `name`"},
      {R"("x")", "error: invalid type: string \"x\", expected struct PortInfo"},
      {R"(null)", "error: invalid type: null, expected struct PortInfo"},
  });
  auto busy = std::string(MINIMAL);
  // The 16 is the length of the replaced state object. In the new one the tag comes after holders,
  // so the reader must find it without relying on key order, and the unknown key x with its nested
  // value must be skipped.
  busy.replace(busy.find(R"({"state":"open"})"), 16, R"({"holders":["a","b"],"state":"busy","x":[{}]})");
  EXPECT_NE(proto_test::read_as<PortInfo>(busy).find(R"(state: Busy { holders: ["a", "b"] })"), std::string::npos);
}

// Why a port's output goes unrecorded came after the record's first form: the list form keeps
// its 14 elements and the text form its fields; the reason travels in the object form only.
TEST(PortInfo, TheRecordingStoppedReasonKeepsTheFirstForm) {
  // human_busy is true and description is set because they would otherwise be left out in writing,
  // and the comparison at the end of this test needs all 14 values back. The mode is in object
  // form for the same reason: that is how it is written.
  const std::string fourteen = R"(["a",true,{"state":"open"},null,"x",9600,0,5,"linux",{"kind":"shared"},true,false,true,"d"])";
  const std::string shown =
      R"(PortInfo { name: "a", configured: true, state: Open, node: None, identity: "x", baud: 9600, clients: 0, head: 5, )"
      R"(context: Linux, mode: Shared, frozen: true, lent: false, human_busy: true, description: Some("d") })";
  std::string stopped = MINIMAL;
  // Position size() - 1 is just before the closing brace, so the new key lands inside the object
  // as its last one.
  stopped.insert(stopped.size() - 1, R"(,"recording_stopped":"disk full")");
  check_rows<PortInfo>({
      {fourteen, shown},
      {R"(["a",true,{"state":"open"},null,"x",9600,0,5,"linux",{"kind":"shared"},true,false,true,"d","disk full"])",
       "error: invalid length 15, expected 14 elements in sequence"},
      {stopped,
       R"(PortInfo { name: "a", configured: true, state: Open, node: None, identity: "x", baud: 9600, clients: 0, head: 5, )"
       R"(context: Unknown, mode: Shared, frozen: false, lent: false, human_busy: false, description: None, )"
       R"(recording_stopped: Some("disk full") })"},
  });
  // A record read from the list form is written without the reason, and its values in key order
  // are that list again.
  auto v = json::parse_value(fourteen);
  ASSERT_TRUE(v.has_value());
  auto p = PortInfo::from_json(std::move(*v));
  ASSERT_TRUE(p.has_value());
  auto written = json::parse_value(p->to_json());
  ASSERT_TRUE(written.has_value());
  json::Array values;
  // The values are moved out of written, which is not used again after this loop. The keys are
  // dropped, and the order of the values is the order in which to_json wrote them.
  for (auto& [k, e] : *written->as_object()) values.push_back(std::move(e));
  EXPECT_EQ(json::to_compact(json::Value(std::move(values))), fourteen);
}

// The state tag picks the variant, and the remaining keys or elements are then read as that
// variant's fields. The tag may be a name, spelled exactly, or an index from 0 to 6 in the order
// the unknown variant message lists them: 1 is idle and 3 is open.
TEST(PortState, TagDispatchTable) {
  // Lengths in list form do not count the tag, so a list with just the faulted tag has length 0
  // and one with two more strings has length 2. A variant without fields ignores extra keys in an
  // object but refuses extra elements in a list. A repeated error key is refused before its second
  // value is looked at, so a 5 there still reports the duplicate; a 5 in the first one fails on
  // its type before the duplicate is reached.
  check_rows<PortState>({
      {R"({"state":"faulted","error":"permission denied","extra":[1,{"a":2}]})", R"(Faulted { error: "permission denied" })"},
      {R"({"state":"faulted"})", "error: missing field `error`"},
      {R"({"state":"faulted","error":null})", "error: invalid type: null, expected a string"},
      {R"({"state":"faulted","Error":"x"})", "error: missing field `error`"},
      {R"({"state":"faulted","error":"x","error":"x"})", "error: duplicate field `error`"},
      {R"({"state":"faulted","error":"x","error":5})", "error: duplicate field `error`"},
      {R"({"state":"faulted","error":5,"error":"x"})", "error: invalid type: integer `5`, expected a string"},
      {R"(["faulted"])", "error: invalid length 0, expected struct variant PortState::Faulted with 1 element"},
      {R"(["faulted","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["quarantined","a"])", R"(Quarantined { error: "a" })"},
      {R"({"state":"open","holders":["x"]})", "Open"},
      {R"(["open"])", "Open"},
      {R"(["open",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"({"state":"Open"})",
       "error: unknown variant `Open`, expected one of `absent`, `idle`, `opening`, `open`, `busy`, `faulted`, `quarantined`"},
      {R"({})", "error: missing field `state`"},
      {R"([])", "error: missing field `state`"},
      {R"({"state":"open","state":"open"})", "error: duplicate field `state`"},
      {R"("open")", "error: invalid type: string \"open\", expected internally tagged enum PortState"},
      {R"({"state":3})", "Open"},
      {R"({"state":1})", "Idle"},
      {R"({"state":7})", "error: invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"state":true})", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"({"state":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"holders":["a"],"state":"busy"})", R"(Busy { holders: ["a"] })"},
      {R"({"state":"busy","holders":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"state":"busy","holders":null})", "error: invalid type: null, expected a sequence"},
  });
}

TEST(PortState, WritesAndLabels) {
  EXPECT_EQ(PortState(PortState::Busy{{"a"}}).to_json(), R"({"state":"busy","holders":["a"]})");
  EXPECT_EQ(PortState(PortState::Idle{}).to_json(), R"({"state":"idle"})");
  // The label joins the holders with a comma and a space. An empty list still gives the
  // parentheses, as the next check shows.
  EXPECT_EQ(PortState(PortState::Busy{{"a", "b"}}).label(), "busy (a, b)");
  EXPECT_EQ(PortState(PortState::Busy{}).label(), "busy ()");
  EXPECT_EQ(PortState(PortState::Faulted{"permission denied"}).label(), "faulted: permission denied");
  EXPECT_EQ(PortState(PortState::Quarantined{"x"}).label(), "quarantined: x");
  EXPECT_EQ(PortState(PortState::Opening{}).label(), "opening");
  // Covers variants with and without fields; the latter consist of the tag alone.
  for (const PortState& s : {PortState(PortState::Absent{}), PortState(PortState::Open{}),
                             PortState(PortState::Busy{{"a"}}), PortState(PortState::Faulted{"e"})})
    check_round_trip(s);
}

// The two optional fields are written differently: an unset time is null, an unset time_ms has no
// key at all. Both must come back as unset.
TEST(SearchMatch, TimeIsNullButTimeMsIsLeftOut) {
  SearchMatch m{10, std::nullopt, std::nullopt, "boot", {}, {"x"}};
  EXPECT_EQ(m.to_json(), R"({"cursor":10,"time":null,"line":"boot","before":[],"after":["x"]})");
  check_round_trip(m);
  m.time = "12:00:01.250";
  m.time_ms = 1700000000000;
  EXPECT_EQ(m.to_json(),
            R"({"cursor":10,"time":"12:00:01.250","time_ms":1700000000000,"line":"boot","before":[],"after":["x"]})");
  check_round_trip(m);
  // An object may leave out time and time_ms, but a list may leave out just time_ms. The reported
  // length is the index of the first element that has no default: with one element the reader
  // stops at time, index 1; with two it fills in time_ms and stops at line, index 3, hence length
  // 3 for a list of two.
  check_rows<SearchMatch>({
      {R"({"cursor":1,"line":"l","before":[],"after":[]})",
       R"(SearchMatch { cursor: 1, time: None, time_ms: None, line: "l", before: [], after: [] })"},
      {R"({"cursor":1,"time":null,"time_ms":null,"line":"l","after":[]})", "error: missing field `before`"},
      {R"([1,null])", "error: invalid length 3, expected struct SearchMatch with 6 elements"},
      {R"([1])", "error: invalid length 1, expected struct SearchMatch with 6 elements"},
      {R"([1,null,null,"l",[],[]])",
       R"(SearchMatch { cursor: 1, time: None, time_ms: None, line: "l", before: [], after: [] })"},
  });
}

TEST(Omitted, ReadsAndWrites) {
  Omitted o{3, 10, 20};
  EXPECT_EQ(o.to_json(), R"({"lines":3,"from":10,"to":20})");
  EXPECT_EQ(o.debug(), "Omitted { lines: 3, from: 10, to: 20 }");
  check_round_trip(o);
  // lines is a u32 while from and to are u64, so 2^32 is refused in the first and accepted in the
  // second. 18446744073709551616 is 2^64, which no longer fits a u64; it is parsed as a floating
  // point number, and the error is about the type, not the range.
  check_rows<Omitted>({
      {R"({"lines":3,"from":10})", "error: missing field `to`"},
      {R"([3,10,20])", "Omitted { lines: 3, from: 10, to: 20 }"},
      {R"({"lines":4294967296,"from":1,"to":2})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"lines":1,"from":4294967296,"to":2})", "Omitted { lines: 1, from: 4294967296, to: 2 }"},
      {R"({"lines":1,"from":18446744073709551616,"to":2})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
  });
}
