// Golden before/after files for every edit, each output checked by both TOML readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "toml_edit/document.h"
#include "support.h"

namespace te = zarv_daemon::toml_edit;
namespace fs = std::filesystem;
using namespace toml_edit_test;

namespace {

// Parses TOML text into a value. A typo in a test's literal is recorded as a failure and gives an
// empty value, so the test goes on without reading an absent result.
te::Value Val(std::string_view text) {
  auto v = te::Value::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : te::Value{};
}
te::Value Str(std::string_view text) { return te::Value::string(text); }
te::Value I(int64_t n) { return te::Value::integer_value(n); }

// ASSERT_TRUE returns only from this helper, so a refused edit is reported with its error text and
// the calling lambda still runs its next steps.
void ok(const zarv_base::Status& s) { ASSERT_TRUE(s.has_value()) << s.error().display(); }

struct GoldenEdit {
  std::string name;
  std::function<void(te::Document&)> edit;
};

// An array over several lines. The first payload is in single quotes because TOML keeps
// backslashes there as written; in double quotes \b would mean a backspace character.
const std::string kRules =
    "[\n"
    "    { kind = \"exec\", payload = '^ls\\b' },\n"
    "    { principal = \"claude\", kind = \"exec\", payload = \"^reboot$\" },\n"
    "]";

// Each case reads golden/NAME.before.toml, edits it and must give golden/NAME.after.toml.
const std::vector<GoldenEdit>& golden_edits() {
  // Built once, on the first call. The lambdas capture nothing and each gets a document of its
  // own, so the cases do not depend on their order.
  static const std::vector<GoldenEdit> all = {
      // Creating tables.
      {"new-port-empty-file",
       [](te::Document& d) {
         // ensure_table asks for the table before it has any key. set also creates a missing
         // table, which the cases without this call rely on.
         ok(d.ensure_table({"ports", "lab"}));
         ok(d.set({"ports", "lab"}, "match", Val("{ vid = 0x0403, pid = 0x6001, serial = \"A1\" }")));
         ok(d.set({"ports", "lab"}, "autostart", te::Value::boolean_value(true)));
       }},
      {"new-port-no-ports",
       [](te::Document& d) {
         ok(d.ensure_table({"ports", "lab"}));
         ok(d.set({"ports", "lab"}, "match", Val("{ location = 0x14200000 }")));
       }},
      {"new-port-after-last-port",
       [](te::Document& d) {
         ok(d.ensure_table({"ports", "c"}));
         ok(d.set({"ports", "c"}, "match", Val("{ path = \"ttyUSB2\" }")));
         ok(d.set({"ports", "c"}, "baud", I(9600)));
       }},
      {"new-port-dotted-name",
       [](te::Document& d) {
         // A path element is one whole key, so "lab.2" names a single table under ports. TOML
         // needs quotes around such a key, or the dot would split it.
         ok(d.ensure_table({"ports", "lab.2"}));
         ok(d.set({"ports", "lab.2"}, "match", Val("{ serial = \"B2\" }")));
       }},
      {"new-port-policy",
       [](te::Document& d) { ok(d.set({"ports", "lab", "policy"}, "default", Str("deny"))); }},
      {"new-global-policy-before-its-arrays",
       [](te::Document& d) { ok(d.set({"policy"}, "default", Str("deny"))); }},
      {"new-remote-at-end",
       [](te::Document& d) {
         ok(d.set({"remote"}, "http_port", I(8080)));
         ok(d.set({"remote"}, "rfc2217", te::Value::inline_table({{"lab", I(2217)}})));
       }},
      {"new-agent-first",
       [](te::Document& d) {
         ok(d.set({"agents", "claude"}, "trust", Str("trusted")));
         ok(d.set({"agents", "claude"}, "ports", te::Value::string_array({"lab", "router"})));
       }},
      {"new-agent-after-agents",
       [](te::Document& d) { ok(d.set({"agents", "codex@ssh"}, "trust", Str("read-only"))); }},
      {"codex-connect-new",
       [](te::Document& d) {
         ok(d.ensure_table({"mcp_servers", "zarv"}));
         ok(d.set({"mcp_servers", "zarv"}, "command", Str("/usr/local/bin/zarv")));
         ok(d.set({"mcp_servers", "zarv"}, "args", te::Value::string_array({"mcp", "--as", "codex"})));
       }},
      {"codex-connect-among-servers",
       [](te::Document& d) {
         ok(d.ensure_table({"mcp_servers", "zarv"}));
         ok(d.set({"mcp_servers", "zarv"}, "command", Str("/usr/local/bin/zarv")));
         ok(d.set({"mcp_servers", "zarv"}, "args", te::Value::string_array({"mcp", "--as", "codex"})));
       }},
      {"codex-disconnect-last",
       [](te::Document& d) {
         EXPECT_TRUE(d.remove({"mcp_servers", "zarv"}));
         EXPECT_TRUE(d.keys({"mcp_servers"}).empty());
         EXPECT_FALSE(d.remove({"mcp_servers"}));  // nothing left to show it
       }},
      {"crlf-new-table-and-rules",
       [](te::Document& d) {
         // kRules has plain \n line breaks, so this case also covers a value whose breaks differ
         // from the CRLF named in the case.
         ok(d.set({"ports", "b"}, "match", Val("{ path = \"ttyACM0\" }")));
         ok(d.set({"policy"}, "allow", Val(kRules)));
       }},
      {"no-final-newline",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "baud", I(9600)));
         ok(d.set({"ports", "b"}, "match", Val("{ path = \"x\" }")));
       }},
      // Setting values.
      {"same-values-untouched",
       [](te::Document& d) {
         te::Path lab{"ports", "lab"};
         // 1027 and 24577 are 0x0403 and 0x6001, so this gives in decimal the numbers that other
         // cases write in hex.
         ok(d.set(lab, "match", Val("{ serial = \"A1\", vid = 1027, pid = 24577 }")));
         ok(d.set(lab, "description", Str("Lab board")));
         ok(d.set(lab, "baud", I(921600)));
         ok(d.set(lab, "autostart", te::Value::boolean_value(true)));
         ok(d.set(lab, "prompt", Str("^root@.*# $")));
         ok(d.set(lab, "redact", te::Value::string_array({"secret=\\S+", "pw"})));
         ok(d.set({"agents", "claude"}, "ports", te::Value::string_array({"lab"})));
       }},
      {"set-keeps-spacing-and-comment",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "baud", I(9600)));
         ok(d.set({"ports", "lab"}, "eol", Str("lf")));
         ok(d.set({"ports", "lab"}, "redact", te::Value::string_array({"x"})));
       }},
      {"new-key-after-last-key-line",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "pacing", Str("echo")));
         ok(d.set({"ports", "router"}, "baud", I(115200)));
       }},
      {"remove-key-lines",
       [](te::Document& d) {
         EXPECT_TRUE(d.remove({"ports", "lab", "eol"}));
         EXPECT_TRUE(d.remove({"ports", "lab", "redact"}));
         // Passing std::nullopt to set takes the key out. It reports a Status, whereas remove
         // returns false when there was nothing to remove.
         ok(d.set({"ports", "lab"}, "autostart", std::nullopt));
         EXPECT_FALSE(d.remove({"ports", "lab", "pacing"}));
       }},
      {"remove-key-with-comments",
       [](te::Document& d) {
         EXPECT_TRUE(d.remove({"ports", "lab", "eol"}));
         EXPECT_TRUE(d.remove({"ports", "lab", "baud"}));
       }},
      {"subtable-to-value",
       [](te::Document& d) {
         ok(d.set({"ports", "x"}, "match", Val("{ vid = 0x0403, pid = 0x6001 }")));
         ok(d.set({"policy"}, "rate", Val("{ txn_per_min = 30, bytes_per_min = 4096 }")));
         ok(d.set({"policy"}, "allow", Val(kRules)));
       }},
      {"implicit-port-match-to-value",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "match", Val("{ vid = 0x0403, pid = 0x6001, serial = \"A1\" }")));
         ok(d.set({"ports", "lab"}, "baud", I(9600)));
       }},
      {"array-of-tables-under-implicit-table-to-value",
       [](te::Document& d) { ok(d.set({"policy"}, "deny", Val("[\n    { payload = \"rm\" },\n]"))); }},
      {"inline-table-entries",
       [](te::Document& d) {
         // The path leads into an inline table, so the edit is to an entry inside the braces and
         // not to a line under a header.
         ok(d.set({"remote", "rfc2217"}, "lab", I(3000)));
         ok(d.set({"remote", "rfc2217"}, "new", I(3001)));
         ok(d.set({"ports", "a", "match"}, "pid", Val("0x6001")));
         ok(d.set({"ports", "b"}, "match", std::nullopt));
       }},
      {"dotted-keys",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "baud", I(9600)));
         ok(d.set({"ports", "lab", "match"}, "serial", Str("A1")));
         EXPECT_TRUE(d.remove({"ports", "lab", "match", "vid"}));
         ok(d.set({"defaults"}, "baud", I(57600)));
       }},
      // Removing.
      {"remove-inline-entries",
       [](te::Document& d) {
         // TOML 1.0 allows no comma after the last entry of an inline table, so taking out a final
         // entry must also take the comma before it.
         EXPECT_TRUE(d.remove({"remote", "rfc2217", "a"}));
         EXPECT_TRUE(d.remove({"remote", "three", "b"}));
         EXPECT_TRUE(d.remove({"remote", "last", "z"}));
         EXPECT_TRUE(d.remove({"remote", "only", "x"}));
       }},
      {"remove-table-and-descendants",
       [](te::Document& d) { EXPECT_TRUE(d.remove({"ports", "lab"})); }},
      {"remove-last-table",
       [](te::Document& d) { EXPECT_TRUE(d.remove({"agents", "claude"})); }},
      {"remove-first-table-keeps-file-comment",
       [](te::Document& d) { EXPECT_TRUE(d.remove({"defaults"})); }},
      {"remove-remote-with-subtables",
       [](te::Document& d) { EXPECT_TRUE(d.remove({"remote"})); }},
      {"remove-agent-then-empty-agents",
       [](te::Document& d) {
         EXPECT_TRUE(d.remove({"agents", "bob"}));
         EXPECT_TRUE(d.keys({"agents"}).empty());
         // The result is not checked: whether a table is still there depends on whether it had a
         // header of its own. The golden file decides what the text must be.
         d.remove({"agents"});
       }},
      // Renaming.
      {"rename-port-everywhere",
       [](te::Document& d) {
         ok(d.rename({"ports", "a"}, "b"));
         // rename changes only the key at its path, so names held as strings in the agents' arrays
         // are replaced separately. The counts are the strings changed, and value_or(0) turns an
         // error into a count that cannot match.
         EXPECT_EQ(d.replace_strings({"agents", "claude", "ports"}, "a", "b").value_or(0), 1u);
         EXPECT_EQ(d.replace_strings({"agents", "ci", "ports"}, "a", "b").value_or(0), 2u);
         ok(d.rename({"remote", "rfc2217", "a"}, "b"));
       }},
      {"rename-writes-standard-key",
       [](te::Document& d) {
         // Renaming a key to the name it already has must succeed. In the next step "x.y" is one
         // key with a dot, not a nested path.
         ok(d.rename({"ports", "lab"}, "lab"));
         ok(d.rename({"ports", "x"}, "x.y"));
       }},
      {"rename-onto-inline-entry-replaces-it",
       [](te::Document& d) { ok(d.rename({"remote", "rfc2217", "a"}, "c")); }},
  };
  return all;
}

// Hands the parsed document over by move. Text that does not parse is reported and gives an empty
// document.
te::Document doc_of(std::string_view text) {
  auto d = te::Document::parse(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().display());
  return d ? std::move(*d) : te::Document{};
}

TEST(TomlEdit, KindsOfItems) {
  auto d = doc_of(
      "a.b = 1\n"
      "[t]\n"
      "i = { x = 1 }\n"
      "[u.v]\n"
      "[[arr]]\n"
      "k = 1\n"
      "[arr.sub]\n");
  struct Case {
    te::Path path;
    te::ItemKind kind;
    // True only for u, which exists just because the header [u.v] mentions it. The dotted key a.b
    // makes a table too, but a does not count as implicit. Kind None means a name missing from a
    // table that can be searched, while Unreachable means the path goes through a plain value or
    // an array of tables, so even the existing arr.k is Unreachable.
    bool implicit;
  } cases[] = {
      {{}, te::ItemKind::Table, false},
      {{"a"}, te::ItemKind::Table, false},
      {{"a", "b"}, te::ItemKind::Value, false},
      {{"a", "b", "c"}, te::ItemKind::Unreachable, false},
      {{"t"}, te::ItemKind::Table, false},
      {{"t", "i"}, te::ItemKind::InlineTable, false},
      {{"t", "i", "x"}, te::ItemKind::Value, false},
      {{"u"}, te::ItemKind::Table, true},
      {{"u", "v"}, te::ItemKind::Table, false},
      {{"arr"}, te::ItemKind::ArrayOfTables, false},
      {{"arr", "k"}, te::ItemKind::Unreachable, false},
      {{"arr", "sub"}, te::ItemKind::Unreachable, false},
      {{"nothing"}, te::ItemKind::None, false},
      {{"t", "nothing"}, te::ItemKind::None, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.kind(c.path), c.kind) << te::path_text(c.path);
    EXPECT_EQ(d.is_implicit(c.path), c.implicit) << te::path_text(c.path);
  }
  // Names come in the order of their first appearance, and u is listed although it has no header.
  EXPECT_EQ(d.keys({}), (std::vector<std::string>{"a", "t", "u", "arr"}));
  EXPECT_EQ(d.keys({"t", "i"}), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(d.keys({"a", "b"}).empty());
  ASSERT_NE(d.value({"t", "i", "x"}), nullptr);
  EXPECT_EQ(d.value({"t", "i", "x"})->integer, 1);
  EXPECT_EQ(d.value({"t"}), nullptr);
}

TEST(TomlEdit, RefusesEditsThatCannotBe) {
  const std::string text = "v = 1\n[[arr]]\nk = 1\n[t]\nlist = [1]\n";
  auto d = doc_of(text);
  EXPECT_FALSE(d.set({"v"}, "x", I(1)).has_value());
  EXPECT_FALSE(d.set({"arr"}, "x", I(1)).has_value());
  EXPECT_FALSE(d.ensure_table({"v"}).has_value());
  EXPECT_FALSE(d.ensure_table({"v", "w"}).has_value());
  EXPECT_FALSE(d.ensure_table({"arr", "w"}).has_value());
  EXPECT_FALSE(d.ensure_table({"t", "list"}).has_value());
  EXPECT_FALSE(d.rename({"nothing"}, "x").has_value());
  EXPECT_FALSE(d.rename({}, "x").has_value());
  // Anything but an array is an error here, which differs from an array without a match: that
  // gives a count of 0.
  EXPECT_FALSE(d.replace_strings({"v"}, "a", "b").has_value());
  EXPECT_FALSE(d.replace_strings({"nothing"}, "a", "b").has_value());
  EXPECT_FALSE(d.remove({"nothing"}));
  EXPECT_FALSE(d.remove({}));
  EXPECT_FALSE(d.remove({"arr", "k"}));
  EXPECT_TRUE(d.ensure_table({"t"}).has_value());
  // Refused edits must leave the text byte for byte as it was, and so must ensure_table on a table
  // that is already there.
  EXPECT_EQ(d.render(), text);
}

TEST(TomlEdit, SmallTextsAtTheEdges) {
  struct Case {
    // The cases fix where new text goes. A root key is put before the first header, since below it
    // the key would belong to that table. Adding [a.x] leaves "# lead" directly above [b], the
    // header it precedes. Removing b also takes "# about b" and one of the blank lines around it.
    // An added line ends in CRLF where the text uses it, and a last line without a newline gets
    // one before anything follows.
    std::string before;
    std::function<void(te::Document&)> edit;
    std::string after;
  } cases[] = {
      {"x = {a=1,b=2}\n", [](te::Document& d) { EXPECT_TRUE(d.remove({"x", "b"})); }, "x = {a=1}\n"},
      {"x = { a = 1 , b = 2 }\n", [](te::Document& d) { EXPECT_TRUE(d.remove({"x", "b"})); }, "x = { a = 1 }\n"},
      {"[t]", [](te::Document& d) { ok(d.set({"t"}, "k", I(1))); }, "[t]\nk = 1\n"},
      {"[t]", [](te::Document& d) { ok(d.set({"u"}, "k", I(1))); }, "[t]\n\n[u]\nk = 1\n"},
      {"[t] # c\r\n[v]", [](te::Document& d) { ok(d.set({"t"}, "k", I(1))); }, "[t] # c\r\nk = 1\r\n[v]"},
      {"", [](te::Document& d) { ok(d.set({}, "k", Str("v"))); }, "k = \"v\"\n"},
      {"# file\n\n[t]\n", [](te::Document& d) { ok(d.set({}, "k", I(1))); }, "# file\nk = 1\n\n[t]\n"},
      {"[t]\n# about t\n\n[u]\n", [](te::Document& d) { ok(d.set({"t"}, "k", I(1))); },
       "[t]\n# about t\nk = 1\n\n[u]\n"},
      {"a = 1\n# lead\n[u]\n", [](te::Document& d) { ok(d.ensure_table({"t"})); },
       "a = 1\n# lead\n[u]\n\n[t]\n"},
      {"[a]\nk = 1\n# lead\n[b]\n", [](te::Document& d) { ok(d.set({"a", "x"}, "k", I(2))); },
       "[a]\nk = 1\n\n[a.x]\nk = 2\n\n# lead\n[b]\n"},
      {"  [t]\n  a = 1\n", [](te::Document& d) { ok(d.set({"t"}, "b", I(2))); }, "  [t]\n  a = 1\n  b = 2\n"},
      {"x = { a.b = 1, c = 2 }\n", [](te::Document& d) { ok(d.set({"x", "a"}, "d", I(3))); },
       "x = { a.b = 1, a.d = 3, c = 2 }\n"},
      {"[t]\na = 1\n\n# about b\nb = 2\n\nc = 3\n", [](te::Document& d) { EXPECT_TRUE(d.remove({"t", "b"})); },
       "[t]\na = 1\n\nc = 3\n"},
  };
  for (const auto& c : cases) {
    auto d = doc_of(c.before);
    c.edit(d);
    EXPECT_EQ(d.render(), c.after) << c.before;
    EXPECT_TRUE(te::check_toml(d.render()).has_value()) << d.render();
  }
  // A default-made document is empty and can be edited at once. Setting a key two levels down
  // writes the header [ports.lab] alone, with no [ports] above it.
  te::Document fresh;
  ok(fresh.set({"ports", "lab"}, "baud", I(9600)));
  EXPECT_EQ(fresh.render(), "[ports.lab]\nbaud = 9600\n");
}

TEST(TomlEdit, ReplacedStringsKeepOrDropTheirSpacing) {
  const std::string text = "ports = [\n  'a', # first\n  \"c\",\n  \"a\" ,\n]\n";
  auto kept = doc_of(text);
  EXPECT_EQ(kept.replace_strings({"ports"}, "a", "b").value_or(0), 2u);
  // Only the strings themselves change, so 'a' takes double quotes while indents, the comment and
  // the space before a comma stay.
  EXPECT_EQ(kept.render(), "ports = [\n  \"b\", # first\n  \"c\",\n  \"b\" ,\n]\n");
  auto plain = doc_of(text);
  EXPECT_EQ(plain.replace_strings({"ports"}, "a", "b", false).value_or(0), 2u);
  // With false, the white space around each replaced string is dropped: the first moves up to the
  // bracket, the second follows its comma after one space. The break after "# first" has to stay,
  // or the comment would swallow the rest of the array.
  EXPECT_EQ(plain.render(), "ports = [\"b\", # first\n  \"c\", \"b\",\n]\n");
  EXPECT_TRUE(te::Document::parse(plain.render()).has_value());
  auto none = doc_of(text);
  // The fallback 9 keeps an error from passing as the expected count of 0.
  EXPECT_EQ(none.replace_strings({"ports"}, "x", "y").value_or(9), 0u);
  EXPECT_EQ(none.render(), text);
}

TEST(TomlEdit, ValueTextErrorsCarryTheReadersMessage) {
  auto v = te::Value::parse("[ { kind = \"exec\" ");
  ASSERT_FALSE(v.has_value());
  EXPECT_FALSE(v.error().message().empty());
  // The text is a bare value, so a line number would count from its own start and not from a place
  // in any file.
  EXPECT_EQ(v.error().message().find(" at line "), std::string::npos) << v.error().message();
}

TEST(TomlEditGolden, EveryCase) {
  // Setting the variable to anything, even an empty string, turns this on. The after files are
  // then rewritten before they are compared, so that comparison no longer tests the edit, but the
  // later checks still do.
  const bool update = std::getenv("ZARV_UPDATE_GOLDEN") != nullptr;
  auto dir = toml_edit_dir() / "golden";
  TempDir tmp;
  std::vector<fs::path> outputs;
  std::vector<std::string> seen;
  for (const auto& c : golden_edits()) {
    // Adds the case name to failures inside the lambda and ok, which otherwise show only their own
    // place.
    SCOPED_TRACE(c.name);
    auto before = read_file(dir / (c.name + ".before.toml"));
    auto doc = te::Document::parse(before);
    // A failure here ends the whole test, so later cases and the checks after the loop do not run.
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    c.edit(*doc);
    auto after = doc->render();
    if (update) write_file(dir / (c.name + ".after.toml"), after);
    EXPECT_EQ(after, read_file(dir / (c.name + ".after.toml")));
    auto again = te::Document::parse(after);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    // Parsing the result and writing it out without an edit must change nothing.
    EXPECT_EQ(again->render(), after);
    outputs.push_back(tmp.path() / (c.name + ".toml"));
    write_file(outputs.back(), after);
    seen.push_back(c.name + ".before.toml");
    seen.push_back(c.name + ".after.toml");
  }
  // The second reader gets all outputs in one call after the loop. An empty string means that it
  // refused none of them.
  EXPECT_EQ(tomllib_refusals(outputs), "");
  // Every golden file belongs to a case.
  for (const auto& f : files_in(dir, ".toml")) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), f.filename().string()), seen.end()) << f;
  }
}

}  // namespace
