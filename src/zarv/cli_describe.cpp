// Questions about a parsed command line: its JSON mode, its name, and a one-line dump.
#include <string_view>
#include <type_traits>

#include "base/utf8.h"
#include "zarv/cli.h"

namespace zarv {
namespace {

// Joins several lambdas into one object for std::visit by inheriting their call operators. Where
// no generic lambda is among them, an alternative that none accepts is a compile error, so a new
// command cannot be forgotten silently.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets `overloaded{...}` deduce its base types from the lambdas passed in, whose types cannot be
// written out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Writes `Name{field=value ...}` with values in a fixed, quoted form.
class Record {
 public:
  // Writes straight into the caller's string, which must outlive the record. The opening brace
  // goes out here and the closing one in the destructor, so the object's lifetime marks the extent
  // of the dump.
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += '{';
  }
  // A temporary such as `Record(o, "Show");` closes at the end of its statement, after all chained
  // calls; a named record closes at the end of its scope.
  ~Record() { out_ += '}'; }
  // A copy would write a second closing brace when destroyed.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // A string literal passed as the value would land here, since a pointer converts to bool in
  // preference to std::string. Fixed words like `none` therefore go through `put`.
  Record& f(std::string_view key, bool v) { return put(key, v ? "true" : "false"); }
  Record& f(std::string_view key, uint32_t v) { return put(key, std::to_string(v)); }
  Record& f(std::string_view key, const std::string& v) { return put(key, zarv_base::debug_quote(v)); }
  Record& f(std::string_view key, const std::vector<std::string>& v) {
    // Items are quoted one by one, so a comma inside an item is not taken for a separator. An
    // empty list gives `[]`.
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      s += zarv_base::debug_quote(v[i]);
    }
    s += ']';
    return put(key, s);
  }
  template <class T>
  Record& f(std::string_view key, const std::optional<T>& v) {
    // Absent is the bare word `none`, while a present string is quoted, so the two can be told
    // apart. A present value goes to the overload for its type, including the char32_t one
    // declared below.
    if (!v) return put(key, "none");
    return f(key, *v);
  }
  Record& f(std::string_view key, char32_t c) {
    // Encoded as UTF-8 first, so that a single character is quoted the same way as a string.
    std::string s;
    zarv_base::append_utf8(s, c);
    return put(key, zarv_base::debug_quote(s));
  }
  // A nested value, written by `write` into the same output.
  template <class W>
  Record& nested(std::string_view key, W write) {
    // The separator and key must be out before `write` runs, because the inner record appends to
    // the same string. That record is gone, its brace written, by the time `write` returns, so the
    // outer brace comes after it.
    sep();
    out_ += key;
    out_ += '=';
    write();
    return *this;
  }

 private:
  void sep() {
    if (!first_) out_ += ' ';
    first_ = false;
  }
  // The value is copied into the output before this returns, so callers may pass a temporary such
  // as the result of std::to_string.
  Record& put(std::string_view key, std::string_view value) {
    sep();
    out_ += key;
    out_ += '=';
    out_ += value;
    return *this;
  }
  std::string& out_;
  // Decides whether a space goes before the next field; it is cleared by the first one, so the
  // dump has no space after the opening brace.
  bool first_ = true;
};

// Called from inside the open Agents record, so its output lands between that record's braces.
void write_agents(std::string& o, const AgentsCmd& c) {
  std::visit(overloaded{
                 [&](const cmd::agents::Connect& v) { Record(o, "Connect").f("agent", v.agent).f("json", v.json); },
                 [&](const cmd::agents::Disconnect& v) {
                   Record(o, "Disconnect").f("agent", v.agent).f("json", v.json);
                 },
             },
             c);
}

// A subcommand without fields still writes its braces: `Show{}`.
void write_config(std::string& o, const ConfigCmd& c) {
  std::visit(overloaded{
                 [&](const cmd::config::Add& v) {
                   Record(o, "Add").f("name", v.name).f("from", v.from).f("baud", v.baud).f("no_autostart", v.no_autostart);
                 },
                 [&](const cmd::config::Show&) { Record(o, "Show"); },
             },
             c);
}

// Fields appear in the order the calls are chained: `Install{at_boot=true}`, for one. Alternatives
// without options print empty braces, as in `Stop{}`.
void write_daemon(std::string& o, const DaemonCmd& c) {
  std::visit(overloaded{
                 [&](const cmd::daemon::Run& v) { Record(o, "Run").f("log_file", v.log_file); },
                 [&](const cmd::daemon::Install& v) { Record(o, "Install").f("at_boot", v.at_boot); },
                 [&](const cmd::daemon::Uninstall&) { Record(o, "Uninstall"); },
                 [&](const cmd::daemon::Start&) { Record(o, "Start"); },
                 [&](const cmd::daemon::Stop&) { Record(o, "Stop"); },
                 [&](const cmd::daemon::Restart&) { Record(o, "Restart"); },
                 [&](const cmd::daemon::Status&) { Record(o, "Status"); },
                 [&](const cmd::daemon::Reload&) { Record(o, "Reload"); },
             },
             c);
}

// There is no generic branch, so an alternative added to RemoteCmd does not compile until it gets
// a line here. A field added to an existing alternative gives no such error and has to be added by
// hand.
void write_remote(std::string& o, const RemoteCmd& c) {
  std::visit(overloaded{
                 [&](const cmd::remote::Add& v) { Record(o, "Add").f("name", v.name).f("ssh", v.ssh); },
                 [&](const cmd::remote::Grant& v) {
                   Record(o, "Grant").f("name", v.name).f("role", v.role).f("pubkey", v.pubkey).f("ports", v.ports);
                 },
                 [&](const cmd::remote::Token& v) {
                   Record(o, "Token").f("name", v.name).f("role", v.role).f("expires", v.expires).f("ports", v.ports);
                 },
                 [&](const cmd::remote::List&) { Record(o, "List"); },
                 [&](const cmd::remote::Revoke& v) { Record(o, "Revoke").f("name", v.name); },
                 [&](const cmd::remote::Off&) { Record(o, "Off"); },
                 [&](const cmd::remote::On&) { Record(o, "On"); },
             },
             c);
}

// One branch per command, each naming its record and fields itself; `zarv ls --json` gives
// `Ls{all=false json=true}`. The four commands with subcommands hand the inner value to the
// writers above through `nested`.
void write_cmd(std::string& o, const Cmd& c) {
  std::visit(
      overloaded{
          [&](const cmd::Ls& v) { Record(o, "Ls").f("all", v.all).f("json", v.json); },
          [&](const cmd::Attach& v) { Record(o, "Attach").f("port", v.port).f("ro", v.ro).f("lines", v.lines); },
          [&](const cmd::Log& v) {
            Record(o, "Log")
                .f("port", v.port)
                .f("all", v.all)
                .f("since", v.since)
                .f("lines", v.lines)
                .f("follow", v.follow)
                .f("ts", v.ts)
                .f("strip", v.strip)
                .f("events", v.events);
          },
          [&](const cmd::Tail& v) {
            Record(o, "Tail").f("port", v.port).f("lines", v.lines).f("ts", v.ts).f("max_bytes", v.max_bytes).f("json", v.json);
          },
          [&](const cmd::Read& v) {
            Record(o, "Read").f("port", v.port).f("since", v.since).f("max_bytes", v.max_bytes).f("ts", v.ts).f("json", v.json);
          },
          [&](const cmd::Search& v) {
            Record(o, "Search")
                .f("port", v.port)
                .f("pattern", v.pattern)
                .f("since", v.since)
                .f("limit", v.limit)
                .f("context", v.context)
                .f("json", v.json);
          },
          [&](const cmd::Wait& v) {
            Record(o, "Wait")
                .f("port", v.port)
                .f("pattern", v.pattern)
                .f("since", v.since)
                .f("timeout", v.timeout)
                .f("max_bytes", v.max_bytes)
                .f("json", v.json);
          },
          [&](const cmd::Timeline& v) {
            Record(o, "Timeline").f("ports", v.ports).f("since", v.since).f("grep", v.grep).f("max_bytes", v.max_bytes).f("json", v.json);
          },
          [&](const cmd::Exec& v) {
            Record(o, "Exec")
                .f("port", v.port)
                .f("command", v.command)
                .f("timeout", v.timeout)
                .f("exit_code", v.exit_code)
                .f("max_bytes", v.max_bytes)
                .f("json", v.json);
          },
          [&](const cmd::Send& v) {
            Record(o, "Send").f("port", v.port).f("line", v.line).f("raw", v.raw).f("ctrl", v.ctrl).f("json", v.json);
          },
          [&](const cmd::Reset& v) { Record(o, "Reset").f("port", v.port).f("bootloader", v.bootloader).f("json", v.json); },
          [&](const cmd::Skill& v) { Record(o, "Skill").f("port", v.port).f("propose", v.propose).f("json", v.json); },
          [&](const cmd::Approvals&) { Record(o, "Approvals"); },
          [&](const cmd::Mode& v) {
            Record(o, "Mode").f("port", v.port).f("mode", v.mode).f("agent", v.agent).f("minutes", v.minutes);
          },
          [&](const cmd::Freeze&) { Record(o, "Freeze"); },
          [&](const cmd::Thaw&) { Record(o, "Thaw"); },
          [&](const cmd::Who& v) { Record(o, "Who").f("port", v.port); },
          [&](const cmd::Audit& v) { Record(o, "Audit").f("port", v.port).f("since", v.since); },
          [&](const cmd::Yield& v) { Record(o, "Yield").f("port", v.port).f("cmd", v.cmd); },
          [&](const cmd::Agents& v) {
            // The record is named here because the subcommand is optional: the choice below must
            // be made while the braces are still open. They close when this branch returns.
            Record r(o, "Agents");
            r.f("json", v.json);
            // The other groups hold their subcommand directly and need no such test. In the empty
            // case the optional's element type does not matter; it only selects the overload that
            // prints `subcommand=none`.
            if (v.subcommand) r.nested("subcommand", [&] { write_agents(o, *v.subcommand); });
            else r.f("subcommand", std::optional<std::string>());
          },
          [&](const cmd::Mcp& v) { Record(o, "Mcp").f("name", v.name).f("ports", v.ports).f("readonly", v.readonly); },
          [&](const cmd::Unstick& v) { Record(o, "Unstick").f("ports", v.ports).f("yes", v.yes).f("json", v.json); },
          [&](const cmd::Config& v) { Record(o, "Config").nested("subcommand", [&] { write_config(o, v.subcommand); }); },
          [&](const cmd::Daemon& v) { Record(o, "Daemon").nested("subcommand", [&] { write_daemon(o, v.subcommand); }); },
          [&](const cmd::Remote& v) { Record(o, "Remote").nested("subcommand", [&] { write_remote(o, v.subcommand); }); },
          [&](const cmd::Doctor& v) { Record(o, "Doctor").f("claude_sandbox", v.claude_sandbox).f("json", v.json); },
          [&](const cmd::Bridge& v) { Record(o, "Bridge").f("role", v.role).f("name", v.name).f("ports", v.ports); },
          [&](const cmd::External& v) { Record(o, "External").f("words", v.words); },
      },
      c);
}

}  // namespace

bool json_mode(const Cli& cli) {
  if (!cli.cmd) return false;
  // The branches are chosen at compile time, because `c.json` would not compile for a command
  // without that field.
  return std::visit(
      [](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        // This list is kept by hand: a command that gains a `json` field must be added, or it
        // falls to the last branch and reports false without a compile error.
        if constexpr (std::is_same_v<T, cmd::Ls> || std::is_same_v<T, cmd::Tail> ||
                      std::is_same_v<T, cmd::Read> || std::is_same_v<T, cmd::Search> ||
                      std::is_same_v<T, cmd::Wait> || std::is_same_v<T, cmd::Timeline> ||
                      std::is_same_v<T, cmd::Exec> || std::is_same_v<T, cmd::Send> ||
                      std::is_same_v<T, cmd::Reset> || std::is_same_v<T, cmd::Skill> ||
                      std::is_same_v<T, cmd::Unstick> || std::is_same_v<T, cmd::Doctor>) {
          return c.json;
        } else if constexpr (std::is_same_v<T, cmd::Agents>) {
          // The switch exists on the group and on each of its subcommands, and either is enough.
          // With neither the group's switch nor a subcommand, the answer is false.
          if (c.json) return true;
          if (!c.subcommand) return false;
          return std::visit([](const auto& s) { return s.json; }, *c.subcommand);
        } else {
          return false;
        }
      },
      *cli.cmd);
}

std::string command_name(const Cli& cli) {
  // Indexed by the position of the alternative in Cmd, so the order here must match the order
  // there. The second `attach`, at index 27, is the name of the bare port form.
  static constexpr std::string_view WORDS[] = {
      "ls",      "attach",  "log",   "tail",     "read",   "search", "wait",
      "timeline", "exec",   "send",  "reset",    "skill",  "approvals", "mode",
      "freeze",  "thaw",    "who",   "audit",    "yield",  "agents", "mcp",
      "unstick", "config",  "daemon", "remote",  "doctor", "bridge", "attach"};
  // Catches a missing or extra word but not a wrong order: two words swapped would still pass.
  static_assert(std::size(WORDS) == std::variant_size_v<Cmd>);
  // Has to come before the lookup below, which reads the index of the chosen command.
  if (!cli.cmd) return "ls";
  std::string name(WORDS[cli.cmd->index()]);
  // Adds the second word for the groups. A lambda for an exact type wins over the generic one,
  // which leaves every other command's name as it is.
  std::visit(overloaded{
                 [&](const cmd::Agents& a) {
                   // Relies on Connect being the first alternative of AgentsCmd. `agents` typed
                   // alone keeps its single word.
                   if (a.subcommand) name += a.subcommand->index() == 0 ? " connect" : " disconnect";
                 },
                 [&](const cmd::Config& c) {
                   // Follows the order of ConfigCmd's alternatives, so a new one needs its word at
                   // the same position.
                   static constexpr std::string_view W[] = {"add", "show"};
                   name += ' ';
                   name += W[c.subcommand.index()];
                 },
                 [&](const cmd::Daemon& d) {
                   // The position in DaemonCmd picks the word: index 6 gives `daemon status`.
                   // Reordering the alternatives means reordering this table.
                   static constexpr std::string_view W[] = {"run",  "install", "uninstall", "start",
                                                            "stop", "restart", "status",    "reload"};
                   name += ' ';
                   name += W[d.subcommand.index()];
                 },
                 [&](const cmd::Remote& r) {
                   // Tied to the order of RemoteCmd in the same way: index 3 gives `remote list`.
                   static constexpr std::string_view W[] = {"add", "grant", "token", "list",
                                                            "revoke", "off", "on"};
                   name += ' ';
                   name += W[r.subcommand.index()];
                 },
                 [](const auto&) {},
             },
             *cli.cmd);
  return name;
}

std::string describe(const Cli& cli) {
  std::string o = "host=";
  // A given host is quoted, so one that is literally called none still differs from an absent one.
  o += cli.host ? zarv_base::debug_quote(*cli.host) : "none";
  o += ' ';
  // With neither host nor command the whole dump is `host=none none`.
  if (cli.cmd) write_cmd(o, *cli.cmd);
  else o += "none";
  return o;
}

}  // namespace zarv
