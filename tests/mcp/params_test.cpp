// Reading tool arguments into their records: which value is refused first, and the exact
// cause texts agents see.
#include <gtest/gtest.h>

#include "mcp/params.h"
#include "proto/json.h"

namespace {

namespace json = zarv_proto::json;
using namespace zarv_mcp;

// nullopt for no "arguments" member at all.
std::optional<json::Value> args(const char* text) {
  // A null pointer stands for a missing arguments member, which isn't the same input as the JSON
  // text "null"; the cases cover both.
  if (!text) return std::nullopt;
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  // Repeated keys are merged before the value reaches read_params, so the reader meets a key once,
  // with its last value.
  collapse_repeated_keys(*v);
  return *v;
}

// Reduces a read to "ok" or its cause. Its signature is the same for each record type, which lets
// one table hold cases for different records through a plain function pointer.
template <class T>
std::string outcome(const char* text) {
  auto r = read_params<T>(args(text));
  return r ? "ok" : r.error();
}

struct Case {
  const char* what;
  std::string (*read)(const char*);
  const char* arguments;
  const char* expected;
};

// Values are checked in the order of the object's keys, and missing fields are reported after
// that. So {"command":1} complains about the integer although port is absent too, and an empty
// object names port before command.
TEST(ReadParams, CausesAndOrder) {
  // An integer outside the range is an invalid value, anything else unfit is an invalid type.
  // 4294967296 is 2^32, one too many for u32. 2^64 fits no 64-bit integer and is read as floating
  // point, so it is reported as a type error, as is 30.0 despite being whole. For a repeated key,
  // the last value moves into the first place: "x" for timeout_s is met before the 7 for command.
  const Case cases[] = {
      {"exec without arguments", outcome<ExecParams>, nullptr, "missing field `port`"},
      {"exec with null arguments", outcome<ExecParams>, "null", "missing field `port`"},
      {"exec with an empty object", outcome<ExecParams>, "{}", "missing field `port`"},
      {"exec with only port", outcome<ExecParams>, R"({"port":"b"})", "missing field `command`"},
      {"a type error comes before a missing field", outcome<ExecParams>, R"({"command":1})",
       "invalid type: integer `1`, expected a string"},
      {"the first bad value in the object wins", outcome<ExecParams>, R"({"timeout_s":"x","command":5})",
       "invalid type: string \"x\", expected u32"},
      {"unknown keys are skipped, keys are case-sensitive", outcome<ExecParams>,
       R"({"Port":3,"port":"b","command":"ls","extra":{"deep":[1,{"x":null}]}})", "ok"},
      {"timeout_s null is absent", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":null})", "ok"},
      {"timeout_s 0 is given", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":0})", "ok"},
      {"negative u32", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"u32 out of range", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 largest", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":4294967295})", "ok"},
      {"a fraction", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"a whole number written with a fraction", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":30.0})",
       "invalid type: floating point `30.0`, expected u32"},
      {"a whole number written with an exponent", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":3e1})",
       "invalid type: floating point `30.0`, expected u32"},
      {"an integer beyond both 64-bit ranges", outcome<ExecParams>,
       R"({"port":"b","command":"ls","timeout_s":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {"an array for u32", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":[]})",
       "invalid type: sequence, expected u32"},
      {"a string for u32", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":"30"})",
       "invalid type: string \"30\", expected u32"},
      {"an integer for a flag", outcome<ExecParams>, R"({"port":"b","command":"ls","exit_code":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"an object for a flag", outcome<ExecParams>, R"({"port":"b","command":"ls","exit_code":{}})",
       "invalid type: map, expected a boolean"},
      {"null for a required text", outcome<ExecParams>, R"({"port":null,"command":"ls"})",
       "invalid type: null, expected a string"},
      {"a repeated key takes its last value", outcome<ExecParams>, R"({"port":"b","command":"ls","timeout_s":"x","timeout_s":5})",
       "ok"},
      {"a repeated key keeps its first place", outcome<ExecParams>,
       R"({"timeout_s":1,"command":7,"timeout_s":"x"})", "invalid type: string \"x\", expected u32"},
      {"txn_status without ticket", outcome<StatusParams>, "{}", "missing field `ticket`"},
      {"txn_status with ticket null", outcome<StatusParams>, R"({"ticket":null})",
       "invalid type: null, expected u64"},
      {"txn_status with the largest ticket", outcome<StatusParams>, R"({"ticket":18446744073709551615})", "ok"},
      {"txn_status with a negative ticket", outcome<StatusParams>, R"({"ticket":-3})",
       "invalid value: integer `-3`, expected u64"},
      {"read requires since", outcome<ReadParams>, R"({"port":"b"})", "missing field `since`"},
      {"wait does not", outcome<WaitParams>, R"({"port":"b","pattern":"x"})", "ok"},
      {"search does not", outcome<SearchParams>, R"({"port":"b","pattern":"x"})", "ok"},
      {"timeline takes nothing", outcome<TimelineParams>, nullptr, "ok"},
      {"timeline ports true", outcome<TimelineParams>, R"({"ports":true})",
       "invalid type: boolean `true`, expected a sequence"},
      {"timeline ports holding a number", outcome<TimelineParams>, R"({"ports":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"timeline ports as a string", outcome<TimelineParams>, R"({"ports":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {"send with none of its inputs reads", outcome<SendParams>, R"({"port":"b"})", "ok"},
      {"empty strings are texts", outcome<SendParams>, R"({"port":"","line":""})", "ok"},
      {"quotes and controls in a named string are escaped", outcome<PortParams>, "{\"port\":[],\"x\":1}",
       "invalid type: sequence, expected a string"},
      {"a string with a quote", outcome<FloorParams>, R"({"port":"b","reason":"r","seconds":"a\"b\n"})",
       "invalid type: string \"a\\\"b\\n\", expected u32"},
  };
  // The whole text is compared, so the quoting of the offending value is checked along with the
  // cause.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.arguments), c.expected) << c.what;
}

// A successful read must also keep given and absent values apart, which the "ok" of the table
// above can't show.
TEST(ReadParams, ValuesAndAbsence) {
  auto e = read_params<ExecParams>(args(R"({"port":"b","command":"ls -l","timeout_s":0,"exit_code":null})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, "b");
  EXPECT_EQ(e->command, "ls -l");
  // Zero is a value the caller gave and must not turn into absence, whereas the null for exit_code
  // counts as not given.
  EXPECT_EQ(e->timeout_s, 0u);
  EXPECT_FALSE(e->exit_code.has_value());
  EXPECT_FALSE(e->max_bytes.has_value());

  auto t = read_params<TimelineParams>(args(R"({"ports":[]})"));
  ASSERT_TRUE(t);
  // An empty list stays present with no entries, while null leaves the field unset, so code that
  // uses ports can tell the two apart.
  ASSERT_TRUE(t->ports.has_value());
  EXPECT_TRUE(t->ports->empty());
  auto none = read_params<TimelineParams>(args(R"({"ports":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ports.has_value());

  // A repeated key: its last value, read once.
  auto r = read_params<ExecParams>(args(R"({"port":"a","command":"x","port":"b"})"));
  ASSERT_TRUE(r);
  // The second port wins. Without the merging in args the record would be read from an object that
  // still holds both.
  EXPECT_EQ(r->port, "b");
  auto s = read_params<StatusParams>(args(R"({"ticket":18446744073709551615,"wait_s":4294967295})"));
  ASSERT_TRUE(s);
  // The largest ticket doesn't fit a signed 64-bit integer, and a double would round it to 2^64.
  // Getting it back exactly shows that it was kept as an unsigned integer on the way.
  EXPECT_EQ(s->ticket, UINT64_MAX);
  EXPECT_EQ(s->wait_s, UINT32_MAX);
}

// The outer a starts as 1 and ends as the array, yet stays ahead of b, because a key keeps its
// first place. Inside b, x becomes 3 and stays before y; the object within the array is merged as
// well, although it arrives with the later value. The compact text keeps the order of the keys, so
// comparing it checks places as well as values.
TEST(ReadParams, RepeatedKeysCollapseAtEveryDepth) {
  auto v = json::parse_value(R"({"a":1,"b":{"x":1,"y":2,"x":3},"a":[{"k":1,"k":2}]})");
  ASSERT_TRUE(v);
  collapse_repeated_keys(*v);
  EXPECT_EQ(json::to_compact(*v), R"({"a":[{"k":2}],"b":{"x":3,"y":2}})");
}

}  // namespace
