// The whole command line against a transcript kept in tests/zarv/golden/command_line.txt:
// every help text of the tree (walked from the help listings, so a new command is covered
// without editing this file), every usage error the parse tests use, the parsed records and
// what the entry derives from them (name, JSON mode, the dispatcher's own refusals). Any
// change to a byte of that surface shows up here as a diff.
//
// After a deliberate change: ZARV_UPDATE_GOLDEN=1 ctest -R Golden, then review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "help_listing.h"
#include "zarv/cli.h"
#include "zarv/dispatch.h"
#include "test_paths.h"

namespace {

using Args = std::vector<std::string>;

// Built from the source directory given at compile time, so the transcript is found, and
// rewritten, in the source tree whatever the working directory is.
const std::string GOLDEN = ZARV_SOURCE_DIR "/tests/zarv/golden/command_line.txt";

// Takes the arguments by value, because the program name is inserted into the copy. The caller's
// list stays without it, which `transcript` relies on when it prints and compares cases.
zarv::ParseResult golden_parse(Args args) {
  args.insert(args.begin(), "zarv");
  return zarv::parse_command_line(args);
}

// Help arrives as a parse exit with its text in `out`. A line that parses into a record gives an
// empty string, and so does an exit that wrote nothing to standard output.
std::string help_of(const Args& args) {
  auto r = golden_parse(args);
  auto* e = std::get_if<zarv::ParseExit>(&r);
  return e ? e->out : std::string();
}

// Every command path of the tree, found through the help listings; `bridge` is hidden from
// them and added by name.
void walk(const Args& path, std::vector<Args>& out) {
  // Each path is added before the paths below it, and the recursion ends at a command whose help
  // lists no subcommands. The starting path itself is not added, so a walk from `{}` yields only
  // paths of one word or more.
  Args help = path;
  help.push_back("--help");
  for (const std::string& w : listed_subcommands(help_of(help))) {
    // The listed `help` entry is not walked as a command; `tree_cases` adds the `help` forms
    // itself.
    if (w == "help") continue;
    Args sub = path;
    sub.push_back(w);
    out.push_back(sub);
    // Passes the local `sub` and not `out.back()`: the pushes made deeper down can reallocate
    // `out`, which would leave a reference into it dangling.
    walk(sub, out);
  }
}

// Gives four cases for each path and a fifth for paths of two words. From `daemon run` come
// `daemon run --help`, `help daemon run`, `daemon run`, `daemon run --bogus` and `daemon help
// run`. The order here is the order of the transcript, so moving a case changes the golden file
// even when no output changed.
std::vector<Args> tree_cases() {
  std::vector<Args> paths;
  walk({}, paths);
  paths.push_back({"bridge"});
  std::vector<Args> cases = {{"--help"}, {"-h"}, {"help"}, {"--version"}, {"-V"}, {}};
  for (const Args& p : paths) {
    Args a = p;
    a.push_back("--help");
    cases.push_back(a);
    Args h = {"help"};
    h.insert(h.end(), p.begin(), p.end());
    cases.push_back(h);
    // A command alone, and with a stray word and an unknown option.
    cases.push_back(p);
    Args stray = p;
    stray.push_back("--bogus");
    cases.push_back(stray);
    if (p.size() == 2) cases.push_back({p[0], "help", p[1]});
  }
  // These group names are written out, not found by the walk, so a new group gets the three extra
  // cases only when it is added here.
  for (const char* group : {"agents", "config", "daemon", "remote"}) {
    cases.push_back({group, "help"});
    cases.push_back({group, "bogus"});
    cases.push_back({group, "--host", "lab"});
  }
  return cases;
}

// Command lines from the parse, entry and binary tests, and more of each kind.
std::vector<Args> listed_cases() {
  // A line may repeat one that `tree_cases` already produced; `transcript` keeps the first and
  // drops the rest. Adding a line that is new changes the transcript, so the golden file has to be
  // written again with it. Several lines sit on an edge on purpose: 4294967295 is the largest
  // unsigned 32-bit value and 4294967296 the first past it, and `\xff` is a byte that cannot occur
  // in UTF-8.
  return {
      // Top level, bare words and --host.
      {"gw"}, {"gw", "--ro", "-n", "5"}, {"gw", "--help"}, {"--host", "lab", "gw:uart"},
      {"/dev/ttyUSB0"}, {"-"}, {"--", "ls"}, {"--"}, {"--host", "lab", "ls"}, {"ls", "--host", "lab"},
      {"--host=lab", "ls"}, {"daemon", "--host", "lab", "status"}, {"daemon", "status", "--host", "lab"},
      {"--host", "lab"}, {"uart", "extra"}, {"--host", "h", "uart", "-n", "5"}, {"g\xffw"},
      {"--host", "\xff", "ls"}, {"--bogus"}, {"--bogus", "gw"}, {"help", "bogus"}, {"help", "daemon", "bogus"},
      {"--host", "a", "ls", "--host", "b"}, {"--host", "a", "--host", "b", "gw"}, {"--host"},
      // Port and recording commands.
      {"ls", "--all", "--json"}, {"ls", "--all", "--all"}, {"ls", "--json=true"}, {"ls", "--version"},
      {"ls", "attach"}, {"ls", "--json"},
      {"attach", "gw"}, {"attach", "gw", "-n", "0"}, {"attach", "--ro", "--lines=7", "lab:gw"},
      {"attach", "ls"}, {"attach", "\xff"}, {"attach", "gw", "-n", "-1"},
      {"log", "gw", "-n", "5", "--since", "10m"}, {"log", "gw", "-f", "--ts", "--strip", "--events"},
      {"log", "--all"}, {"log", "--all", "uart"}, {"log", "--all", "uart", "--lines", "5"},
      {"log", "--all", "--lines", "5", "--events"}, {"log", "--all", "--events"},
      {"log", "--all", "--ts", "--strip"}, {"log", "uart"}, {"log", "gw", "-n", "x"}, {"--host", "h", "log"},
      // Agent API.
      {"tail", "gw"}, {"tail", "gw", "--json"}, {"tail", "gw", "-n", "0", "--max-bytes", "0"},
      {"tail", "gw", "--max-bytes", "4294967295"}, {"tail", "gw", "--max-bytes", "4294967296"},
      {"tail", "gw", "--max-bytes", "-1"}, {"tail", "gw", "-n", "0x10"}, {"tail", "gw", "-n", "+5"},
      {"tail", "gw", "-n", " 5"}, {"tail", "gw", "-n", ""}, {"tail", "gw", "-n", "010", "--ts", "--json"},
      {"tail", "gw", "-n=3"}, {"tail", "gw", "-n7"}, {"tail", "gw", "-n", "1", "--lines", "2"},
      {"tail", "gw", "--max-bytes", "x"}, {"tail", "gw", "--json", "--bogus"}, {"tail", "gw", "ls"},
      {"tail", "gw", "--help"}, {"tail", "gw", "-n"},
      {"read", "gw"}, {"read", "gw", "--since", "c:1234"}, {"read", "gw", "--since", ""},
      {"read", "gw", "--since", "start", "--json"},
      {"search", "gw"}, {"search", "gw", "panic"}, {"search", "gw", "x", "--json"},
      {"search", "gw", "a b", "-C", "3", "--limit", "5", "--since", "2h", "--json"},
      {"wait", "gw", "login:"}, {"wait", "gw", "x", "--json"}, {"wait", "gw", "x", "--timeout", "5s", "--since", "c:9"},
      {"timeline"}, {"timeline", "--json"}, {"timeline", "gw", "rtr", "--grep", "err"},
      {"exec", "gw"}, {"exec", "gw", "--"}, {"exec", "gw", "uname", "-a"}, {"exec", "gw", "uname", "--json"},
      {"exec", "gw", "--json", "ls"}, {"exec", "gw", "uname", "--host", "x", "-h"},
      {"exec", "gw", "--timeout", "5s", "--exit-code", "uname"}, {"exec", "gw", "ls -l /"},
      {"exec", "gw", "--", "-x"}, {"exec", "--json", "gw", "--", "a", "--", "b"},
      {"exec", "gw", "ls", "--", "x"}, {"exec", "gw", "--bogus", "x"}, {"exec", "--help"},
      {"send", "gw"}, {"send", "gw", "--json"}, {"send", "gw", "--ctrl", "c"}, {"send", "gw", "--ctrl", "\xC3\xA9"},
      {"send", "gw", "--line", "ls -l", "--json"}, {"send", "gw", "--raw", "\\x03"}, {"send", "uart", "--raw", "x"},
      {"send", "gw", "--ctrl", "ab"}, {"send", "gw", "--ctrl", ""}, {"send", "gw", "--ctrl", "\xff"},
      {"send", "gw", "--line", "ls", "--ctrl", "c"}, {"send", "gw", "--raw", "x", "--line", "y"},
      {"--host", "h", "send", "uart"},
      {"reset", "gw"}, {"reset", "gw", "--bootloader", "--json"},
      {"skill", "gw"}, {"skill", "gw", "--propose", "-"}, {"skill", "gw", "--json"},
      {"skills"}, {"skills", "--json"}, {"skills", "gw"}, {"skills", "show"}, {"skills", "show", "gw", "--proposal"},
      {"skills", "show", "gw", "--proposal", "--json"}, {"skills", "publish", "gw"},
      {"skills", "publish", "gw", "--notes", "n.md", "--description", "The lab gateway"},
      {"skills", "withdraw", "gw"}, {"skills", "drop", "gw"},
      // Control.
      {"approvals", "now"}, {"mode", "gw"}, {"mode", "gw", "shared"}, {"mode", "gw", "delegate"},
      {"mode", "gw", "delegate", "claude", "--for", "0"}, {"mode", "gw", "delegate", "claude", "--for=4294967295"},
      {"mode", "gw", "delegate", "claude", "--for", "ten"}, {"mode", "gw", "delegate", "claude", "--for", "4294967296"},
      {"who", "gw"}, {"who", "a", "b"}, {"audit", "gw"}, {"audit", "gw", "--since", "10m"},
      {"yield", "gw", "--", "esptool.py", "--port", "/dev/ttyUSB0", "write_flash", "0x0", "fw.bin"},
      {"yield", "gw", "--", "-h"}, {"yield", "gw", "--"}, {"yield", "gw"}, {"yield", "gw", "esptool.py"},
      {"yield", "gw", "flash"}, {"yield", "gw", "--help"},
      // Service.
      {"agents", "--json"}, {"agents", "connect", "claude-code", "--json"}, {"agents", "--json", "disconnect", "x"},
      {"agents", "disconnect", "x"}, {"agents", "connect"}, {"agents", "list"},
      {"agents", "connect", "a", "disconnect", "b"}, {"agents", "help", "connect"},
      {"mcp", "--as", "claude", "--ports", "gw,lab", "--readonly"}, {"mcp", "--ports", "gw", "--ports", "lab"},
      {"mcp", "--as", "a", "--as", "b"}, {"mcp", "word"}, {"mcp", "--ports", "a,b", "c"}, {"mcp", "--as"},
      {"mcp", "-h"},
      {"unstick", "--json"}, {"unstick", "-y", "ttyUSB0", "ttyUSB1"},
      {"doctor", "--json"}, {"doctor", "--claude-sandbox", "--json"}, {"doctor", "word"},
      {"bridge", "--role", "root", "--as", "ci", "--ports", "gw"}, {"bridge", "word"}, {"bridge", "--ports"},
      // Groups.
      {"config", "add", "gw", "--from", "ttyUSB0"},
      {"config", "add", "gw", "--from", "ttyUSB0", "--baud", "115200", "--no-autostart"},
      {"config", "add", "--from", "x", "gw", "--baud", "0"}, {"config", "add", "show", "--from", "x"},
      {"config", "add", "gw"}, {"config", "add", "--from", "x"}, {"config", "add", "gw", "--from", "x", "--baud", "fast"},
      {"daemon", "run", "--log-file"}, {"daemon", "run", "--log-file=x"}, {"daemon", "install", "--at-boot"},
      {"daemon", "status", "now"}, {"daemon", "--bogus"}, {"help", "daemon", "run"}, {"daemon", "help", "run"},
      {"remote", "add", "lab", "--ssh", "pi@lab.local"}, {"remote", "add", "lab"},
      {"--host", "h", "remote", "add", "lab", "--ssh", "x"}, {"--host", "h", "remote", "list"},
      {"remote", "grant", "ci", "--role", "agent", "--pubkey", "ci.pub"},
      {"remote", "grant", "ci", "--role", "root", "--pubkey", "ci.pub", "--ports", "gw,lab", "--ports", "bench"},
      {"remote", "grant", "ci", "--role", "agent", "--pubkey", "\xff.pub"},
      {"remote", "grant", "ci", "--role", "agent"},
      {"remote", "token", "web", "--role", "viewer", "--expires", "7d"}, {"remote", "token", "web"},
      {"remote", "revoke", "ci"}, {"remote", "revoke"}, {"remote", "bogus", "list"},
  };
}

std::string shown(const Args& args) {
  // The golden test searches for this prefix at the start of a line to find where a case begins,
  // so the two must change together.
  std::string s = "$ zarv";
  for (const auto& a : args) {
    s += ' ';
    // Quoting each argument by itself keeps `"ls -l /"` as one argument distinct from three
    // separate words.
    s += zarv_base::debug_quote(a);
  }
  return s;
}

void block(std::string& out, const char* name, const std::string& text) {
  // An empty stream leaves no heading, so in the transcript a missing `stderr:` means that nothing
  // was written there.
  if (text.empty()) return;
  out += name;
  out += ":\n";
  std::istringstream in(text);
  // The bar in front of each line also turns a blank line of help text into `  | `, so it is not
  // mistaken for the empty line that ends a case.
  for (std::string line; std::getline(in, line);) out += "  | " + line + "\n";
  // `getline` gives the same lines with or without a last newline, so its absence has to be noted
  // separately or such a change would not show. `back()` is valid here because empty text has
  // already returned.
  if (text.back() != '\n') out += "  (no final newline)\n";
}

std::string transcript() {
  std::vector<Args> cases = tree_cases();
  for (Args& a : listed_cases()) cases.push_back(std::move(a));
  std::set<Args> done;
  std::string out;
  for (const Args& args : cases) {
    // The first occurrence decides the position, and later duplicates are skipped whole.
    if (!done.insert(args).second) continue;
    out += shown(args) + "\n";
    auto r = golden_parse(args);
    // A line either exits in the parser, giving a status and its two streams, or parses into a
    // record. Only a record has a name, a JSON mode and a precheck result, so a refusal by the
    // dispatcher shows up below a `record` line: `uart extra` parses, then ends with "refused
    // unknown command `uart extra` (see `zarv --help`)".
    if (auto* e = std::get_if<zarv::ParseExit>(&r)) {
      out += "status " + std::to_string(e->status) + "\n";
      block(out, "stdout", e->out);
      block(out, "stderr", e->err);
    } else {
      const auto& cli = std::get<zarv::Cli>(r);
      out += "record " + zarv::describe(cli) + "\n";
      out += "name " + zarv::command_name(cli) + (zarv::json_mode(cli) ? ", json\n" : "\n");
      if (auto err = zarv::precheck(cli)) out += "refused " + err->display() + "\n";
    }
    // This empty line separates the cases, and the golden test cuts its excerpts at it.
    out += "\n";
  }
  return out;
}

TEST(CliGolden, CommandLineIsUnchanged) {
  const std::string got = transcript();
  // Set but empty counts as not set. When writing, the test ends as skipped, so that a run which
  // compared nothing does not look like a pass.
  if (const char* u = std::getenv("ZARV_UPDATE_GOLDEN"); u && *u) {
    // Binary mode here and in the read below keeps newlines untranslated, so the comparison is
    // byte for byte on every platform. The temporary stream is flushed and closed at the end of
    // this statement.
    std::ofstream(GOLDEN, std::ios::binary) << got;
    GTEST_SKIP() << "wrote " << GOLDEN;
  }
  std::ifstream in(GOLDEN, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << GOLDEN;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got == want) return;
  // Name the first case that differs, then show both.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Looks back from the first differing byte for the start of its case; the first case has no
  // newline before it, hence the 0. With `$ zarv A`, an empty line and `$ zarv B` expected and a
  // difference at the B, offset 17, the match is the newline at 9 and `start` is 10. Up to the
  // difference both texts are equal, so `start` serves for both, but each needs its own end, as
  // their lengths may differ from there on.
  size_t start = want.rfind("\n$ zarv", at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = want.find("\n\n", at);
  size_t gend = got.find("\n\n", at);
  ADD_FAILURE() << "the command line changed; first difference in:\n--- expected\n"
                << want.substr(start, end == std::string::npos ? std::string::npos : end - start)
                << "\n--- got\n"
                << got.substr(start, gend == std::string::npos ? std::string::npos : gend - start);
}

// Every option of every command says what it is for, in a line of its own words (a default
// alone is not one): its help text, beside the name or on the next line when the name is long.
TEST(CliGolden, EveryOptionHasHelp) {
  std::vector<Args> paths;
  walk({}, paths);
  paths.push_back({"bridge"});
  for (Args path : paths) {
    path.push_back("--help");
    std::istringstream help(help_of(path));
    // Kept in a vector and not read one by one, because the check may need the line after an
    // option.
    std::vector<std::string> lines;
    for (std::string l; std::getline(help, l);) lines.push_back(l);
    bool in_options = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "Options:") in_options = true;
      if (!in_options || !lines[i].starts_with("  -")) continue;
      // The search starts at 2 to step over the indent, and two spaces are needed because the name
      // part can contain single ones. In `  --ts  Show times` the gap is at 6 and the trimmed rest
      // is `Show times`.
      size_t gap = lines[i].find("  ", 2);
      std::string text = gap == std::string::npos ? "" : std::string(zarv_base::trim(lines[i].substr(gap)));
      // With nothing beside the name the text is taken from the next line, unless that line is
      // another option, whose own text must not count for this one.
      if (text.empty() && i + 1 < lines.size() && !lines[i + 1].starts_with("  -"))
        text = std::string(zarv_base::trim(lines[i + 1]));
      EXPECT_FALSE(text.empty() || text.starts_with("[default:")) << path.front() << ": " << lines[i];
    }
  }
}

// The same for every positional argument: past its name and "REQUIRED" (or "...") comes a line
// saying what it is.
TEST(CliGolden, EveryPositionalHasHelp) {
  std::vector<Args> paths;
  walk({}, paths);
  paths.push_back({"bridge"});
  // Counts the positionals checked, so that the test cannot pass by finding none, for instance if
  // the `Positionals:` heading were renamed.
  size_t seen = 0;
  for (Args path : paths) {
    std::string shown;
    // Joined before `--help` is added, so failure messages name only the command. The string hides
    // the function `shown` inside this loop.
    for (const std::string& w : path) shown += (shown.empty() ? "" : " ") + w;
    path.push_back("--help");
    std::istringstream help(help_of(path));
    bool in_positionals = false;
    for (std::string l; std::getline(help, l);) {
      if (l == "Positionals:") {
        in_positionals = true;
        continue;
      }
      if (!in_positionals) continue;
      // The first line without the indent, an empty one included, ends the section and the reading
      // of this help text.
      if (!l.starts_with("  ")) break;
      ++seen;
      std::string_view rest = zarv_base::trim(l);
      // Without a space `find` returns `npos`, and removing more than the view holds is undefined,
      // so the count is capped at its size. A line with only a name then leaves an empty rest and
      // fails the check below.
      rest.remove_prefix(std::min(rest.find(' '), rest.size()));  // the name
      rest = zarv_base::trim(rest);
      // Each mark is removed at most once, in this order. `PORT REQUIRED  Port name` comes down to
      // `Port name`, while `PORT REQUIRED` alone comes down to nothing and fails.
      for (std::string_view mark : {"...", "REQUIRED"})
        if (rest.starts_with(mark)) rest = zarv_base::trim(rest.substr(mark.size()));
      EXPECT_FALSE(rest.empty()) << shown << ": " << l;
    }
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
