/*
 * Checks the JSON form of the setup records in both directions. The write tests compare to_json()
 * with exact text, which pins key order and the choice between null and a left-out key. The read
 * tests hand rows of JSON and expected text to check_rows, where the expected text is either the
 * debug form of the record or "error: " and the message. The last test sends filled-in records
 * through check_round_trip, so that writer and reader are held to the same format.
 */
#include "proto/setup.h"

#include <gtest/gtest.h>

#include "read_helpers.h"

using namespace zarv_proto;
using namespace zarv_proto::setup;
using proto_test::check_round_trip;
using proto_test::check_rows;

TEST(SetupWrite, NothingLeftOutButRuleFields) {
  // An unset rule field is left out of the object, while an unset optional field of the other
  // records below is written as null. Plain strings, booleans and lists are written even when
  // empty or false.
  EXPECT_EQ(RuleFields{}.to_json(), "{}");
  RuleFields payload_only;
  payload_only.payload = "rm *";
  EXPECT_EQ(payload_only.to_json(), R"({"payload":"rm *"})");
  EXPECT_EQ(PolicyFields{}.to_json(),
            R"({"default":null,"packs":null,"allow":[],"ask":[],"deny":[],"lines":null,"unattended":null,"mode":null,"rate":null})");
  // An engaged but empty packs list is written as [], while unset packs are written as null. The
  // reader keeps the two apart as well, so they must not be merged.
  PolicyFields empty_packs;
  empty_packs.packs = std::vector<std::string>{};
  EXPECT_NE(empty_packs.to_json().find(R"("packs":[])"), std::string::npos);
  EXPECT_EQ(PortFields{}.to_json(),
            R"({"description":null,"baud":null,"autostart":false,"eol":null,"prompt":null,"pacing":null,"reset":null,)"
            R"("bootloader":null,"redact":[]})");
  DeviceInfo builtin;
  builtin.node = "/dev/ttyS0";
  builtin.name = "ttyS0";
  builtin.system = true;
  EXPECT_EQ(builtin.to_json(),
            R"({"node":"/dev/ttyS0","name":"ttyS0","label":"","identity":"","product":null,"manufacturer":null,"vid":null,)"
            R"("pid":null,"serial":null,"location":null,"driver":null,"port":null,"system":true,"holders":[]})");
  // Numbers are written in decimal, so 0x403 comes out as 1027.
  DeviceInfo ftdi = builtin;
  ftdi.vid = 0x403;
  EXPECT_NE(ftdi.to_json().find(R"("vid":1027)"), std::string::npos);
  JournalEntry e;
  EXPECT_NE(e.to_json().find(R"("text":"")"), std::string::npos);
  // match_key gives the position of the key in the order the fields are written, or the field
  // count when nothing matches. PortFields has nine fields, so "baud" is 1, "redact" is 8 and an
  // unknown key is 9. The match is exact: case, a trailing space or a cut-off name makes it fail.
  EXPECT_EQ(PortFields::match_key("baud"), 1u);
  EXPECT_EQ(PortFields::match_key("Baud"), 9u);
  EXPECT_EQ(PortFields::match_key("baud "), 9u);
  EXPECT_EQ(PortFields::match_key("bau"), 9u);
  EXPECT_EQ(PortFields::match_key("redact"), 8u);
  EXPECT_EQ(DeviceInfo::match_key("holders"), 13u);
  EXPECT_EQ(PolicyFields::match_key("rate"), 8u);
  EXPECT_EQ(JournalEntry::match_key(""), 9u);
}

TEST(SetupRead, PortFieldsAndEntries) {
  const std::string none =
      "PortFields { description: None, baud: None, autostart: false, eol: None, prompt: None, pacing: None, reset: None, "
      "bootloader: None, redact: [] }";
  // In an object, the optional fields may be absent or null, but autostart and redact must be
  // there. In a list, the length in the error is the index of the first element that is needed and
  // not found: description may be left out, so both [] and [null] stop at baud, index 1, and eight
  // elements stop at redact, index 8. Unknown keys are skipped along with their nested values, but
  // a repeated known key is an error. The two large numbers sit on either side of the u32 limit.
  check_rows<PortFields>({
      {R"({"autostart":false,"redact":[]})", none},
      {R"({"autostart":false,"redact":[],"baud":null})", none},
      {R"({"autostart":false,"redact":[],"baud":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"autostart":false,"redact":[],"baud":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"autostart":false,"redact":[],"baud":4294967295})",
       "PortFields { description: None, baud: Some(4294967295), autostart: false, eol: None, prompt: None, pacing: None, "
       "reset: None, bootloader: None, redact: [] }"},
      {R"({})", "error: missing field `autostart`"},
      {R"({"autostart":true})", "error: missing field `redact`"},
      {R"({"autostart":"true","redact":[]})", "error: invalid type: string \"true\", expected a boolean"},
      {R"([])", "error: invalid length 1, expected struct PortFields with 9 elements"},
      {R"([null])", "error: invalid length 1, expected struct PortFields with 9 elements"},
      {R"(["d",1,true,null,null,null,null,null])", "error: invalid length 8, expected struct PortFields with 9 elements"},
      {R"(["d",1,true,null,null,null,null,null,["x"]])",
       R"(PortFields { description: Some("d"), baud: Some(1), autostart: true, eol: None, prompt: None, pacing: None, )"
       R"(reset: None, bootloader: None, redact: ["x"] })"},
      {R"(["d",1,true,null,null,null,null,null,[],0])", "error: invalid length 10, expected 9 elements in sequence"},
      {R"({"autostart":false,"autostart":false,"redact":[]})", "error: duplicate field `autostart`"},
      {R"({"autostart":false,"redact":[],"AutoStart":{"x":[1]},"":5})", none},
      {R"(5)", "error: invalid type: integer `5`, expected struct PortFields"},
  });
  // A fault inside the nested fields object is reported with its own message. Values are checked
  // as they are met and absent fields only at the end, which is why "fields":"x" is reported ahead
  // of the absent binding.
  check_rows<PortEntry>({
      {R"({"name":"a","binding":"b","bound_by":"serial","fields":{"autostart":true},"has_policy":false})",
       "error: missing field `redact`"},
      {R"({"name":"a","fields":"x"})", "error: invalid type: string \"x\", expected struct PortFields"},
      {R"({})", "error: missing field `name`"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct PortEntry"},
      {R"(["a","b","c",{"autostart":true,"redact":[]}])", "error: invalid length 4, expected struct PortEntry with 5 elements"},
  });
}

TEST(SetupRead, DevicesAndJournal) {
  const std::string base = R"("node":"/dev/ttyUSB0","name":"ttyUSB0","label":"FT232R","identity":"A1","system":false)";
  // The base object has just the fields that must be present. An absent holders reads as an empty
  // list, but null is refused there, although null is fine for the optional fields. The limits
  // differ by field: vid stops at 65535 and location at 4294967295.
  check_rows<DeviceInfo>({
      {"{" + base + "}",
       R"(DeviceInfo { node: "/dev/ttyUSB0", name: "ttyUSB0", label: "FT232R", identity: "A1", product: None, )"
       R"(manufacturer: None, vid: None, pid: None, serial: None, location: None, driver: None, port: None, system: false, )"
       R"(holders: [] })"},
      {"{" + base + R"(,"holders":null})", "error: invalid type: null, expected a sequence"},
      {"{" + base + R"(,"holders":[1]})", "error: invalid type: integer `1`, expected a string"},
      {"{" + base + R"(,"vid":65536})", "error: invalid value: integer `65536`, expected u16"},
      {"{" + base + R"(,"location":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({})", "error: missing field `node`"},
      {R"(["n","m","l","i",null,null,null,null,null,null,null,null])",
       "error: invalid length 12, expected struct DeviceInfo with 14 elements"},
      {R"(["n","m","l","i",null,null,65535,null,null,null,null,null,true,["x"],1])",
       "error: invalid length 15, expected 14 elements in sequence"},
  });
  // Thirteen elements are enough because only holders, the fourteenth, is left to its default. The
  // twelve-element row above fails since system, index 12, has none. 65535 is the largest vid
  // accepted.
  EXPECT_EQ(proto_test::read_as<DeviceInfo>(R"(["n","m","l","i",null,null,65535,null,null,null,null,null,true])")
                .find("vid: Some(65535)") != std::string::npos,
            true);
  // 4294967296 is one more than a u32 can hold, so this row fails if time_ms is ever narrowed from
  // u64.
  check_rows<JournalEntry>({
      {R"({"time_ms":4294967296,"port":"p","kind":"write","text":""})",
       R"(JournalEntry { time_ms: 4294967296, port: "p", kind: "write", text: "", principal: None, action: None, )"
       R"(payload: None, outcome: None, decision: None })"},
      {R"({"text":"x"})", "error: missing field `time_ms`"},
      {R"({"time_ms":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"([1,"p","k","t",null,null,null,null])", "error: invalid length 8, expected struct JournalEntry with 9 elements"},
  });
}

TEST(SetupRead, PolicyRecords) {
  const std::string empty =
      "PolicyFields { default: None, packs: None, allow: [], ask: [], deny: [], lines: None, unattended: None, mode: None, "
      "rate: None }";
  // No policy field has to be present, so {} and [] give the same empty record and a list may stop
  // early, as the three-element row does. Null packs read as None but [] as Some([]). A rate may
  // be null, yet once it is an object or a list both of its numbers are needed.
  check_rows<PolicyFields>({
      {"{}", empty},
      {"[]", empty},
      {R"({"packs":null})", empty},
      {R"({"packs":[]})",
       "PolicyFields { default: None, packs: Some([]), allow: [], ask: [], deny: [], lines: None, unattended: None, mode: "
       "None, rate: None }"},
      {R"(["ask",["base"],[{"payload":"rm"}]])",
       R"(PolicyFields { default: Some("ask"), packs: Some(["base"]), allow: [RuleFields { principal: None, kind: None, )"
       R"(context: None, payload: Some("rm"), unless: None }], ask: [], deny: [], lines: None, unattended: None, mode: None, )"
       R"(rate: None })"},
      {R"([null,null,[],[],[],null,null,null,null,1])", "error: invalid length 10, expected 9 elements in sequence"},
      {R"({"allow":[],"allow":[]})", "error: duplicate field `allow`"},
      {R"({"allow":null})", "error: invalid type: null, expected a sequence"},
      {R"({"allow":[{"kind":5}]})", "error: invalid type: integer `5`, expected a string"},
      {R"({"rate":null})", empty},
      {R"({"rate":{}})", "error: missing field `txn_per_min`"},
      {R"({"rate":{"txn_per_min":1}})", "error: missing field `bytes_per_min`"},
      {R"({"rate":[1]})", "error: invalid length 1, expected struct RateFields with 2 elements"},
      {R"({"rate":{"txn_per_min":-1,"bytes_per_min":1}})", "error: invalid value: integer `-1`, expected u32"},
      {R"("x")", "error: invalid type: string \"x\", expected struct PolicyFields"},
  });
  check_rows<RuleFields>({
      {R"({"other":[1,2]})", "RuleFields { principal: None, kind: None, context: None, payload: None, unless: None }"},
      {R"([null,null,null,null,null,null])", "error: invalid length 6, expected 5 elements in sequence"},
      {R"(7)", "error: invalid type: integer `7`, expected struct RuleFields"},
  });
  // Unlike the lists in a policy, rules must be present even when empty. The wrong type of default
  // is reported before the absent name, because the value is read first.
  check_rows<PackInfo>({
      {R"({"name":"n","action":"deny","title":"t","summary":"s","default":true})", "error: missing field `rules`"},
      {R"({"name":"n","action":"deny","title":"t","summary":"s","default":true,"rules":[]})",
       R"(PackInfo { name: "n", action: "deny", title: "t", summary: "s", default: true, rules: [] })"},
      {R"({"default":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({})", "error: missing field `name`"},
  });
  // ports may be left out in both the object and the list form, but an explicit null is refused.
  check_rows<AgentTrust>({
      {R"({"name":"a","trust":"high"})", R"(AgentTrust { name: "a", trust: "high", ports: [] })"},
      {R"(["a","high"])", R"(AgentTrust { name: "a", trust: "high", ports: [] })"},
      {R"({"name":"a","trust":"high","ports":null})", "error: invalid type: null, expected a sequence"},
      {R"(["a"])", "error: invalid length 1, expected struct AgentTrust with 3 elements"},
      {R"({"name":"a"})", "error: missing field `trust`"},
  });
}

TEST(SetupWrite, RoundTrips) {
  PolicyFields p;
  // The member is called default_action because default is a C++ keyword; its JSON key is still
  // "default".
  p.default_action = "ask";
  p.packs = std::vector<std::string>{"base", "net"};
  RuleFields r;
  r.principal = "claude*";
  r.unless = "^ls";
  // The second rule has nothing set and is written as {}, so this also checks that an empty rule
  // keeps its place in the list.
  p.allow = {r, RuleFields{}};
  p.rate = RateFields{10, 4096};
  check_round_trip(p);
  check_round_trip(PolicyFields{});
  // These records are filled by position, so reordering members in the structs would shift values
  // here, and between neighbouring strings the compiler would not notice.
  PortEntry e{"board", "serial A1", "serial", PortFields{"d", 115200, true, "crlf", "# ", "10ms", "rts", "dtr", {"pw.*"}}, true};
  check_round_trip(e);
  DeviceInfo d{"/dev/ttyUSB0", "ttyUSB0", "FT232R (0403:6001)", "A1", "FT232R", "FTDI", 0x403, 0x6001, "A1", 0x1410000,
               "ftdi_sio", "board", false, {"screen (pid 3)"}};
  check_round_trip(d);
  check_round_trip(PackInfo{"net", "ask", "Network", "Network tools", true, {r}});
  check_round_trip(AgentTrust{"claude", "high", {"a", "b"}});
  check_round_trip(JournalEntry{1, "p", "write", "", "claude", "exec", "ls", "allowed", "once"});
}
