#pragma once
// The parsed command line of `zarv`: the top level (`Cli`) and one command value (`Cmd`) per
// subcommand, each carrying its arguments in declaration order with their defaults applied.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarv {

namespace cmd {

namespace agents {
struct Connect {
  std::string agent;
  bool json = false;
};
struct Disconnect {
  std::string agent;
  bool json = false;
};
}  // namespace agents

namespace config {
struct Add {
  std::string name;
  std::string from;
  std::optional<uint32_t> baud;
  bool no_autostart = false;
};
struct Show {};
}  // namespace config

namespace daemon {
struct Run {
  bool log_file = false;
};
struct Install {
  bool at_boot = false;
};
struct Uninstall {};
struct Start {};
struct Stop {};
struct Restart {};
struct Status {};
struct Reload {};
}  // namespace daemon

namespace remote {
struct Add {
  std::string name;
  std::string ssh;
};
struct Grant {
  std::string name;
  std::string role;
  std::string pubkey;  // a file path, not checked by the parser
  std::optional<std::vector<std::string>> ports;
};
struct Token {
  std::string name;
  std::string role;
  std::optional<std::string> expires;
  std::optional<std::vector<std::string>> ports;
};
struct List {};
struct Revoke {
  std::string name;
};
struct Off {};
struct On {};
}  // namespace remote

}  // namespace cmd

using AgentsCmd = std::variant<cmd::agents::Connect, cmd::agents::Disconnect>;
using ConfigCmd = std::variant<cmd::config::Add, cmd::config::Show>;
using DaemonCmd = std::variant<cmd::daemon::Run, cmd::daemon::Install, cmd::daemon::Uninstall,
                               cmd::daemon::Start, cmd::daemon::Stop, cmd::daemon::Restart,
                               cmd::daemon::Status, cmd::daemon::Reload>;
using RemoteCmd = std::variant<cmd::remote::Add, cmd::remote::Grant, cmd::remote::Token,
                               cmd::remote::List, cmd::remote::Revoke, cmd::remote::Off,
                               cmd::remote::On>;

namespace cmd {

struct Ls {
  bool all = false;
  bool json = false;
};
struct Attach {
  std::string port;
  bool ro = false;
  uint32_t lines = 50;
};
struct Log {
  std::optional<std::string> port;
  bool all = false;
  std::optional<std::string> since;
  std::optional<uint32_t> lines;
  bool follow = false;
  bool ts = false;
  bool strip = false;
  bool events = false;
};
struct Tail {
  std::string port;
  uint32_t lines = 50;
  bool ts = false;
  uint32_t max_bytes = 16384;
  bool json = false;
};
struct Read {
  std::string port;
  std::string since;
  uint32_t max_bytes = 16384;
  bool ts = false;
  bool json = false;
};
struct Search {
  std::string port;
  std::string pattern;
  std::string since = "1h";
  uint32_t limit = 20;
  uint32_t context = 0;
  bool json = false;
};
struct Wait {
  std::string port;
  std::string pattern;
  std::string since = "now";
  std::string timeout = "30s";
  uint32_t max_bytes = 16384;
  bool json = false;
};
struct Timeline {
  std::vector<std::string> ports;
  std::string since = "10m";
  std::optional<std::string> grep;
  uint32_t max_bytes = 16384;
  bool json = false;
};
struct Exec {
  std::string port;
  std::vector<std::string> command;  // at least one word
  std::string timeout = "30s";
  bool exit_code = false;
  uint32_t max_bytes = 16384;
  bool json = false;
};
struct Send {
  std::string port;
  std::optional<std::string> line;
  std::optional<std::string> raw;
  std::optional<char32_t> ctrl;  // exactly one Unicode scalar
  bool json = false;
};
struct Reset {
  std::string port;
  bool bootloader = false;
  bool json = false;
};
struct Skill {
  std::string port;
  std::optional<std::string> propose;
  bool json = false;
};
struct Approvals {};
struct Mode {
  std::string port;
  std::string mode;
  std::optional<std::string> agent;
  uint32_t minutes = 10;
};
struct Freeze {};
struct Thaw {};
struct Who {
  std::string port;
};
struct Audit {
  std::string port;
  std::optional<std::string> since;
};
struct Yield {
  std::string port;
  std::vector<std::string> cmd;  // at least one word, given after `--`
};
struct Agents {
  bool json = false;
  std::optional<AgentsCmd> subcommand;  // absent: list the agents
};
struct Mcp {
  std::string name = "mcp";
  std::optional<std::vector<std::string>> ports;
  bool readonly = false;
};
struct Unstick {
  std::vector<std::string> ports;  // empty: every port
  bool yes = false;
  bool json = false;
};
struct Config {
  ConfigCmd subcommand;
};
struct Daemon {
  DaemonCmd subcommand;
};
struct Remote {
  RemoteCmd subcommand;
};
struct Doctor {
  bool claude_sandbox = false;
  bool json = false;
};
struct Bridge {
  std::string role = "human";
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> ports;
};
// A first word that names no command, then every later word unchanged (`zarv PORT`).
struct External {
  std::vector<std::string> words;
};

}  // namespace cmd

// The position of each alternative is the command's place in the help listing.
using Cmd = std::variant<cmd::Ls, cmd::Attach, cmd::Log, cmd::Tail, cmd::Read, cmd::Search,
                         cmd::Wait, cmd::Timeline, cmd::Exec, cmd::Send, cmd::Reset, cmd::Skill,
                         cmd::Approvals, cmd::Mode, cmd::Freeze, cmd::Thaw, cmd::Who, cmd::Audit,
                         cmd::Yield, cmd::Agents, cmd::Mcp, cmd::Unstick, cmd::Config,
                         cmd::Daemon, cmd::Remote, cmd::Doctor, cmd::Bridge, cmd::External>;

struct Cli {
  std::optional<std::string> host;
  std::optional<Cmd> cmd;  // absent: no command word (runs `ls`)
};

// What the process does instead of running a command: print help or the version (status 0),
// or a usage error (status 2). `out` goes to standard output, `err` to standard error.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseResult = std::variant<Cli, ParseExit>;

// Parses the program's arguments, the first being the program path.
ParseResult parse_command_line(const std::vector<std::string>& args);

// True when a failure of this command is to be reported as one JSON line.
bool json_mode(const Cli& cli);

// The command words as typed ("tail", "daemon run", "attach" for the bare port form, "ls" for
// no command), for messages about the command.
std::string command_name(const Cli& cli);

// A one-line dump of the parsed record, field by field, for tests and debugging.
std::string describe(const Cli& cli);

}  // namespace zarv
