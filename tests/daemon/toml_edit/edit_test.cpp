// Golden before/after files for every edit, each output checked by both TOML readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "daemon/toml_edit/document.h"
#include "toml_edit/support.h"

namespace te = zarv_daemon::toml_edit;
namespace fs = std::filesystem;
using namespace toml_edit_test;

namespace {

// A text that doesn't parse marks the test failed but doesn't stop it: a default-made value goes
// on into the edit. When a case shows both failures, read this one first, since the golden
// mismatch may only follow from it.
te::Value V(std::string_view text) {
  auto v = te::Value::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : te::Value{};
}
te::Value S(std::string_view text) { return te::Value::string(text); }
te::Value I(int64_t n) { return te::Value::integer_value(n); }

// ASSERT_TRUE leaves only this helper, not the lambda that called it, so the later edits of a case
// still run after a failed one. It also needs a function returning void, which is why the check
// isn't written as an expression.
void ok(const zarv_base::Status& s) { ASSERT_TRUE(s.has_value()) << s.error().display(); }

// The name is the stem of both golden files, of the temporary output and of the failure trace, so
// it must be unique and usable as a file name.
struct Golden {
  std::string name;
  std::function<void(te::Document&)> edit;
};

// The line breaks and indents belong to the value's text. The first payload is a TOML literal
// string in single quotes, where a backslash stands for itself: the C++ `\\b` arrives in the file
// as `\b` without a second round of escaping.
const std::string kRules =
    "[\n"
    "    { kind = \"exec\", payload = '^ls\\b' },\n"
    "    { principal = \"claude\", kind = \"exec\", payload = \"^reboot$\" },\n"
    "]";

// Each case reads golden/NAME.before.toml, edits it and must give golden/NAME.after.toml.
const std::vector<Golden>& cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Golden> all = {
      // Creating tables.
      {"new-port-empty-file",
       [](te::Document& d) {
         ok(d.ensure_table({"ports", "lab"}));
         ok(d.set({"ports", "lab"}, "match", V("{ vid = 0x0403, pid = 0x6001, serial = \"A1\" }")));
         ok(d.set({"ports", "lab"}, "autostart", te::Value::boolean_value(true)));
       }},
      {"new-port-no-ports",
       [](te::Document& d) {
         ok(d.ensure_table({"ports", "lab"}));
         ok(d.set({"ports", "lab"}, "match", V("{ location = 0x14200000 }")));
       }},
      {"new-port-after-last-port",
       [](te::Document& d) {
         ok(d.ensure_table({"ports", "c"}));
         ok(d.set({"ports", "c"}, "match", V("{ path = \"ttyUSB2\" }")));
         ok(d.set({"ports", "c"}, "baud", I(9600)));
       }},
      {"new-port-dotted-name",
       [](te::Document& d) {
         // A path holds one key per element and is not split at dots: "lab.2" is a single name
         // below ports, not a table 2 inside lab. TOML bare keys can't contain a dot, so the file
         // has to quote it.
         ok(d.ensure_table({"ports", "lab.2"}));
         ok(d.set({"ports", "lab.2"}, "match", V("{ serial = \"B2\" }")));
       }},
      {"new-port-policy",
       [](te::Document& d) { ok(d.set({"ports", "lab", "policy"}, "default", S("deny"))); }},
      {"new-global-policy-before-its-arrays",
       [](te::Document& d) { ok(d.set({"policy"}, "default", S("deny"))); }},
      {"new-remote-at-end",
       [](te::Document& d) {
         ok(d.set({"remote"}, "http_port", I(8080)));
         ok(d.set({"remote"}, "rfc2217", te::Value::inline_table({{"lab", I(2217)}})));
       }},
      {"new-agent-first",
       [](te::Document& d) {
         ok(d.set({"agents", "claude"}, "trust", S("trusted")));
         ok(d.set({"agents", "claude"}, "ports", te::Value::string_array({"lab", "router"})));
       }},
      {"new-agent-after-agents",
       [](te::Document& d) { ok(d.set({"agents", "codex@ssh"}, "trust", S("read-only"))); }},
      {"codex-connect-new",
       [](te::Document& d) {
         ok(d.ensure_table({"mcp_servers", "zarv"}));
         ok(d.set({"mcp_servers", "zarv"}, "command", S("/usr/local/bin/zarv")));
         ok(d.set({"mcp_servers", "zarv"}, "args", te::Value::string_array({"mcp", "--as", "codex"})));
       }},
      {"codex-connect-among-servers",
       [](te::Document& d) {
         ok(d.ensure_table({"mcp_servers", "zarv"}));
         ok(d.set({"mcp_servers", "zarv"}, "command", S("/usr/local/bin/zarv")));
         ok(d.set({"mcp_servers", "zarv"}, "args", te::Value::string_array({"mcp", "--as", "codex"})));
       }},
      {"codex-disconnect-last",
       [](te::Document& d) {
         EXPECT_TRUE(d.remove({"mcp_servers", "zarv"}));
         // With its one server removed, the parent must list no keys. An empty list is the
         // expected answer here, not an error.
         EXPECT_TRUE(d.keys({"mcp_servers"}).empty());
         EXPECT_FALSE(d.remove({"mcp_servers"}));  // nothing left to show it
       }},
      {"crlf-new-table-and-rules",
       [](te::Document& d) {
         ok(d.set({"ports", "b"}, "match", V("{ path = \"ttyACM0\" }")));
         // kRules has bare "\n" line ends while this case is about a CRLF file. The comparison
         // works on raw bytes, so a mix of line ends in the output would show against the golden
         // file.
         ok(d.set({"policy"}, "allow", V(kRules)));
       }},
      {"no-final-newline",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "baud", I(9600)));
         // Both calls edit the same document, so the second meets the end of file as the first one
         // left it.
         ok(d.set({"ports", "b"}, "match", V("{ path = \"x\" }")));
       }},
      // Setting values.
      {"same-values-untouched",
       [](te::Document& d) {
         te::Path lab{"ports", "lab"};
         // The same match as in the first case, written differently: 0x0403 is 4 * 256 + 3 = 1027
         // and 0x6001 is 6 * 4096 + 1 = 24577, and the keys stand in another order. Sameness is
         // therefore a matter of value, not of text.
         ok(d.set(lab, "match", V("{ serial = \"A1\", vid = 1027, pid = 24577 }")));
         ok(d.set(lab, "description", S("Lab board")));
         ok(d.set(lab, "baud", I(921600)));
         ok(d.set(lab, "autostart", te::Value::boolean_value(true)));
         ok(d.set(lab, "prompt", S("^root@.*# $")));
         ok(d.set(lab, "redact", te::Value::string_array({"secret=\\S+", "pw"})));
         ok(d.set({"agents", "claude"}, "ports", te::Value::string_array({"lab"})));
       }},
      {"set-keeps-spacing-and-comment",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "baud", I(9600)));
         ok(d.set({"ports", "lab"}, "eol", S("lf")));
         ok(d.set({"ports", "lab"}, "redact", te::Value::string_array({"x"})));
       }},
      {"new-key-after-last-key-line",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "pacing", S("echo")));
         ok(d.set({"ports", "router"}, "baud", I(115200)));
       }},
      {"remove-key-lines",
       [](te::Document& d) {
         EXPECT_TRUE(d.remove({"ports", "lab", "eol"}));
         EXPECT_TRUE(d.remove({"ports", "lab", "redact"}));
         // Giving std::nullopt in place of a value is the other way to take a key out. It reports
         // through a Status, where remove answers with a bool.
         ok(d.set({"ports", "lab"}, "autostart", std::nullopt));
         // A key that isn't there gives false, which tells the caller that nothing was removed.
         EXPECT_FALSE(d.remove({"ports", "lab", "pacing"}));
       }},
      {"remove-key-with-comments",
       [](te::Document& d) {
         EXPECT_TRUE(d.remove({"ports", "lab", "eol"}));
         EXPECT_TRUE(d.remove({"ports", "lab", "baud"}));
       }},
      {"subtable-to-value",
       [](te::Document& d) {
         ok(d.set({"ports", "x"}, "match", V("{ vid = 0x0403, pid = 0x6001 }")));
         ok(d.set({"policy"}, "rate", V("{ txn_per_min = 30, bytes_per_min = 4096 }")));
         ok(d.set({"policy"}, "allow", V(kRules)));
       }},
      {"array-of-tables-under-implicit-table-to-value",
       [](te::Document& d) { ok(d.set({"policy"}, "deny", V("[\n    { payload = \"rm\" },\n]"))); }},
      {"inline-table-entries",
       [](te::Document& d) {
         // The path leads into an inline table just as it would into a table with its own header,
         // and set then works on one entry of it.
         ok(d.set({"remote", "rfc2217"}, "lab", I(3000)));
         ok(d.set({"remote", "rfc2217"}, "new", I(3001)));
         ok(d.set({"ports", "a", "match"}, "pid", V("0x6001")));
         ok(d.set({"ports", "b"}, "match", std::nullopt));
       }},
      {"dotted-keys",
       [](te::Document& d) {
         ok(d.set({"ports", "lab"}, "baud", I(9600)));
         ok(d.set({"ports", "lab", "match"}, "serial", S("A1")));
         EXPECT_TRUE(d.remove({"ports", "lab", "match", "vid"}));
         ok(d.set({"defaults"}, "baud", I(57600)));
       }},
      // Removing.
      {"remove-inline-entries",
       [](te::Document& d) {
         // Each call takes one entry out of a different inline table, so a misplaced comma in the
         // output points to a single call.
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
         // The result is dropped on purpose of the comparison: whether anything of agents was
         // still there is left to the golden file.
         d.remove({"agents"});
       }},
      // Renaming.
      {"rename-port-everywhere",
       [](te::Document& d) {
         // Renaming the table doesn't reach the places that mention the port by name. The lists of
         // the agents and the key under remote.rfc2217 each need their own call below.
         ok(d.rename({"ports", "a"}, "b"));
         // value_or(0) turns an error into a count of 0, so a failed call can't pass for the
         // expected number of replacements.
         EXPECT_EQ(d.replace_strings({"agents", "claude", "ports"}, "a", "b").value_or(0), 1u);
         // The count is of strings replaced, not of lists touched: one list gives 2 here.
         EXPECT_EQ(d.replace_strings({"agents", "ci", "ports"}, "a", "b").value_or(0), 2u);
         ok(d.rename({"remote", "rfc2217", "a"}, "b"));
       }},
      {"rename-writes-standard-key",
       [](te::Document& d) {
         // The new name equals the old one. This must succeed and not be refused as a clash with
         // the table itself.
         ok(d.rename({"ports", "lab"}, "lab"));
         // The new name is again one key with a dot in it, not a table y inside x.
         ok(d.rename({"ports", "x"}, "x.y"));
       }},
      {"rename-onto-inline-entry-replaces-it",
       [](te::Document& d) { ok(d.rename({"remote", "rfc2217", "a"}, "c")); }},
  };
  return all;
}

// Each case passes four checks: the output equals the golden file, it parses again, it renders
// back byte for byte, and tomllib loads it. The ASSERT checks end the whole test, so a document
// that doesn't parse also keeps the later cases from running.
TEST(TomlEditGolden, EveryCase) {
  // Only the presence of the variable counts; even an empty value turns updating on.
  const bool update = std::getenv("ZARV_UPDATE_GOLDEN") != nullptr;
  auto dir = data_dir() / "golden";
  // Must outlive the loop, because tomllib reads all the outputs from here in one go at the end.
  TempDir tmp;
  std::vector<fs::path> outputs;
  std::vector<std::string> seen;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto before = read_file(dir / (c.name + ".before.toml"));
    auto doc = te::Document::parse(before);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    c.edit(*doc);
    auto after = doc->render();
    // Written before the comparison, so in update mode that comparison sees the new file and says
    // nothing about the edit. The parsing checks still do, and the changed golden files have to be
    // read by a person.
    if (update) write_file(dir / (c.name + ".after.toml"), after);
    EXPECT_EQ(after, read_file(dir / (c.name + ".after.toml")));
    auto again = te::Document::parse(after);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    // Rendering an unedited document must give its input back unchanged, otherwise merely opening
    // and saving would alter a user's file.
    EXPECT_EQ(again->render(), after);
    outputs.push_back(tmp.path() / (c.name + ".toml"));
    write_file(outputs.back(), after);
    seen.push_back(c.name + ".before.toml");
    seen.push_back(c.name + ".after.toml");
  }
  // One Python process checks all the outputs. Each file carries its case's name, so a refusal
  // line tells which case made it.
  EXPECT_EQ(tomllib_refusals(outputs), "");
  // Every golden file belongs to a case.
  for (const auto& f : files_in(dir, ".toml")) {
    // Catches a golden file left behind after a case was renamed or dropped, which no other check
    // would read.
    EXPECT_NE(std::find(seen.begin(), seen.end(), f.filename().string()), seen.end()) << f;
  }
}

}  // namespace
