/*
 * Pins how the remote and skills records are written and read, with the same table and round trip
 * helpers as the port tests. The write tests fix which empty values still appear as null or as
 * empty lists, and the order of map keys. The read tables fix which fields may be missing, which
 * error is reported first and its exact wording. A change to a field's order, type or default in
 * these records is meant to show up here.
 */
#include <gtest/gtest.h>

#include "proto/remote.h"
#include "proto/skills.h"
#include "read_helpers.h"

using namespace zarv_proto;
using namespace zarv_proto::remote;
using namespace zarv_proto::skills;
using proto_test::check_round_trip;
using proto_test::check_rows;

// In these records an unset optional value is written as null and an empty list or map as an empty
// one, so the keys do not depend on the data.
TEST(RemoteWrite, NullsEmptiesAndSortedMaps) {
  // The outer parentheses are needed: without them the preprocessor would split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((BenchMac{"lab", "me@lab", std::nullopt}).to_json(), R"({"name":"lab","ssh":"me@lab","zarv":null})");
  EXPECT_EQ((TailscaleInfo{true, std::nullopt, false}).to_json(), R"({"running":true,"name":null,"serving":false})");
  EXPECT_EQ(RemoteFields{}.to_json(), R"({"http_port":null,"owners":[],"viewers":[],"rfc2217":{},"rfc2217_bind":null})");
  RemoteFields f;
  // Inserted as b, a, Z but written as Z, a, b: keys are sorted by character code, where capitals
  // come before small letters. 65535 is the largest u16.
  f.rfc2217["b"] = 2;
  f.rfc2217["a"] = 65535;
  f.rfc2217["Z"] = 1;
  EXPECT_EQ(f.to_json(),
            R"({"http_port":null,"owners":[],"viewers":[],"rfc2217":{"Z":1,"a":65535,"b":2},"rfc2217_bind":null})");
  EXPECT_EQ((TokenInfo{"t", "agent", std::nullopt, std::nullopt, 5, false}).to_json(),
            R"({"name":"t","role":"agent","ports":null,"expires":null,"created":5,"expired":false})");
  RemoteState s;
  // A state without a listener still has the http key.
  EXPECT_NE(s.to_json().find(R"("http":null)"), std::string::npos);
  s.enabled = true;
  s.fields = f;
  s.http = Listener{true, std::nullopt};
  // Holds one failed listener with an error and one that is up without, so the round trip covers
  // both forms inside the map.
  s.rfc2217["b"] = Listener{false, "address in use"};
  s.rfc2217["a"] = Listener{true, std::nullopt};
  s.tokens = {TokenInfo{"t", "viewer", std::vector<std::string>{"a"}, 99, 5, true}};
  s.grants = {GrantInfo{"k", "human", std::nullopt, "ssh-ed25519 AAAA", "me@host"}};
  s.tailscale = TailscaleInfo{true, "mac.tail.ts.net", true};
  s.macs = {BenchMac{"lab", "me@lab", "/opt/zarv"}};
  s.command = "/usr/bin/zarv";
  check_round_trip(s);
  // The default state has empty lists and null values throughout its optional parts, which must
  // survive as well.
  check_round_trip(RemoteState{});
  check_round_trip(f);
}

TEST(RemoteRead, Table) {
  // http and tailscale may be missing, so the second row first fails at macs. An error inside a
  // nested record is reported as soon as it is met, before missing outer fields: the token without
  // created hides the missing remote_login. A repeated key in the rfc2217 map is not an error; the
  // later entry replaces the earlier one, so b ends up down with error x.
  check_rows<RemoteState>({
      {"{}", "error: missing field `enabled`"},
      {R"({"enabled":true,"fields":{},"rfc2217":{},"tokens":[],"grants":[],"remote_login":false,"command":""})",
       "error: missing field `macs`"},
      {R"({"enabled":true,"fields":{},"rfc2217":{"up":true},"tokens":[],"grants":[],"remote_login":false,"macs":[],"command":""})",
       "error: invalid type: boolean `true`, expected struct Listener"},
      {R"({"enabled":true,"fields":{},"rfc2217":{},"tokens":[{"name":"t","role":"r","expired":false}],"grants":[]})",
       "error: missing field `created`"},
      {R"({"enabled":true,"fields":{},"rfc2217":{"b":{"up":true},"a":{"up":false},"b":{"up":false,"error":"x"}},"tokens":[],)"
       R"("grants":[],"remote_login":false,"macs":[],"command":"","http":null,"tailscale":null})",
       R"(RemoteState { enabled: true, fields: RemoteFields { http_port: None, owners: [], viewers: [], rfc2217: {}, )"
       R"(rfc2217_bind: None }, http: None, rfc2217: {"a": Listener { up: false, error: None }, "b": Listener { up: false, )"
       R"(error: Some("x") }}, tokens: [], grants: [], remote_login: false, tailscale: None, macs: [], command: "" })"},
  });
  const std::string empty_fields = "RemoteFields { http_port: None, owners: [], viewers: [], rfc2217: {}, rfc2217_bind: None }";
  // In an object every field may be missing, but null is refused for the list and map fields. In a
  // list, owners, viewers and rfc2217 may be left out while http_port and rfc2217_bind may not:
  // with one element the three in between are filled in and the reader stops at index 4, hence
  // length 4. 70000 is above 65535, the largest u16.
  check_rows<RemoteFields>({
      {"{}", empty_fields},
      {R"({"owners":null})", "error: invalid type: null, expected a sequence"},
      {R"({"rfc2217":null})", "error: invalid type: null, expected a map"},
      {R"([null,[],[],{},null])", empty_fields},
      {R"([])", "error: invalid length 0, expected struct RemoteFields with 5 elements"},
      {R"([null])", "error: invalid length 4, expected struct RemoteFields with 5 elements"},
      {R"([null,[],[],{}])", "error: invalid length 4, expected struct RemoteFields with 5 elements"},
      {R"({"rfc2217":{"a":70000}})", "error: invalid value: integer `70000`, expected u16"},
      {R"({"http_port":-1})", "error: invalid value: integer `-1`, expected u16"},
  });
  // ports and expires may be left out, created may not. Field names are case-sensitive: Name
  // counts as an unknown key, so name is reported as missing.
  check_rows<TokenInfo>({
      {R"({"name":"t","role":"agent","created":1,"expired":false})",
       R"(TokenInfo { name: "t", role: "agent", ports: None, expires: None, created: 1, expired: false })"},
      {R"({"name":"t","role":"agent"})", "error: missing field `created`"},
      {"{}", "error: missing field `name`"},
      {R"({"Name":"t","role":"agent","created":1,"expired":false})", "error: missing field `name`"},
  });
  // ports is also absent here, but it is optional, so the error is about key.
  check_rows<GrantInfo>({{R"({"name":"k","role":"human"})", "error: missing field `key`"}});
  check_rows<BenchMac>({
      {R"({"name":"lab","ssh":"me@lab"})", R"(BenchMac { name: "lab", ssh: "me@lab", zarv: None })"},
      {"{}", "error: missing field `name`"},
  });
  // The unknown key port is skipped together with its nested value. Unlike a map key, a repeated
  // field name is an error. error may be left out of an object but not out of a list, so a single
  // element is too short.
  check_rows<Listener>({
      {R"({"up":true,"port":[1,{"x":2}]})", "Listener { up: true, error: None }"},
      {R"({"up":true,"up":true})", "error: duplicate field `up`"},
      {"{}", "error: missing field `up`"},
      {R"([true])", "error: invalid length 1, expected struct Listener with 2 elements"},
  });
  check_rows<TailscaleInfo>({
      {"{}", "error: missing field `running`"},
      {R"("x")", "error: invalid type: string \"x\", expected struct TailscaleInfo"},
  });
}

TEST(Skills, WriteReadTable) {
  // The version is 4294967295, the largest 32-bit number, so writing it through a signed 32-bit
  // type would show as -1.
  SkillInfo info{"board", "board-console", "Board", false, 4294967295u, std::nullopt, false, false, std::nullopt, {}};
  EXPECT_EQ(info.to_json(),
            R"({"port":"board","name":"board-console","title":"Board","published":false,"version":4294967295,)"
            R"("published_ms":null,"outdated":false,"learned":false,"proposal":null,"agents":[]})");
  // Only info and history are filled in, so the round trip below first covers text, proposal and
  // description as null. They are set afterwards and checked once more.
  SkillDetail d;
  d.info = info;
  d.history = {SkillVersion{1, 2, "me", std::nullopt, "notes"}};
  std::string j = d.to_json();
  EXPECT_NE(j.find(R"("text":null,"proposal":null,"history":[{"version":1,"time_ms":2,"by":"me","description":null)"),
            std::string::npos)
      << j;
  check_round_trip(d);
  d.proposal = SkillProposal{"claude", 3, "more", "desc"};
  d.text = "# Board\n";
  d.description = "d";
  check_round_trip(d);
  check_round_trip(SkillVersion{7, 8, "me", "x", "n"});
  // by is required and description is not. The repeated version is reported although other
  // required fields are missing as well, because the duplicate is met while keys are still being
  // read.
  check_rows<SkillVersion>({
      {R"({"version":1,"time_ms":2,"by":"me","notes":"n"})",
       R"(SkillVersion { version: 1, time_ms: 2, by: "me", description: None, notes: "n" })"},
      {R"({"version":1,"time_ms":2,"notes":"n"})", "error: missing field `by`"},
      {R"({"version":1,"time_ms":2,"by":"me","Notes":"n"})", "error: missing field `notes`"},
      {R"({"version":1,"version":1})", "error: duplicate field `version`"},
  });
  // The written form of info is spliced into the rows below, and info.debug() into the expected
  // text, so those rows follow the record if it changes.
  std::string info_json = info.to_json();
  // description, text and proposal may be missing, while history may not, even though it can be
  // empty. Giving info a number fails with the name of the inner record, SkillInfo.
  check_rows<SkillDetail>({
      {R"({"info":)" + info_json + R"(,"auto_description":"a","notes":"","facts":"","path":"/p"})",
       "error: missing field `history`"},
      {R"({"info":)" + info_json + R"(,"auto_description":"a","notes":"","facts":"","path":"/p","history":[]})",
       "SkillDetail { info: " + info.debug() +
           R"(, description: None, auto_description: "a", notes: "", facts: "", text: None, proposal: None, history: [], path: "/p" })"},
      {R"({"info":5})", "error: invalid type: integer `5`, expected struct SkillInfo"},
  });
  // The list stops after two of the four elements, and the third has no default, so the length
  // reported is 2.
  check_rows<SkillProposal>({{R"(["me",1])", "error: invalid length 2, expected struct SkillProposal with 4 elements"}});
  // With nothing given, the first required field in record order is the one reported.
  check_rows<SkillInfo>({{R"({})", "error: missing field `port`"}});
}
