// The [remote] table edit: golden texts that keep the user's layout and comments, and the
// checks in their order.
#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/remote_access/settings.h"

namespace {

using zarv_daemon::remote::set_remote_text;
using zarv_proto::remote::RemoteFields;

// The two port names here, `board` and `gw`, are the ones the RFC 2217 cases may use; `nope` is
// refused because it is absent. The text ends in a newline, so cases can append a table directly.
// Its comments and blank line are there to be kept: the golden texts compare byte for byte.
const char* const PORTS = R"(# lab machine
[ports.board]  # the main board
match = { serial = "ZB1" }

[ports.gw]
match = { serial = "GW" }
)";

// Arguments left out mean nothing to store: no web port, empty lists, no bind address. A bind of
// nullopt and a blank one are different inputs, and the cases pass both.
RemoteFields fields(std::optional<uint16_t> http, std::vector<std::string> owners = {},
                    std::vector<std::string> viewers = {}, std::map<std::string, uint16_t> rfc = {},
                    std::optional<std::string> bind = std::nullopt) {
  RemoteFields f;
  f.http_port = http;
  f.owners = std::move(owners);
  f.viewers = std::move(viewers);
  f.rfc2217 = std::move(rfc);
  f.rfc2217_bind = std::move(bind);
  return f;
}

struct Golden {
  const char* name;
  std::string before;
  RemoteFields fields;
  std::string after;
};

// Each case edits `before` with the fields, compares the whole text, then parses the result again,
// so an edit must be both exact and readable.
TEST(SetRemoteText, GoldenTextsKeepLayoutAndComments) {
  // The raw string opens with a newline, so a blank line separates the ports from the comment
  // above [remote]. Removing the table must take that blank line and the comment along, or the
  // result would not equal PORTS.
  const std::string with_remote = std::string(PORTS) + R"(
# who may reach the console
[remote]
http_port = 7340   # the web console
owners = ["alice@example.com"]  # me
viewers = ["bob"]
)";
  // In the first case `gw` is given before `board`, yet the file lists `board` first because the
  // map sorts by name. The bind address loses its surrounding spaces, and the empty viewers list
  // writes no line. A bind of only spaces counts as nothing to store.
  std::vector<Golden> cases = {
      {"every key into a file without [remote]", PORTS,
       fields(7340, {"alice@example.com"}, {}, {{"gw", 4002}, {"board", 4001}}, " 0.0.0.0 "),
       std::string(PORTS) + "\n[remote]\nhttp_port = 7340\nowners = [\"alice@example.com\"]\n"
                            "rfc2217 = { board = 4001, gw = 4002 }\nrfc2217_bind = \"0.0.0.0\"\n"},
      {"equal values keep their lines, changed ones keep their comments, emptied ones go", with_remote,
       fields(7340, {"alice@example.com", "carol"}, {}),
       std::string(PORTS) + R"(
# who may reach the console
[remote]
http_port = 7340   # the web console
owners = ["alice@example.com", "carol"]  # me
)"},
      {"nothing to store removes the table and its comment", with_remote,
       fields(std::nullopt, {}, {}, {}, "   "), std::string(PORTS)},
      {"nothing to store in a file without [remote] changes nothing", PORTS, fields(std::nullopt), PORTS},
      {"a setting the fields do not carry keeps the table", with_remote + "sessions_per_token = 4\n",
       fields(std::nullopt),
       std::string(PORTS) + "\n# who may reach the console\n[remote]\nsessions_per_token = 4\n"},
      {"an inline table is edited in place", "remote = { http_port = 7340 }  # inline\n" + std::string(PORTS),
       fields(8000, {}, {"v@x"}), "remote = { http_port = 8000, viewers = [\"v@x\"] }  # inline\n" + std::string(PORTS)},
  };
  for (const auto& c : cases) {
    auto out = set_remote_text(c.before, c.fields);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    EXPECT_EQ(*out, c.after) << c.name;
    auto reread = zarv_daemon::config::Config::parse(*out);
    ASSERT_TRUE(reread.has_value()) << c.name;
    EXPECT_EQ(reread->remote.http_port, c.fields.http_port) << c.name;
    EXPECT_EQ(reread->remote.owners, c.fields.owners) << c.name;
  }
}

// Where a row breaks two rules, the expected message tells which check runs first.
TEST(SetRemoteText, ChecksInOrder) {
  struct Case {
    std::string text;
    RemoteFields fields;
    std::string error;
  };
  const std::string ports = PORTS;
  // Port 1023 comes with the bad login "a b", and the port is reported, so the web port is checked
  // before the logins. 1024 is the lowest port accepted. The shared port 4001 is reported as
  // "board and gw" although `gw` is given first, since the map orders the names. The bind address
  // is trimmed before it is quoted.
  std::vector<Case> cases = {
      {"[ports", fields(80), ""},  // the reader's own message, checked below
      {ports, fields(1023, {"a b"}), "web port 1023: use 1024 or above"},
      {ports, fields(1024, {"ok", " "}), "` ` isn't a tailnet login (like alice@example.com)"},
      {ports, fields(1024, {"ok"}, {"a\u00a0b"}), "`a\u00a0b` isn't a tailnet login (like alice@example.com)"},
      {ports, fields(1024, {"say\"hi"}), "`say\"hi` isn't a tailnet login (like alice@example.com)"},
      {ports, fields(1024, {}, {}, {{"nope", 1}}), "no port named nope"},
      {ports, fields(1024, {}, {}, {{"board", 1000}}), "board: TCP port 1000: use 1024 or above"},
      {ports, fields(4000, {}, {}, {{"board", 4000}}), "board: TCP port 4000 is the web port"},
      {ports, fields(std::nullopt, {}, {}, {{"gw", 4001}, {"board", 4001}}), "board and gw both use TCP port 4001"},
      {ports, fields(std::nullopt, {}, {}, {}, " lab.local "), "`lab.local` isn't an IP address"},
      // The listeners bind an address alone: one with a zone would quietly become 127.0.0.1.
      {ports, fields(std::nullopt, {}, {}, {}, "fe80::1%eth0"), "`fe80::1%eth0` isn't an IP address"},
      // Refused by the configuration reader before the editor sees them.
      {"remote = 3\n" + ports, fields(2000), ""},
      {ports + "[[remote]]\n", fields(2000), ""},
  };
  for (const auto& c : cases) {
    auto out = set_remote_text(c.text, c.fields);
    ASSERT_FALSE(out.has_value()) << c.text;
    // An empty `error` asks only for a refusal, because the wording then belongs to the
    // configuration reader.
    if (!c.error.empty()) {
      EXPECT_EQ(out.error(), c.error) << c.text;
    }
  }
  // A text that does not parse gives the configuration reader's message unchanged.
  auto bad = zarv_daemon::config::Config::parse("[ports");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(set_remote_text("[ports", fields(80)).error(), bad.error());
  // Owners without "@" and IPv6 bind addresses are fine.
  EXPECT_TRUE(set_remote_text(PORTS, fields(std::nullopt, {"alice"}, {}, {}, "::1")).has_value());
}

// The configuration reader and the settings editor refuse the same listeners with the same
// text: the reader at the value in the file, the editor for the fields it is sent.
TEST(ListenerRule, TheReaderAndTheEditorRefuseTheSame) {
  // `table` and `fields` state the same setting twice, once as file text and once as values, so a
  // changed row needs both changed.
  struct Case {
    const char* what;
    std::string table;  // the [remote] table as the reader sees it
    RemoteFields fields;
    std::string error;
  } cases[] = {
      {"a web port below 1024", "http_port = 80\n", fields(80), "web port 80: use 1024 or above"},
      {"an unknown port name", "rfc2217 = { nope = 4001 }\n", fields(std::nullopt, {}, {}, {{"nope", 4001}}),
       "no port named nope"},
      {"an RFC 2217 port below 1024", "rfc2217 = { board = 1000 }\n",
       fields(std::nullopt, {}, {}, {{"board", 1000}}), "board: TCP port 1000: use 1024 or above"},
      {"the web port", "http_port = 4000\nrfc2217 = { board = 4000 }\n", fields(4000, {}, {}, {{"board", 4000}}),
       "board: TCP port 4000 is the web port"},
      {"one port twice", "rfc2217 = { board = 4001, gw = 4001 }\n",
       fields(std::nullopt, {}, {}, {{"board", 4001}, {"gw", 4001}}), "board and gw both use TCP port 4001"},
      {"a bind address that is no address", "rfc2217_bind = \"lab.local\"\n",
       fields(std::nullopt, {}, {}, {}, "lab.local"), "`lab.local` isn't an IP address"},
  };
  for (const auto& c : cases) {
    auto edited = set_remote_text(PORTS, c.fields);
    ASSERT_FALSE(edited.has_value()) << c.what;
    EXPECT_EQ(edited.error(), c.error) << c.what;
    // The table follows PORTS, so the names it refers to are defined, and a refusal comes from the
    // listener setting itself.
    auto read = zarv_daemon::config::Config::parse(std::string(PORTS) + "[remote]\n" + c.table);
    ASSERT_FALSE(read.has_value()) << c.what;
    // The editor's message must match exactly, while the reader may put other text around the same
    // words, so a search is enough here.
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
  }
  // The ports an RFC 2217 entry names may come after the [remote] table.
  EXPECT_TRUE(zarv_daemon::config::Config::parse("[remote]\nrfc2217 = { board = 4001 }\n" + std::string(PORTS)))
      << "a port named further down";
}

}  // namespace
