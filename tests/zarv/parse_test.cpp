// The command-line parser against the command lines people and scripts type: accepted forms
// and their records with defaults, refused forms, help and version.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "help_listing.h"
#include "zarv/cli.h"
#include "zarv/command.h"

namespace {

using zarv::Cli;
using zarv::ParseExit;

// The parser expects the program name as its first word, so the cases can leave it out. The vector
// is taken by value, which lets the insert work on a copy.
zarv::ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zarv");
  return zarv::parse_command_line(args);
}

// Each word is quoted so that an empty argument or one with blanks stays visible in a failure
// trace: tail and an empty word print as 'tail' ''.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + ("'" + w + "'");
  return s;
}

// The record is the full text that describe gives for the parsed command. It spells out the
// defaults too, so changing a default or adding a field breaks the cases that show it.
struct Accepted {
  std::vector<std::string> args;
  std::string record;
};

// One refused case must not hide the ones after it, so the failure is recorded without ending the
// test. The continue is needed as well: the result then holds a ParseExit, and std::get<Cli> would
// throw. The trace lasts for one turn of the loop and names the command line in either kind of
// failure.
void expect_accepted(const std::vector<Accepted>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto r = parse(c.args);
    if (auto* e = std::get_if<ParseExit>(&r)) {
      ADD_FAILURE() << "refused (" << e->status << "): " << e->err << e->out;
      continue;
    }
    EXPECT_EQ(zarv::describe(std::get<Cli>(r)), c.record);
  }
}

TEST(ParseTop, BareWordsAndHost) {
  // The first word that is no command ends option parsing, and it and everything after it go into
  // External unchanged, even --help. Options of zarv itself must therefore come before it. With a
  // real command, --host may stand before it, after it, or between a group and its subcommand, and
  // sets the same field. With --host alone there is no command, and the record says none.
  expect_accepted({
      {{}, "host=none none"},
      {{"gw"}, R"(host=none External{words=["gw"]})"},
      // Nothing after a word that is no command is read as an option.
      {{"gw", "--ro", "-n", "5"}, R"(host=none External{words=["gw", "--ro", "-n", "5"]})"},
      {{"gw", "--help"}, R"(host=none External{words=["gw", "--help"]})"},
      {{"--host", "lab", "gw:uart"}, R"(host="lab" External{words=["gw:uart"]})"},
      {{"/dev/ttyUSB0"}, R"(host=none External{words=["/dev/ttyUSB0"]})"},
      {{"-"}, R"(host=none External{words=["-"]})"},
      // After a top-level `--` a command word is taken as a port name.
      {{"--", "ls"}, R"(host=none External{words=["ls"]})"},
      {{"--host", "lab", "ls"}, R"(host="lab" Ls{all=false json=false})"},
      {{"ls", "--host", "lab"}, R"(host="lab" Ls{all=false json=false})"},
      {{"--host=lab", "ls"}, R"(host="lab" Ls{all=false json=false})"},
      {{"daemon", "--host", "lab", "status"}, R"(host="lab" Daemon{subcommand=Status{}})"},
      {{"daemon", "status", "--host", "lab"}, R"(host="lab" Daemon{subcommand=Status{}})"},
      {{"--host", "lab"}, R"(host="lab" none)"},
  });
}

TEST(ParsePortCommands, DefaultsAndValues) {
  // For log a missing line count is recorded as none, while attach fills in 50. An explicit 0 is
  // kept as a value and is not mistaken for a missing one.
  expect_accepted({
      {{"ls"}, "host=none Ls{all=false json=false}"},
      {{"ls", "--all", "--json"}, "host=none Ls{all=true json=true}"},
      {{"attach", "gw"}, R"(host=none Attach{port="gw" ro=false lines=50})"},
      {{"attach", "gw", "-n", "0"}, R"(host=none Attach{port="gw" ro=false lines=0})"},
      {{"attach", "--ro", "--lines=7", "lab:gw"}, R"(host=none Attach{port="lab:gw" ro=true lines=7})"},
      // A command word in a port's place is the port.
      {{"attach", "ls"}, R"(host=none Attach{port="ls" ro=false lines=50})"},
      {{"log"},
       "host=none Log{port=none all=false since=none lines=none follow=false ts=false strip=false "
       "events=false}"},
      {{"log", "gw", "-n", "5", "--since", "10m"},
       R"(host=none Log{port="gw" all=false since="10m" lines=5 follow=false ts=false strip=false events=false})"},
      {{"log", "gw", "-f", "--ts", "--strip", "--events"},
       R"(host=none Log{port="gw" all=false since=none lines=none follow=true ts=true strip=true events=true})"},
      {{"log", "--all"},
       "host=none Log{port=none all=true since=none lines=none follow=false ts=false strip=false "
       "events=false}"},
  });
}

TEST(ParseAgentApi, DefaultsAndValues) {
  // The short option takes its value in three ways: as the next word, attached as in -n7, or after
  // an equals sign as in -n=3. The byte limit reaches up to 4294967295, the largest unsigned
  // 32-bit number. An empty --since counts as given, so the required option is satisfied and the
  // empty text is passed on as it is. Time texts such as 1h or c:1234 are recorded as typed.
  expect_accepted({
      {{"tail", "gw"}, R"(host=none Tail{port="gw" lines=50 ts=false max_bytes=16384 json=false})"},
      {{"tail", "gw", "-n", "0", "--max-bytes", "0"}, R"(host=none Tail{port="gw" lines=0 ts=false max_bytes=0 json=false})"},
      {{"tail", "gw", "--max-bytes", "4294967295"},
       R"(host=none Tail{port="gw" lines=50 ts=false max_bytes=4294967295 json=false})"},
      // Plain decimal: a leading zero is no octal prefix.
      {{"tail", "gw", "-n", "010", "--ts", "--json"}, R"(host=none Tail{port="gw" lines=10 ts=true max_bytes=16384 json=true})"},
      {{"tail", "gw", "-n=3"}, R"(host=none Tail{port="gw" lines=3 ts=false max_bytes=16384 json=false})"},
      {{"tail", "gw", "-n7"}, R"(host=none Tail{port="gw" lines=7 ts=false max_bytes=16384 json=false})"},
      {{"read", "gw", "--since", "c:1234"}, R"(host=none Read{port="gw" since="c:1234" max_bytes=16384 ts=false json=false})"},
      {{"read", "gw", "--since", ""}, R"(host=none Read{port="gw" since="" max_bytes=16384 ts=false json=false})"},
      {{"search", "gw", "panic"},
       R"(host=none Search{port="gw" pattern="panic" since="1h" limit=20 context=0 json=false})"},
      {{"search", "gw", "a b", "-C", "3", "--limit", "5", "--since", "2h", "--json"},
       R"(host=none Search{port="gw" pattern="a b" since="2h" limit=5 context=3 json=true})"},
      {{"wait", "gw", "login:"},
       R"(host=none Wait{port="gw" pattern="login:" since="now" timeout="30s" max_bytes=16384 json=false})"},
      {{"timeline"}, R"(host=none Timeline{ports=[] since="10m" grep=none max_bytes=16384 json=false})"},
      {{"timeline", "gw", "rtr", "--grep", "err"},
       R"(host=none Timeline{ports=["gw", "rtr"] since="10m" grep="err" max_bytes=16384 json=false})"},
      {{"reset", "gw"}, R"(host=none Reset{port="gw" bootloader=false json=false})"},
      {{"reset", "gw", "--bootloader", "--json"}, R"(host=none Reset{port="gw" bootloader=true json=true})"},
      {{"skill", "gw"}, R"(host=none Skill{port="gw" propose=none json=false})"},
      {{"skill", "gw", "--propose", "-"}, R"(host=none Skill{port="gw" propose="-" json=false})"},
  });
}

TEST(ParseAgentApi, ExecTakesTheCommandVerbatim) {
  // Options are read by zarv only until the first command word, so --timeout between the port and
  // uname is an option, while --json after uname is an argument. A `--` standing before the
  // command is dropped, and any later one is kept: `-- a -- b` gives a, --, b, and `ls -- x` keeps
  // all three words. A quoted command with blanks stays a single word and is not split.
  expect_accepted({
      {{"exec", "gw", "uname", "-a"},
       R"(host=none Exec{port="gw" command=["uname", "-a"] timeout="30s" exit_code=false max_bytes=16384 json=false})"},
      // Options after the first command word belong to the command.
      {{"exec", "gw", "uname", "--json"},
       R"(host=none Exec{port="gw" command=["uname", "--json"] timeout="30s" exit_code=false max_bytes=16384 json=false})"},
      {{"exec", "gw", "uname", "--host", "x", "-h"},
       R"(host=none Exec{port="gw" command=["uname", "--host", "x", "-h"] timeout="30s" exit_code=false max_bytes=16384 json=false})"},
      {{"exec", "gw", "--timeout", "5s", "--exit-code", "uname"},
       R"(host=none Exec{port="gw" command=["uname"] timeout="5s" exit_code=true max_bytes=16384 json=false})"},
      {{"exec", "gw", "ls -l /"},
       R"(host=none Exec{port="gw" command=["ls -l /"] timeout="30s" exit_code=false max_bytes=16384 json=false})"},
      {{"exec", "gw", "--", "-x"},
       R"(host=none Exec{port="gw" command=["-x"] timeout="30s" exit_code=false max_bytes=16384 json=false})"},
      {{"exec", "--json", "gw", "--", "a", "--", "b"},
       R"(host=none Exec{port="gw" command=["a", "--", "b"] timeout="30s" exit_code=false max_bytes=16384 json=true})"},
      {{"exec", "gw", "ls", "--", "x"},
       R"(host=none Exec{port="gw" command=["ls", "--", "x"] timeout="30s" exit_code=false max_bytes=16384 json=false})"},
  });
}

TEST(ParseAgentApi, SendInputs) {
  // The parser accepts send with none of the three inputs, so code that handles the record has to
  // expect all of them to be none. Escapes in --raw are not decoded at this stage: the argument is
  // a backslash followed by x03, and the record shows the backslash doubled because describe
  // escapes it.
  expect_accepted({
      {{"send", "gw"}, R"(host=none Send{port="gw" line=none raw=none ctrl=none json=false})"},
      {{"send", "gw", "--ctrl", "c"}, R"(host=none Send{port="gw" line=none raw=none ctrl="c" json=false})"},
      // One character, not one byte.
      {{"send", "gw", "--ctrl", "\xC3\xA9"}, "host=none Send{port=\"gw\" line=none raw=none ctrl=\"\xC3\xA9\" json=false}"},
      {{"send", "gw", "--line", "ls -l", "--json"}, R"(host=none Send{port="gw" line="ls -l" raw=none ctrl=none json=true})"},
      {{"send", "gw", "--raw", "\\x03"}, R"(host=none Send{port="gw" line=none raw="\\x03" ctrl=none json=false})"},
  });
}

TEST(ParseControl, DefaultsAndValues) {
  // Delegate without an agent passes the parser, leaving agent as none. The minutes are filled in
  // with 10 even for modes given without --for, and 0 is accepted as an explicit value. For yield,
  // everything after `--` belongs to the command, including words that look like options, such as
  // --port or -h.
  expect_accepted({
      {{"approvals"}, "host=none Approvals{}"},
      {{"freeze"}, "host=none Freeze{}"},
      {{"thaw"}, "host=none Thaw{}"},
      {{"mode", "gw", "shared"}, R"(host=none Mode{port="gw" mode="shared" agent=none minutes=10})"},
      {{"mode", "gw", "delegate"}, R"(host=none Mode{port="gw" mode="delegate" agent=none minutes=10})"},
      {{"mode", "gw", "delegate", "claude", "--for", "0"}, R"(host=none Mode{port="gw" mode="delegate" agent="claude" minutes=0})"},
      {{"mode", "gw", "delegate", "claude", "--for=4294967295"},
       R"(host=none Mode{port="gw" mode="delegate" agent="claude" minutes=4294967295})"},
      {{"who", "gw"}, R"(host=none Who{port="gw"})"},
      {{"audit", "gw"}, R"(host=none Audit{port="gw" since=none})"},
      {{"audit", "gw", "--since", "10m"}, R"(host=none Audit{port="gw" since="10m"})"},
      {{"yield", "gw", "--", "esptool.py", "--port", "/dev/ttyUSB0", "write_flash", "0x0", "fw.bin"},
       R"(host=none Yield{port="gw" cmd=["esptool.py", "--port", "/dev/ttyUSB0", "write_flash", "0x0", "fw.bin"]})"},
      {{"yield", "gw", "--", "-h"}, R"(host=none Yield{port="gw" cmd=["-h"]})"},
  });
}

TEST(ParseService, DefaultsAndValues) {
  // The json flag exists twice, once on agents and once on its subcommand, and the two are kept
  // apart: the position of --json decides which one is set. Port lists gather items from commas
  // and from repeated options alike, so `--ports gw,lab` and `--ports gw --ports lab` give the
  // same list. Without the option the list is none, whereas the positional ports of unstick are an
  // empty list.
  expect_accepted({
      {{"agents"}, "host=none Agents{json=false subcommand=none}"},
      {{"agents", "--json"}, "host=none Agents{json=true subcommand=none}"},
      {{"agents", "connect", "claude-code", "--json"},
       R"(host=none Agents{json=false subcommand=Connect{agent="claude-code" json=true}})"},
      {{"agents", "--json", "disconnect", "x"}, R"(host=none Agents{json=true subcommand=Disconnect{agent="x" json=false}})"},
      {{"mcp"}, R"(host=none Mcp{name="mcp" ports=none readonly=false})"},
      {{"mcp", "--as", "claude", "--ports", "gw,lab", "--readonly"},
       R"(host=none Mcp{name="claude" ports=["gw", "lab"] readonly=true})"},
      {{"mcp", "--ports", "gw", "--ports", "lab"}, R"(host=none Mcp{name="mcp" ports=["gw", "lab"] readonly=false})"},
      {{"unstick"}, "host=none Unstick{ports=[] yes=false json=false}"},
      {{"unstick", "-y", "ttyUSB0", "ttyUSB1"}, R"(host=none Unstick{ports=["ttyUSB0", "ttyUSB1"] yes=true json=false})"},
      {{"doctor"}, "host=none Doctor{claude_sandbox=false json=false}"},
      {{"doctor", "--claude-sandbox", "--json"}, "host=none Doctor{claude_sandbox=true json=true}"},
      {{"bridge"}, R"(host=none Bridge{role="human" name=none ports=none})"},
      // The role is checked by the bridge, not the parser.
      {{"bridge", "--role", "root", "--as", "ci", "--ports", "gw"}, R"(host=none Bridge{role="root" name="ci" ports=["gw"]})"},
  });
}

TEST(ParseGroups, DefaultsAndValues) {
  // An absent baud is none and differs from an explicit 0, which the parser lets through. Options
  // and names may come in either order, as `--from x gw` shows. Roles are recorded as typed, so
  // root is accepted here as well. Both ways of listing ports can be mixed: `gw,lab` followed by
  // `bench` gives three names in that order.
  expect_accepted({
      {{"config", "add", "gw", "--from", "ttyUSB0"},
       R"(host=none Config{subcommand=Add{name="gw" from="ttyUSB0" baud=none no_autostart=false}})"},
      {{"config", "add", "gw", "--from", "ttyUSB0", "--baud", "115200", "--no-autostart"},
       R"(host=none Config{subcommand=Add{name="gw" from="ttyUSB0" baud=115200 no_autostart=true}})"},
      {{"config", "add", "--from", "x", "gw", "--baud", "0"},
       R"(host=none Config{subcommand=Add{name="gw" from="x" baud=0 no_autostart=false}})"},
      // A group's subcommand word in a name's place is the name.
      {{"config", "add", "show", "--from", "x"},
       R"(host=none Config{subcommand=Add{name="show" from="x" baud=none no_autostart=false}})"},
      {{"config", "show"}, "host=none Config{subcommand=Show{}}"},
      {{"daemon", "run"}, "host=none Daemon{subcommand=Run{log_file=false}}"},
      {{"daemon", "run", "--log-file"}, "host=none Daemon{subcommand=Run{log_file=true}}"},
      {{"daemon", "install", "--at-boot"}, "host=none Daemon{subcommand=Install{at_boot=true}}"},
      {{"daemon", "uninstall"}, "host=none Daemon{subcommand=Uninstall{}}"},
      {{"daemon", "start"}, "host=none Daemon{subcommand=Start{}}"},
      {{"daemon", "stop"}, "host=none Daemon{subcommand=Stop{}}"},
      {{"daemon", "restart"}, "host=none Daemon{subcommand=Restart{}}"},
      {{"daemon", "status"}, "host=none Daemon{subcommand=Status{}}"},
      {{"daemon", "reload"}, "host=none Daemon{subcommand=Reload{}}"},
      {{"remote", "add", "lab", "--ssh", "pi@lab.local"}, R"(host=none Remote{subcommand=Add{name="lab" ssh="pi@lab.local"}})"},
      {{"remote", "grant", "ci", "--role", "agent", "--pubkey", "ci.pub"},
       R"(host=none Remote{subcommand=Grant{name="ci" role="agent" pubkey="ci.pub" ports=none}})"},
      {{"remote", "grant", "ci", "--role", "root", "--pubkey", "ci.pub", "--ports", "gw,lab", "--ports", "bench"},
       R"(host=none Remote{subcommand=Grant{name="ci" role="root" pubkey="ci.pub" ports=["gw", "lab", "bench"]}})"},
      {{"remote", "token", "web", "--role", "viewer", "--expires", "7d"},
       R"(host=none Remote{subcommand=Token{name="web" role="viewer" expires="7d" ports=none}})"},
      {{"remote", "list"}, "host=none Remote{subcommand=List{}}"},
      {{"remote", "revoke", "ci"}, R"(host=none Remote{subcommand=Revoke{name="ci"}})"},
      {{"remote", "off"}, "host=none Remote{subcommand=Off{}}"},
      {{"remote", "on"}, "host=none Remote{subcommand=On{}}"},
  });
}

// A refused command line is checked for a fragment of its error, not the whole text. An empty
// fragment is found in any string, so such a case checks only the status and the general form of
// the error.
struct Refused {
  std::vector<std::string> args;
  std::string message;  // part of the error text
};

TEST(ParseRefused, UsageErrorsExitTwoWithUsage) {
  // The number cases sit at the edges of the accepted range: 4294967296 is one more than the
  // largest 32-bit value. Signs, blanks, hexadecimal and empty text are refused too. Repetition is
  // counted per option and not per spelling, so -n together with --lines is a repeat, and --host
  // is counted across the top level and the command. A misplaced word is an error after a complete
  // command, which keeps a mistyped line from being run in part.
  const std::vector<Refused> cases = {
      // Missing required arguments.
      {{"attach"}, "PORT is required"},
      {{"read", "gw"}, "--since is required"},
      {{"search", "gw"}, "PATTERN is required"},
      {{"exec", "gw"}, "COMMAND is required"},
      {{"exec", "gw", "--"}, "COMMAND is required"},
      {{"mode", "gw"}, "MODE is required"},
      {{"who"}, "PORT is required"},
      {{"yield", "gw", "--"}, "CMD is required"},
      {{"yield"}, "PORT is required"},
      {{"agents", "connect"}, "AGENT is required"},
      {{"config", "add", "gw"}, "--from is required"},
      {{"config", "add", "--from", "x"}, "NAME is required"},
      {{"remote", "add", "lab"}, "--ssh is required"},
      {{"remote", "grant", "ci", "--role", "agent"}, "--pubkey is required"},
      {{"remote", "token", "web"}, "--role is required"},
      {{"remote", "revoke"}, "NAME is required"},
      // Numbers: plain decimal, unsigned 32-bit.
      {{"tail", "gw", "--max-bytes", "4294967296"}, "'4294967296' is not a whole number"},
      {{"tail", "gw", "--max-bytes", "-1"}, ""},
      {{"tail", "gw", "-n", "0x10"}, "'0x10' is not a whole number"},
      {{"tail", "gw", "-n", "+5"}, "'+5' is not a whole number"},
      {{"tail", "gw", "-n", " 5"}, "is not a whole number"},
      {{"tail", "gw", "-n", ""}, "'' is not a whole number"},
      {{"log", "gw", "-n", "x"}, "'x' is not a whole number"},
      {{"mode", "gw", "delegate", "claude", "--for", "ten"}, "'ten' is not a whole number"},
      {{"mode", "gw", "delegate", "claude", "--for", "4294967296"}, "is not a whole number"},
      {{"config", "add", "gw", "--from", "x", "--baud", "fast"}, "'fast' is not a whole number"},
      // Repetition.
      {{"ls", "--all", "--all"}, "the argument '--all' cannot be used multiple times"},
      {{"tail", "gw", "-n", "1", "--lines", "2"}, "cannot be used multiple times"},
      {{"mcp", "--as", "a", "--as", "b"}, "the argument '--as' cannot be used multiple times"},
      {{"--host", "a", "ls", "--host", "b"}, "the argument '--host' cannot be used multiple times"},
      {{"--host", "a", "--host", "b", "gw"}, "the argument '--host' cannot be used multiple times"},
      // Comma lists: no empty item (CLI11 alone would read `a,,b` as `a,b`).
      {{"mcp", "--ports", "a,,b"}, "--ports: 'a,,b' has an empty item; separate the names with single commas"},
      {{"mcp", "--ports", "a,"}, "'a,' has an empty item"},
      {{"bridge", "--ports", ",a"}, "',a' has an empty item"},
      {{"remote", "token", "web", "--role", "agent", "--ports", ""}, "'' has an empty item"},
      {{"remote", "grant", "ci", "--role", "agent", "--pubkey", "k", "--ports", "gw", "--ports", "a,\xff"},
       "not valid UTF-8"},
      // Flags take no value.
      {{"ls", "--json=true"}, "unexpected value 'true' for '--json'"},
      {{"daemon", "run", "--log-file=x"}, "unexpected value 'x' for '--log-file'"},
      // One character for --ctrl.
      {{"send", "gw", "--ctrl", "ab"}, "'ab' is not exactly one character"},
      {{"send", "gw", "--ctrl", ""}, "is not exactly one character"},
      {{"send", "gw", "--ctrl", "\xff"}, "not valid UTF-8"},
      // Conflicts.
      {{"send", "gw", "--line", "ls", "--ctrl", "c"}, "excludes"},
      {{"send", "gw", "--raw", "x", "--line", "y"}, "excludes"},
      // No version below the top, no chaining, no stray words.
      {{"ls", "--version"}, "--version"},
      {{"ls", "attach"}, "attach"},
      {{"tail", "gw", "ls"}, "ls"},
      {{"approvals", "now"}, "now"},
      {{"who", "a", "b"}, "b"},
      {{"daemon", "status", "now"}, "now"},
      {{"agents", "list"}, "list"},
      {{"agents", "connect", "a", "disconnect", "b"}, ""},
      {{"mcp", "word"}, "word"},
      {{"mcp", "--ports", "a,b", "c"}, "c"},
      {{"doctor", "word"}, "word"},
      {{"bridge", "word"}, "word"},
      {{"config", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"daemon", "--bogus"}, "--bogus"},
      {{"remote", "bogus", "list"}, "bogus"},
      {{"yield", "gw", "esptool.py"}, "unexpected argument 'esptool.py'"},
      // Missing values and unknown options.
      {{"mcp", "--as"}, ""},
      {{"bridge", "--ports"}, ""},
      {{"ls", "--bogus"}, "--bogus"},
      {{"--bogus"}, "--bogus"},
      {{"--bogus", "gw"}, "--bogus"},
      {{"exec", "gw", "--bogus", "x"}, "--bogus"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
      // Text arguments are UTF-8.
      {{"attach", "\xff"}, "not valid UTF-8"},
      {{"g\xffw"}, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto r = parse(c.args);
    // Looking at the variant through a pointer lets an accepted line be reported with its parsed
    // record. The loop then goes on to the next case, since there is no error to inspect.
    auto* e = std::get_if<ParseExit>(&r);
    if (!e) {
      ADD_FAILURE() << "accepted: " << zarv::describe(std::get<Cli>(r));
      continue;
    }
    // Errors go to the error text only, so a script reading standard output does not mistake a
    // usage message for a result.
    EXPECT_EQ(e->status, 2);
    EXPECT_EQ(e->out, "");
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix and not for the word somewhere in the text.
    EXPECT_EQ(e->err.rfind("error: ", 0), 0u) << e->err;
    EXPECT_NE(e->err.find(c.message), std::string::npos) << e->err;
    // The leading line break requires the usage to begin on a line of its own below the message.
    EXPECT_NE(e->err.find("\nUsage: zarv"), std::string::npos) << e->err;
  }
}

TEST(ParseRefused, UsageNamesTheCommand) {
  // The port is valid and only the number is wrong, so the usage shown must be that of tail, with
  // its own arguments, and not the one for the top level.
  auto r = parse({"tail", "gw", "--max-bytes", "x"});
  const auto& e = std::get<ParseExit>(r);
  EXPECT_NE(e.err.find("Usage: zarv tail [OPTIONS] PORT"), std::string::npos) << e.err;
  auto y = parse({"yield", "gw", "flash"});
  EXPECT_NE(std::get<ParseExit>(y).err.find("Usage: zarv yield"), std::string::npos);
}

TEST(ParseGroups, GroupAloneShowsItsHelpAsAnError) {
  // Agents is left out because it is accepted without a subcommand. These three need one, so their
  // help is printed as an error with status 2, unlike the same help asked for with --help, which
  // exits with 0.
  for (const char* group : {"config", "daemon", "remote"}) {
    SCOPED_TRACE(group);
    auto r = parse({group});
    const auto& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find(std::string("Usage: zarv ") + group), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("Subcommands:"), std::string::npos) << e.err;
  }
  // Giving --host does not count as choosing a subcommand, so the group still answers with its
  // help.
  auto d = std::get<ParseExit>(parse({"daemon", "--host", "lab"}));
  EXPECT_EQ(d.status, 2);
  EXPECT_NE(d.err.find("Run or manage the daemon"), std::string::npos);
}

TEST(ParseHelp, TopLevelListsCommandsInOrder) {
  auto r = parse({"--help"});
  const auto& e = std::get<ParseExit>(r);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  // The order matters as much as the names, since the lists are compared element by element. A new
  // command has to be added here at the place where the help shows it. The bridge command is
  // absent although it can be run.
  const std::vector<std::string> expected = {
      "ls",   "attach", "log",    "tail",  "read",    "search", "wait",   "timeline", "exec",   "send",
      "reset", "skill", "skills", "approvals", "mode", "freeze", "thaw",  "who",    "audit",    "yield",  "agents",
      "mcp",  "unstick", "config", "daemon", "remote", "doctor", "help"};
  EXPECT_EQ(listed_subcommands(e.out), expected);
  EXPECT_NE(e.out.find("Serial console broker for embedded work"), std::string::npos);
  EXPECT_NE(e.out.find("--host HOST"), std::string::npos);
  const std::string after =
      "`zarv PORT` is short for `zarv attach PORT`; `zarv HOST:PORT` attaches over SSH. With no "
      "command: `zarv ls`.\n";
  // The size is asserted first because the subtraction below is unsigned: with a shorter text it
  // would wrap around to a huge position, and substr would throw instead of giving a readable
  // failure.
  ASSERT_GE(e.out.size(), after.size());
  EXPECT_EQ(e.out.substr(e.out.size() - after.size()), after);
  // `zarv help` and `-h` print the same.
  EXPECT_EQ(std::get<ParseExit>(parse({"help"})).out, e.out);
  EXPECT_EQ(std::get<ParseExit>(parse({"-h"})).out, e.out);
}

TEST(ParseHelp, CommandHelpShowsTextsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> contains;
  };
  // Help wins over missing arguments, as `mode --help` shows without its port and mode, and it
  // still works after some have been given, as in `tail gw --help`. The help command follows a
  // path of words, so `help daemon run` and `daemon help run` reach the same text. Defaults are
  // part of the expected text, which ties the help to the values checked in the parsing tests.
  const std::vector<Case> cases = {
      {{"mode", "--help"}, {"Usage: zarv mode [OPTIONS] PORT MODE [AGENT]", "--for MINUTES", "[default: 10]", "delegate AGENT"}},
      {{"mcp", "-h"}, {"--as NAME", "Name this agent shows up as [default: mcp]", "--ports PORTS"}},
      {{"bridge", "--help"}, {"The far end of an SSH connection", "--role ROLE", "[default: human]", "--as NAME"}},
      {{"help", "bridge"}, {"The far end of an SSH connection"}},
      {{"help", "daemon", "run"}, {"Usage: zarv daemon run", "--log-file"}},
      {{"daemon", "help", "run"}, {"Usage: zarv daemon run", "--log-file"}},
      {{"agents", "help", "connect"}, {"Usage: zarv agents connect [OPTIONS] AGENT"}},
      {{"remote", "--help"}, {"add", "grant", "token", "list", "revoke", "off", "on", "help"}},
      {{"tail", "gw", "--help"}, {"Usage: zarv tail", "MAX_BYTES", "[default: 16384]"}},
      {{"exec", "--help"}, {"COMMAND", "The command line (quote it, or pass words after the port)"}},
      {{"yield", "gw", "--help"}, {"Usage: zarv yield [OPTIONS] PORT CMD..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto r = parse(c.args);
    auto* e = std::get_if<ParseExit>(&r);
    // A fatal assertion is needed here, because the lines below dereference the pointer. It ends
    // the whole test, so later cases are not tried.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(e->err, "");
    for (const auto& s : c.contains) EXPECT_NE(e->out.find(s), std::string::npos) << s << "\n" << e->out;
    // The after-help belongs to the top level only.
    EXPECT_EQ(e->out.find("is short for"), std::string::npos);
  }
  // Bridge is hidden from the top-level list, yet its own help stays reachable through the cases
  // above. The search covers the whole text, so a mention of the word in any other description
  // would fail too.
  auto top = std::get<ParseExit>(parse({"--help"}));
  EXPECT_EQ(top.out.find("bridge"), std::string::npos);
  auto remote = std::get<ParseExit>(parse({"remote", "--help"}));
  EXPECT_EQ(listed_subcommands(remote.out),
            (std::vector<std::string>{"add", "grant", "token", "list", "revoke", "off", "on", "help"}));
}

TEST(ParseHelp, Version) {
  // Both spellings must print exactly one line and exit with 0. The version number is written out,
  // so it has to be raised here together with the program's.
  for (const char* flag : {"--version", "-V"}) {
    auto e = std::get<ParseExit>(parse({flag}));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "zarv 1.1.2\n");
    EXPECT_EQ(e.err, "");
  }
}

// Options that exclude one another: the help names the others in the order they were declared
// and a conflict is reported the same way, whatever addresses the heap gave the options. They
// are declared on the heap as it comes, and again in blocks of their size freed just before,
// highest address last, which the allocator hands back highest first (reversing the order).
std::vector<std::string> exclusive_options(bool reversed_heap) {
  std::vector<void*> blocks;
  if (reversed_heap) {
    // All three blocks are taken before any is freed; otherwise the allocator could hand out the
    // same address again and there would be no order to reverse. The size is that of an option so
    // that the later allocations can reuse these blocks.
    for (int i = 0; i < 3; ++i) blocks.push_back(::operator new(sizeof(CLI::Option)));
    std::sort(blocks.begin(), blocks.end());
    // The memory is raw and no Option was constructed in it, so operator delete is the matching
    // release and no destructor may run.
    for (void* b : blocks) ::operator delete(b);
  }
  CLI::App app("test", "t");
  zarv::Level level;
  // Nothing in this function runs the collected callbacks. The test looks only at the help text
  // and the parse error, not at the values of line, raw and ctrl.
  std::vector<std::function<void()>> apply;
  zarv::Options o(&app, level, apply);
  std::optional<std::string> line, raw;
  std::optional<char32_t> ctrl;
  // The order in this list is the declared order that the expected texts follow: line, raw, ctrl.
  o.one_of({o.text("--line", line, "LINE"), o.text("--raw", raw, "RAW"), o.character("--ctrl", ctrl, "CTRL")});
  std::vector<std::string> out;
  std::istringstream help(app.help());
  // Only the help lines that mention exclusions are kept, with their indentation removed. Such a
  // line has at least one character that is not a blank, so the search for it always gives a valid
  // position.
  for (std::string l; std::getline(help, l);)
    if (l.find("Excludes") != std::string::npos) out.push_back(l.substr(l.find_first_not_of(' ')));
  try {
    // CLI11 takes a vector of arguments in reverse order, so this reads as `--line x --raw x
    // --ctrl y`. All three options are present, which means several conflicts exist and the one
    // reported depends on the order of checking.
    app.parse(std::vector<std::string>{"y", "--ctrl", "x", "--raw", "x", "--line"});
    // Reached only when parsing does not throw. The word then takes the place of the error text
    // and makes the comparison fail visibly.
    out.push_back("accepted");
  } catch (const CLI::ParseError& e) {
    out.push_back(e.what());
  }
  return out;
}

TEST(Parse, ExclusionsInDeclaredOrder) {
  // Each option lists the two others in declared order and leaves itself out. The fourth entry is
  // the parse error: of the conflicts present, the one between --raw and --line is reported.
  const std::vector<std::string> want = {"--line LINE Excludes: --raw --ctrl", "--raw RAW Excludes: --line --ctrl",
                                         "--ctrl CTRL Excludes: --line --raw", "--raw excludes --line"};
  // The same expected list serves both runs, so a result that depends on option addresses would
  // differ in at least one of them when the allocator reuses the blocks as intended. The flag is
  // printed to show which heap layout failed.
  for (bool reversed_heap : {false, true}) EXPECT_EQ(exclusive_options(reversed_heap), want) << reversed_heap;
}

}  // namespace
