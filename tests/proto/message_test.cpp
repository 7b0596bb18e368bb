/*
 * Checks that requests and replies turn into JSON text and back without loss, and that the exact
 * words, errors and debug text stay fixed. Sample messages come from every_kind, get random leaves
 * through a parsed JSON tree, and are then written, read again and compared. Two fixed tables go
 * the other way, from a given text to the debug form or error that reading it must yield. The
 * written text is also compared with Python's json module, and damaged text is fed to both readers
 * to see that they return a result. The random tests share no state: each seeds its own generator.
 */
#include <random>

#include <gtest/gtest.h>

#include "every_kind.h"
#include "oracle.h"
#include "proto/reply.h"
#include "proto/request.h"
#include "random_values.h"

using namespace zarv_proto;
using proto_test::Value;
using proto_test::every_kind;

namespace {

// Every kind, with its texts and numbers filled at random.
template <class T>
std::vector<T> random_messages(std::mt19937& rng) {
  std::vector<T> out;
  for (const T& m : every_kind<T>()) {
    // The message is changed as a JSON tree, not as a C++ object, so one template serves both
    // Request and Reply. Parsing is dereferenced unchecked because the text was just written by
    // to_json.
    Value v = *json::parse_value(m.to_json());
    proto_test::randomize_leaves(v, rng);
    auto back = T::from_value(std::move(v));
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a message.
    EXPECT_TRUE(back.has_value()) << m.to_json() << ": " << back.error().text();
    // If the random form is refused, the plain sample takes its place. The failure is already
    // recorded, and the list keeps one entry for each sample, in the same order.
    out.push_back(back ? std::move(*back) : m);
  }
  return out;
}

// The list form of a written message: the tag, then the values in key order.
std::string list_form(const std::string& object_json) {
  // The tree needs a name because as_object points into it and the loop moves the values out. For
  // example {"type":"tail","port":"p","lines":10,"max_bytes":100,"ts":true} becomes
  // ["tail","p",10,100,true]. The places are right only when the writer puts out the fields in
  // declared order and leaves no gap: a field missing from the object shifts the values after it.
  Value v = *json::parse_value(object_json);
  json::Array a;
  for (auto& [k, e] : *v.as_object()) a.push_back(std::move(e));
  return json::to_compact(Value(std::move(a)));
}

template <class T>
std::string read_text(std::string_view text) {
  // Both outcomes are folded into one string, so a table row needs a single expected text. The
  // "error: " prefix keeps a refusal apart from a message's debug form.
  auto r = T::from_json(text);
  return r ? r->debug() : "error: " + r.error().text();
}

}  // namespace

TEST(Messages, KindsAndTagsAreInTheirOrder) {
  // The name table and the variant must grow together, so both are held to the same count. A few
  // fixed places, among them the last one (54 of 55, counting from zero), catch a kind inserted or
  // moved in the middle.
  EXPECT_EQ(std::size(Request::TAGS), 55u);
  EXPECT_EQ(std::variant_size_v<Request::Variant>, 55u);
  EXPECT_EQ(Request::TAGS[0], "hello");
  EXPECT_EQ(Request::TAGS[33], "devices");
  EXPECT_EQ(Request::TAGS[54], "watch");
  EXPECT_EQ(std::size(Reply::TAGS), 31u);
  EXPECT_EQ(std::variant_size_v<Reply::Variant>, 31u);
  EXPECT_EQ(Reply::TAGS[12], "txn");
  EXPECT_EQ(Reply::TAGS[30], "token_created");
  // Equal counts do not show that a kind is paired with its own name, so the last one is also
  // asked for its tag.
  EXPECT_EQ(Request(Request::Watch{}).tag(), "watch");
}

TEST(Messages, EveryKindRoundTripsInObjectAndListForm) {
  // The fixed seed repeats the same engine draws on each run, so a failure can be reproduced. The
  // generator lives outside the loop, so later rounds go on with new draws instead of repeating
  // the first.
  std::mt19937 rng(5);
  for (int round = 0; round < 5; ++round) {
    for (const Request& r : random_messages<Request>(rng)) {
      std::string j = r.to_json();
      auto back = Request::from_json(j);
      // A fatal assertion, because the next line dereferences the result.
      ASSERT_TRUE(back.has_value()) << j << ": " << back.error().text();
      EXPECT_EQ(*back, r) << j;
      // This needs samples that leave ticket_notice unset. An exec with it set would be written
      // with a sixth value, and the list reader takes five.
      auto from_list = Request::from_json(list_form(j));
      ASSERT_TRUE(from_list.has_value()) << list_form(j) << ": " << from_list.error().text();
      EXPECT_EQ(*from_list, r) << list_form(j);
    }
    for (const Reply& r : random_messages<Reply>(rng)) {
      // Compact and indented text must read back to the same message, so white space between
      // tokens may not matter to the reader.
      for (const std::string& j : {r.to_json(), r.to_json_pretty()}) {
        auto back = Reply::from_json(j);
        ASSERT_TRUE(back.has_value()) << j << ": " << back.error().text();
        EXPECT_EQ(*back, r) << j;
      }
      // For example, a txn with only port, status, context and elapsed_ms set would give four
      // values, while the list row in the reading table has twelve, with null in each gap.
      if (r.tag() == "txn") continue;  // absent optionals are left out, so no fixed list shape
      std::string l = list_form(r.to_json());
      auto from_list = Reply::from_json(l);
      ASSERT_TRUE(from_list.has_value()) << l << ": " << from_list.error().text();
      EXPECT_EQ(*from_list, r) << l;
    }
  }
}

TEST(Messages, WritersMatchPythonJson) {
  std::mt19937 rng(11);
  // The two vectors run in parallel: entry i of both belongs to the same message.
  std::vector<std::string> compact, indented;
  for (int round = 0; round < 3; ++round) {
    for (const Request& r : random_messages<Request>(rng)) {
      compact.push_back(r.to_json());
      // An empty string holds the request's place, since only replies have their indented form
      // compared here. Without it the later entries would no longer line up with compact.
      indented.push_back("");
    }
    for (const Reply& r : random_messages<Reply>(rng)) {
      compact.push_back(r.to_json());
      indented.push_back(r.to_json_pretty());
    }
  }
  // All the texts go to Python in one run, so the interpreter starts once and not once for each
  // message.
  auto dumps = proto_test::python_dumps(compact);
  // python_dumps returns an empty vector on failure. The test must stop here then, or the loop
  // would index past its end.
  ASSERT_EQ(dumps.size(), compact.size());
  for (size_t i = 0; i < compact.size(); ++i) {
    EXPECT_EQ(dumps[i].first, compact[i]);
    // Skips the requests' placeholders. An indented reply is never empty, as it holds at least its
    // tag.
    if (!indented[i].empty()) {
      EXPECT_EQ(dumps[i].second, indented[i]);
    }
  }
}

TEST(Messages, WrittenForms) {
  EXPECT_EQ(Request(Request::Ports{}).to_json(), R"({"type":"ports"})");
  // An unset grep is written as null and not left out, so the object still has four values after
  // the tag and its list form keeps the places.
  EXPECT_EQ(Request(Request::Timeline{{"a"}, Since::Head{}, std::nullopt, 100}).to_json(),
            R"({"type":"timeline","ports":["a"],"since":{"kind":"head"},"grep":null,"max_bytes":100})");
  EXPECT_EQ(Request(Request::CreateToken{"t", "agent", std::nullopt, std::nullopt}).to_json(),
            R"({"type":"create_token","name":"t","role":"agent","ports":null,"expires_s":null})");
  EXPECT_EQ(Request(Request::Decide{7, control::Decision::Always}).to_json(),
            R"({"type":"decide","ticket":7,"decision":"always"})");
  // A field added later is written only when it is used: a write that does not ask for the
  // ticket ahead is written as before.
  Request::Exec exec{"b", "ls", 1000, 64, false};
  EXPECT_EQ(Request(exec).to_json(),
            R"({"type":"exec","port":"b","command":"ls","timeout_ms":1000,"max_bytes":64,"exit_code":false})");
  // Setting the flag adds one key at the end and leaves the text before it unchanged.
  exec.ticket_notice = true;
  EXPECT_EQ(Request(exec).to_json(),
            R"({"type":"exec","port":"b","command":"ls","timeout_ms":1000,"max_bytes":64,"exit_code":false,)"
            R"("ticket_notice":true})");
  std::string ok = Reply(Reply::Ok{}).to_json();
  EXPECT_EQ(ok, R"({"type":"ok"})");
  // Thirteen bytes are just the object: the writer ends without a newline.
  EXPECT_EQ(ok.size(), 13u);
  EXPECT_EQ(Reply(Reply::Ok{}).to_json_pretty(), "{\n  \"type\": \"ok\"\n}");
  EXPECT_EQ(Reply(Reply::Skipped{0, 4096}).to_json(), R"({"type":"skipped","from":0,"to":4096})");
  EXPECT_EQ(Reply(Reply::Skipped{0, 4096}).debug(), "Skipped { from: 0, to: 4096 }");
  EXPECT_EQ(Reply(Reply::Ok{}).debug(), "Ok");
  auto txn = control::TxnResult::make("p", control::TxnStatus::Done, control::Context::Linux);
  txn.elapsed_ms = 12;
  // Only the set fields of a txn are written, unlike the null of an unset grep above. The debug
  // form below still names all twelve fields, with None for the unset ones.
  EXPECT_EQ(Reply(Reply::Txn{txn}).to_json(), R"({"type":"txn","port":"p","status":"done","context":"linux","elapsed_ms":12})");
  EXPECT_EQ(Reply(Reply::Txn{txn}).debug(),
            R"(Txn(TxnResult { port: "p", status: Done, ticket: None, reason: None, output: None, exit_code: None, )"
            R"(prompt: None, context: Linux, cursor_start: None, cursor_end: None, omitted: None, elapsed_ms: 12 }))");
  // The unset omitted is written as null even in the last place, where dropping it would be easy
  // to overlook.
  std::string text = Reply(Reply::Text{"p", PortState::Open{}, "x", 1, 2, 3, 4, std::nullopt}).to_json();
  EXPECT_TRUE(text.ends_with(R"("lines":4,"omitted":null})")) << text;
  std::string waited = Reply(Reply::Waited{"p", PortState::Open{}, false, std::nullopt, std::nullopt, "", 0, std::nullopt}).to_json();
  EXPECT_NE(waited.find(R"("line":null,"at":null)"), std::string::npos) << waited;
  Reply::Policy pol;
  // The ports go in as b, then a, and must come out as a, then b: the written order follows the
  // key and not the order of insertion, so equal policies give equal text.
  pol.ports["b"] = {};
  pol.ports["a"] = {};
  std::string pj = Reply(pol).to_json();
  EXPECT_LT(pj.find(R"("a":)"), pj.find(R"("b":)"));
  Reply who = Reply::Who{"p", 1, {}, control::Mode::Shared{}, false};
  // An empty list stays visible as [], and the indented form keeps it on one line instead of
  // breaking it between the brackets.
  EXPECT_NE(who.to_json().find(R"("agents":[])"), std::string::npos);
  EXPECT_NE(who.to_json_pretty().find("\"agents\": [],\n"), std::string::npos);
  Reply token = Reply::TokenCreated{"laptop", "zt_s3cr3t", {}};
  std::string shown = token.debug();
  // The whole debug text is searched first, so the secret may not show up under another field
  // either. The next check then fixes what stands in its place, without quotes.
  EXPECT_EQ(shown.find("zt_s3cr3t"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(TokenCreated { name: "laptop", secret: <redacted>, remote: RemoteState {)"), std::string::npos)
      << shown;
  // Only the typed data is hidden. The ticket number stays, so the debug text still tells which
  // request it was.
  std::string typed = Request(Request::SecretInput{3, "hunter2"}).debug();
  EXPECT_EQ(typed, "SecretInput { ticket: 3, data: <redacted> }");
}

// The tag may stand anywhere in the object, and unknown keys are skipped. A bad tag is reported as
// soon as it is met, even if the text breaks off later, as in {"type":5,"port": with no end.
// Errors inside a variant come before a complaint about trailing text: {"type":"who"} x reports
// the missing port, while {"type":"ports"}{} has no field to miss and reports the trailing
// characters.
TEST(Messages, TopLevelReadingTable) {
  struct Row {
    std::string json;
    // Tag and syntax errors end with a position, while errors from a variant's own fields have
    // none. The column counts from one: in {"type":"ports","type":"ports"} the second key fills
    // columns 17 to 22, and the duplicate is reported at 22, its closing quote.
    std::string expect;
  };
  // List lengths leave out the tag. Too many values give "expected 5 elements in sequence"; too
  // few name the variant. The length reported for a short list is the place of the first value
  // that could not be filled, not always the number given: ["grant_key","n","r"] has two values,
  // but the missing ports counts as None and the missing key sits at place 3, hence 3. The
  // timeline row with two values reports 2, as its grep is not filled in that way.
  const Row requests[] = {
      {R"({"port":"a","type":"release_floor"})", R"(ReleaseFloor { port: "a" })"},
      {R"({"type":"ports","port":"x"})", "Ports"},
      {R"(["ports"])", "Ports"},
      {R"(["ports",null])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"(["tail","p",10,100,true])", R"(Tail { port: "p", lines: 10, max_bytes: 100, ts: true })"},
      {R"({})", "error: missing field `type` at line 1 column 2"},
      {R"([])", "error: missing field `type` at line 1 column 2"},
      {R"({"port":"a"})", "error: missing field `type` at line 1 column 12"},
      {R"({"type":"ports","type":"ports"})", "error: duplicate field `type` at line 1 column 22"},
      {R"({"Type":"ports"})", "error: missing field `type` at line 1 column 16"},
      {R"({"\u0074ype":"p\u006frts"})", "Ports"},
      {R"({"type":"Ports"})", "error: unknown variant `Ports`, expected one of `hello`, `ports`, `attach`, `detach`, `break`, "
                              "`reload`, `status`, `tail`, `read`, `search`, `wait`, `timeline`, `exec`, `send`, `reset`, "
                              "`request_floor`, `release_floor`, `request_secret`, `txn_status`, `read_skill`, `propose_skill`, "
                              "`approvals`, `decide`, `secret_input`, `delegate`, `take_back`, `observe`, `share`, `freeze`, "
                              "`thaw`, `let_go`, `yield`, `who`, `devices`, `get_config`, `set_port`, `remove_port`, `recent`, "
                              "`get_policy`, `set_policy`, `set_agent`, `test_policy`, `skills`, `get_skill`, `save_skill`, "
                              "`drop_proposal`, `get_remote`, `set_remote`, `switch_remote`, `create_token`, `grant_key`, "
                              "`revoke_access`, `add_bench_mac`, `remove_bench_mac`, `watch` at line 1 column 15"},
      {R"({"type":5,"port":)", "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "error: invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":{}})", "error: invalid type: map, expected variant identifier at line 1 column 8"},
      {R"("ports")", "error: invalid type: string \"ports\", expected internally tagged enum Request at line 1 column 7"},
      {R"(true)", "error: invalid type: boolean `true`, expected internally tagged enum Request at line 1 column 4"},
      {"{\"type\":\"ports\"}\n", "Ports"},
      {R"({"type":"ports"}{})", "error: trailing characters at line 1 column 17"},
      {R"({"type":"who"} x)", "error: missing field `port`"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      // Variant readers.
      {R"({"type":"attach","port":"a","from":{"kind":"head"}})", "error: missing field `read_only`"},
      {R"({"type":"exec"})", "error: missing field `port`"},
      {R"({"type":"exec","port":"p","command":"c","max_bytes":1})", "error: missing field `timeout_ms`"},
      {R"({"type":"exec","command":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"type":"exec","port":"p","port":5})", "error: duplicate field `port`"},
      {R"(["exec","p","c",1,2,true,null])", "error: invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"hello","proto":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello","proto":1})", "error: missing field `client`"},
      {R"({"type":"hello","proto":1,"client":"cli","x":{"y":[null]}})", R"(Hello { proto: 1, client: "cli" })"},
      {R"(["hello"])", "error: invalid length 0, expected struct variant Request::Hello with 2 elements"},
      {R"(["who","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"({"type":"who","Port":"a"})", "error: missing field `port`"},
      {R"({"type":"timeline","ports":[],"since":{"kind":"start"},"max_bytes":1})",
       "Timeline { ports: [], since: Start, grep: None, max_bytes: 1 }"},
      {R"({"type":"timeline","ports":"a"})", "error: invalid type: string \"a\", expected a sequence"},
      {R"({"type":"timeline","grep":null,"grep":"x"})", "error: duplicate field `grep`"},
      {R"(["timeline",["a"],{"kind":"head"},null,1000])", R"(Timeline { ports: ["a"], since: Head, grep: None, max_bytes: 1000 })"},
      {R"(["timeline",["a"],{"kind":"head"}])", "error: invalid length 2, expected struct variant Request::Timeline with 4 elements"},
      {R"({"type":"read","port":"p","since":"10m"})", "error: invalid type: string \"10m\", expected adjacently tagged enum Since"},
      {R"({"type":"tail","port":"p","lines":1,"max_bytes":1,"ts":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"delegate","port":"p","agent":"a","seconds":-5})", "error: invalid value: integer `-5`, expected u32"},
      {R"(["send","p",{"kind":"line","text":"ls"}])", R"(Send { port: "p", input: Line { text: "ls" } })"},
      {R"({"type":"send","port":"p","input":{"kind":"line","text":"ls"},"ticket_notice":true})",
       R"(Send { port: "p", input: Line { text: "ls" }, ticket_notice: true })"},
      {R"(["send","p",{"kind":"line","text":"ls"},true])", "error: invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"send","port":"p","input":{"kind":"bell"}})",
       "error: unknown variant `bell`, expected one of `line`, `raw`, `ctrl`"},
      {R"({"type":"recent","limit":20})", "Recent { limit: 20, agents_only: false }"},
      {R"(["recent",20])", "Recent { limit: 20, agents_only: false }"},
      {R"({"type":"recent","limit":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"type":"switch_remote","on":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"grant_key","name":"n","role":"r","key":"k"})", R"(GrantKey { name: "n", role: "r", ports: None, key: "k" })"},
      {R"({"type":"grant_key","name":"n","role":"r","key":"k","ports":[]})",
       R"(GrantKey { name: "n", role: "r", ports: Some([]), key: "k" })"},
      {R"({"type":"grant_key","key":"k","ports":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"type":"grant_key","name":"n","key":"k"})", "error: missing field `role`"},
      {R"(["grant_key","n","r",null])", "error: invalid length 3, expected struct variant Request::GrantKey with 4 elements"},
      {R"(["grant_key","n","r"])", "error: invalid length 3, expected struct variant Request::GrantKey with 4 elements"},
      {R"(["test_policy","p","a"])", "error: invalid length 3, expected struct variant Request::TestPolicy with 5 elements"},
      {R"(["test_policy","p","a",null,"ls"])", R"(TestPolicy { port: "p", agent: "a", kind: None, command: "ls", context: None })"},
      {R"({"type":"test_policy","port":"p","agent":"a","command":"ls","context":"linux"})",
       R"(TestPolicy { port: "p", agent: "a", kind: None, command: "ls", context: Some(Linux) })"},
      {R"(["set_port","n"])", "error: invalid length 1, expected struct variant Request::SetPort with 4 elements"},
      {R"({"type":"set_port","name":"n","fields":null})", "error: invalid type: null, expected struct PortFields"},
      {R"({"type":"set_port","name":"n"})", "error: missing field `fields`"},
      {R"({"type":"create_token","name":"n","role":"r","expires_s":-5})", "error: invalid value: integer `-5`, expected u64"},
      {R"({"type":"propose_skill","port":"p","Notes":"x"})", "error: missing field `notes`"},
      {R"({"type":"decide","ticket":1,"decision":{"deny":{}}})", "Decide { ticket: 1, decision: Deny }"},
      {R"({"type":"watch"})", "Watch { notifications: false }"},
      {R"(["watch"])", "Watch { notifications: false }"},
      {R"(["watch",true,1])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["save_skill","p",null,"n"])", "error: invalid length 3, expected struct variant Request::SaveSkill with 4 elements"},
  };
  // Wrong types and duplicates are reported as the keys are met, before missing fields: an exec
  // with command 5 fails on the type although port is absent too. For grant_key, absent ports read
  // as None but [] as Some([]), and the two must stay distinct. Flags that default to false differ
  // in list form: recent and watch take theirs as a further value, while ticket_notice is refused
  // there.
  for (const auto& r : requests) EXPECT_EQ(read_text<Request>(r.json), r.expect) << r.json;

  // Duplicates are treated in two ways. A repeated field such as ticket is an error, but a
  // repeated key in the policy's ports map replaces the earlier entry: b first has mode "x", then
  // {}, and shows mode None. Waited may omit its optional fields as an object, yet as a list it
  // needs all eight values: seven and nine are both refused. Number errors name the exact type,
  // and 4294967296 is one more than a u32 can hold.
  const Row replies[] = {
      {R"({"text":"t","lines":1,"type":"timeline","omitted":0})", R"(Timeline { text: "t", lines: 1, omitted: 0 })"},
      {R"({"type":"ok","port":"x","extra":[1,{}]})", "Ok"},
      {R"(["ok"])", "Ok"},
      {R"(["ok",null])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"o\u006b"})", "Ok"},
      {R"({"type":"OK"})", "error: unknown variant `OK`, expected one of `welcome`, `ports`, `attached`, `port_state`, "
                           "`skipped`, `status`, `ok`, `error`, `text`, `matches`, `waited`, `timeline`, `txn`, `tickets`, "
                           "`ticket`, `ticket_closed`, `floor`, `agent_activity`, `who`, `devices`, `config`, `recent`, "
                           "`overview`, `policy`, `policy_test`, `skills`, `skill`, `skill_text`, `skill_proposed`, "
                           "`remote`, `token_created` at line 1 column 12"},
      {R"({"type":" ok"})", "error: unknown variant ` ok`, expected one of `welcome`, `ports`, `attached`, `port_state`, "
                            "`skipped`, `status`, `ok`, `error`, `text`, `matches`, `waited`, `timeline`, `txn`, `tickets`, "
                            "`ticket`, `ticket_closed`, `floor`, `agent_activity`, `who`, `devices`, `config`, `recent`, "
                            "`overview`, `policy`, `policy_test`, `skills`, `skill`, `skill_text`, `skill_proposed`, "
                            "`remote`, `token_created` at line 1 column 13"},
      {R"(6)", "error: invalid type: integer `6`, expected internally tagged enum Reply at line 1 column 1"},
      {R"({"port":5,"type":"skill_text"})", "error: invalid type: integer `5`, expected a string"},
      {R"({"port":5,"type":"skill_text"} trailing)", "error: invalid type: integer `5`, expected a string"},
      {R"({"type":"txn","port":"p","status":"done","context":"linux","elapsed_ms":12})",
       R"(Txn(TxnResult { port: "p", status: Done, ticket: None, reason: None, output: None, exit_code: None, prompt: None, )"
       R"(context: Linux, cursor_start: None, cursor_end: None, omitted: None, elapsed_ms: 12 }))"},
      {R"({"type":"txn","port":"p","status":"done","context":"linux"})", "error: missing field `elapsed_ms`"},
      {R"(["txn","p","done",null,null,null,null,null,"linux",null,null,null,5])",
       R"(Txn(TxnResult { port: "p", status: Done, ticket: None, reason: None, output: None, exit_code: None, prompt: None, )"
       R"(context: Linux, cursor_start: None, cursor_end: None, omitted: None, elapsed_ms: 5 }))"},
      {R"({"type":"waited","port":"p","state":{"state":"open"},"matched":true,"text":"","next":1})",
       R"(Waited { port: "p", state: Open, matched: true, line: None, at: None, text: "", next: 1, omitted: None })"},
      {R"(["waited","p",{"state":"open"},true,null,null,"",1])",
       "error: invalid length 7, expected struct variant Reply::Waited with 8 elements"},
      {R"(["waited","p",{"state":"open"},true,null,null,"",1,null,0])",
       "error: invalid length 9, expected 8 elements in sequence"},
      {R"({"type":"who","port":"p","humans":1,"mode":{"kind":"shared"},"frozen":false})", "error: missing field `agents`"},
      {R"({"type":"floor","port":"p","mode":{"kind":"shared"}})", "error: missing field `frozen`"},
      {R"({"type":"floor","frozen":true})", "error: missing field `port`"},
      {R"({"type":"ticket_closed","ticket":1,"ticket":1})", "error: duplicate field `ticket`"},
      {R"({"type":"status","ports":-1})", "error: invalid value: integer `-1`, expected usize"},
      {R"({"type":"status","ports":1.5})", "error: invalid type: floating point `1.5`, expected usize"},
      {R"({"type":"status","pid":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"status","started":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"error","message":null})", "error: invalid type: null, expected a string"},
      {R"({"type":"overview","ports":[],"agents":null})", "error: invalid type: null, expected a sequence"},
      {R"(["devices",[]])", "Devices { devices: [] }"},
      {R"(["devices",[],[]])", "error: invalid length 2, expected 1 element in sequence"},
      {R"({"type":"policy_test","action":"allow","why":"w","context":"linux","notes":[],"extra":{"a":[null]}})",
       R"(PolicyTest { action: "allow", why: "w", context: Linux, notes: [] })"},
      {R"({"type":"policy","path":"p","global":{},"ports":{"b":{"mode":"x"},"b":{}},"agents":[],"packs":[]})",
       "Policy { path: \"p\", global: PolicyFields { default: None, packs: None, allow: [], ask: [], deny: [], lines: None, "
       "unattended: None, mode: None, rate: None }, ports: {\"b\": PolicyFields { default: None, packs: None, allow: [], "
       "ask: [], deny: [], lines: None, unattended: None, mode: None, rate: None }}, agents: [], packs: [] }"},
  };
  // The input is streamed too, since many rows expect the same text and the expected value alone
  // would not tell which one failed.
  for (const auto& r : replies) EXPECT_EQ(read_text<Reply>(r.json), r.expect) << r.json;
}

// A skip's cause came after the reply's first form: the list form keeps its two elements and
// an old peer's skip reads and shows as before; the cause travels in the object form only.
TEST(Messages, ASkipsCauseKeepsTheFirstForm) {
  // These rows cover reading alone; the pairs further down cover writing and reading back.
  struct Row {
    std::string json;
    std::string expect;
  };
  // The third list value is refused even though "shared" is a valid cause in the object form. A
  // null cause equals an absent one, and the debug form names the cause only when it is set, so it
  // prints as before for a skip without one.
  const Row rows[] = {
      {R"(["skipped",10,20])", "Skipped { from: 10, to: 20 }"},
      {R"(["skipped",10,20,"shared"])", "error: invalid length 3, expected 2 elements in sequence"},
      {R"(["skipped",10])", "error: invalid length 1, expected struct variant Reply::Skipped with 2 elements"},
      {R"({"type":"skipped","from":10,"to":20})", "Skipped { from: 10, to: 20 }"},
      {R"({"type":"skipped","from":10,"to":20,"cause":null})", "Skipped { from: 10, to: 20 }"},
      {R"({"type":"skipped","from":10,"to":20,"cause":"shared"})", R"(Skipped { from: 10, to: 20, cause: Some("shared") })"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_text<Reply>(r.json), r.expect) << r.json;

  // The first pair leaves cause unset, and the key must then be missing from the text, not null. A
  // null would make the list form three values long, which the reader refuses.
  const std::pair<Reply, std::string> written[] = {
      {Reply::Skipped{0, 4096}, R"({"type":"skipped","from":0,"to":4096})"},
      {Reply::Skipped{0, 4096, "shared"}, R"({"type":"skipped","from":0,"to":4096,"cause":"shared"})"},
  };
  for (const auto& [reply, json] : written) {
    EXPECT_EQ(reply.to_json(), json);
    // Reading back shows that the cause survives the trip, and that its absence does not turn into
    // some other value.
    auto back = Reply::from_json(json);
    ASSERT_TRUE(back.has_value()) << json;
    EXPECT_EQ(*back, reply);
  }
  // Without a cause the written skip turns into the two-element list an old peer sends.
  auto from_list = Reply::from_json(list_form(Reply(Reply::Skipped{0, 4096}).to_json()));
  ASSERT_TRUE(from_list.has_value());
  EXPECT_EQ(*from_list, Reply(Reply::Skipped{0, 4096}));
}

// No particular result is expected for a damaged text: the readers must only return, with a
// message or an error.
TEST(Messages, MutatedInputNeverCrashes) {
  std::mt19937 rng(3);
  auto requests = random_messages<Request>(rng);
  auto replies = random_messages<Reply>(rng);
  // These counts guard the test itself. If all inputs were refused, or all accepted, the changes
  // would be too harsh or too mild to reach both outcomes.
  size_t ok = 0, refused = 0;
  // The round number picks both the type and the kind of damage. Odd rounds use requests, even
  // ones replies; each third round edits the text, the others the tree. As 2 and 3 share no
  // factor, both types get both kinds: 1000 text rounds and 2000 tree rounds each.
  for (int round = 0; round < 6000; ++round) {
    std::string j = round % 2 ? requests[rng() % requests.size()].to_json() : replies[rng() % replies.size()].to_json();
    if (round % 3 == 0) {
      // One to three edits. The test for an empty string protects the modulo by j.size() below, as
      // erasing shortens the text.
      for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n && !j.empty(); ++m) {
        // The characters are those JSON gives a meaning to, with the letters of true, false and
        // null, so an edit often makes a near miss and not plain noise. The terminating zero is
        // left out of the draw by the minus one.
        static const char alphabet[] = "{}[]\",:0123456789-.etrunlfasx\\ ";
        size_t at = rng() % j.size();
        // Half of the edits overwrite a character and keep the length; the other half remove one
        // and shift the rest.
        if (rng() % 2)
          j[at] = alphabet[rng() % (sizeof alphabet - 1)];
        else
          j.erase(at, 1);
      }
    } else {
      // The text is still as written here, so parsing it cannot fail. Changing the tree keeps the
      // result valid JSON, which gets past the syntax checks and brings the damage to the tag and
      // field readers.
      Value v = *json::parse_value(j);
      // About a quarter become lists. This comes before the changes, so that they also strike list
      // elements and lengths.
      if (rng() % 4 == 0) v = proto_test::to_list_form(v);
      for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) proto_test::mutate(v, rng);
      j = json::to_compact(v);
    }
    // The parity must match the one that picked the message above, or requests would be read as
    // replies and mostly refused for their tag.
    bool read = round % 2 ? Request::from_json(j).has_value() : Reply::from_json(j).has_value();
    (read ? ok : refused)++;
  }
  EXPECT_GT(ok, 0u);
  EXPECT_GT(refused, 0u);
}
