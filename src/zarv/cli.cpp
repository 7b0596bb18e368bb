// The command tree of `zarv` on CLI11, with a small pre-pass for what CLI11 cannot express
// (the bare port form, the trailing command of `exec`, the `--` of `yield`), and the checks
// that make CLI11 behave like a strict parser: plain decimal numbers, flags without values,
// one occurrence per option, one subcommand per level, status 2 for every usage error.
#include "zarv/cli.h"

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/utf8.h"

namespace zarv {
namespace {

constexpr const char* VERSION_TEXT = "zarv 1.1.2";
constexpr const char* ABOUT =
    "Serial console broker for embedded work on Linux \xE2\x80\x94 for you and your AI agents";
constexpr const char* AFTER_HELP =
    "`zarv PORT` is short for `zarv attach PORT`; `zarv HOST:PORT` attaches over SSH. With no "
    "command: `zarv ls`.";
constexpr const char* HOST_HELP =
    "Run against the zarv on another machine, over SSH (an ssh alias, user@host, or a `zarv "
    "remote add` name)";
constexpr const char* HELP_ABOUT = "Print this message or the help of the given subcommand(s)";

// A usage error raised by our own checks; reported like CLI11's, with the usage of the
// command it concerns.
struct UsageError {
  std::string message;
  std::vector<CLI::App*> chain;
};

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros are plain decimal digits, never an octal prefix.
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const CLI::Validator& utf8_text() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        return zarv_base::is_valid_utf8(s) ? std::string() : "the value is not valid UTF-8";
      },
      "");
  return v;
}

const CLI::Validator& u32_number() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        if (parse_u32(s)) return {};
        return "'" + zarv_base::lossy_utf8(s) + "' is not a whole number from 0 to 4294967295";
      },
      "");
  return v;
}

const CLI::Validator& one_char() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        if (zarv_base::is_valid_utf8(s) && zarv_base::count_chars(s) == 1) return {};
        return "'" + zarv_base::lossy_utf8(s) + "' is not exactly one character";
      },
      "");
  return v;
}

// ---- declaration helpers -------------------------------------------------------------------

std::string with_default(std::string help, std::string_view dflt) {
  if (!help.empty()) help += ' ';
  help += "[default: ";
  help += dflt;
  help += ']';
  return help;
}

void add_host(CLI::App* app) {
  app->add_option("--host", HOST_HELP)
      ->type_name("HOST")
      ->check(utf8_text())
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::App* subcommand(CLI::App* parent, const std::string& name, const std::string& about) {
  CLI::App* s = parent->add_subcommand(name, about);
  // One command word per level: no chaining of siblings.
  s->require_subcommand(0, 1);
  add_host(s);
  return s;
}

CLI::Option* flag(CLI::App* app, const std::string& names, const std::string& help = "") {
  return app->add_flag(names, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* text(CLI::App* app, const std::string& names, const std::string& value_name,
                  const std::string& help = "") {
  return app->add_option(names, help)
      ->type_name(value_name)
      ->expected(1)
      ->check(utf8_text())
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* number(CLI::App* app, const std::string& names, const std::string& value_name,
                    const std::string& help = "") {
  return app->add_option(names, help)
      ->type_name(value_name)
      ->expected(1)
      ->check(u32_number())
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A repeatable option whose values are split at commas; each occurrence takes one word.
CLI::Option* list_option(CLI::App* app, const std::string& names, const std::string& value_name,
                         const std::string& help = "") {
  return app->add_option(names, help)
      ->type_name(value_name)
      ->expected(1)
      ->allow_extra_args(false)
      ->delimiter(',')
      ->check(utf8_text())
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* positional(CLI::App* app, const std::string& name, bool required,
                        const std::string& help = "") {
  CLI::Option* o = app->add_option(name, help)->type_name("")->expected(1)->check(utf8_text());
  if (required) o->required();
  return o;
}

CLI::Option* positional_list(CLI::App* app, const std::string& name, bool required,
                             const std::string& help = "") {
  CLI::Option* o = app->add_option(name, help)
                       ->type_name("")
                       ->expected(1, CLI::detail::expected_max_vector_size)
                       ->allow_extra_args(true)
                       ->check(utf8_text())
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (required) o->required();
  return o;
}

void add_help_subcommand(CLI::App* app) {
  CLI::App* h = subcommand(app, "help", HELP_ABOUT);
  positional_list(h, "COMMAND", false, "The subcommand whose help to print");
}

// ---- the tree ------------------------------------------------------------------------------

std::unique_ptr<CLI::App> build_tree() {
  auto app = std::make_unique<CLI::App>(ABOUT, "zarv");
  app->set_help_flag("-h,--help", "Print help");
  app->set_version_flag("-V,--version", VERSION_TEXT, "Print version");
  app->require_subcommand(0, 1);
  add_host(app.get());

  {
    CLI::App* s = subcommand(app.get(), "ls", "List serial devices, ports, and who holds them");
    flag(s, "--all", "Also show system ports (Bluetooth, debug console)");
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(
        app.get(), "attach",
        "Open a port's console in this terminal (Ctrl-T q detaches; the port stays open)");
    positional(s, "PORT", true, "Port name or device node; HOST:PORT for another machine");
    flag(s, "--ro", "Watch only: keystrokes are not sent");
    number(s, "-n,--lines", "LINES", with_default("Lines of history to show first", "50"));
  }
  {
    CLI::App* s =
        subcommand(app.get(), "log", "Print a port's recording (works without the daemon)");
    positional(s, "PORT", false, "Port name (omit with --all)");
    flag(s, "--all", "Merge every port's recording by time");
    text(s, "--since", "SINCE", "From when: 30s, 10m, 2h, 1d, start, or c:CURSOR");
    number(s, "-n,--lines", "LINES", "Last N lines (default 50 when --since isn't given)");
    flag(s, "-f,--follow", "Keep printing as new output arrives");
    flag(s, "--ts", "Prefix lines with their host receive time");
    flag(s, "--strip", "Remove terminal escape sequences and carriage returns");
    flag(s, "--events", "Show connects, disconnects and other events inline");
  }
  {
    CLI::App* s = subcommand(app.get(), "tail", "The last lines of a port, ANSI-free (agent API)");
    positional(s, "PORT", true);
    number(s, "-n,--lines", "LINES", with_default("", "50"));
    flag(s, "--ts");
    number(s, "--max-bytes", "MAX_BYTES", with_default("", "16384"));
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(app.get(), "read",
                             "Read forward from a position: c:CURSOR, 10m, start, 50l (agent API)");
    positional(s, "PORT", true);
    text(s, "--since", "SINCE")->required();
    number(s, "--max-bytes", "MAX_BYTES", with_default("", "16384"));
    flag(s, "--ts");
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(app.get(), "search", "Search recorded output with a regex (agent API)");
    positional(s, "PORT", true);
    positional(s, "PATTERN", true);
    text(s, "--since", "SINCE", with_default("", "1h"));
    number(s, "--limit", "LIMIT", with_default("", "20"));
    number(s, "-C,--context", "CONTEXT", with_default("Lines of context around each match", "0"));
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(
        app.get(), "wait",
        "Wait until a line or prompt matches a regex; exit 1 on timeout (agent API)");
    positional(s, "PORT", true);
    positional(s, "PATTERN", true);
    text(s, "--since", "SINCE", with_default("", "now"));
    text(s, "--timeout", "TIMEOUT", with_default("", "30s"));
    number(s, "--max-bytes", "MAX_BYTES", with_default("", "16384"));
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(app.get(), "timeline", "Several ports merged by time (agent API)");
    positional_list(s, "PORTS", false, "Ports (default: all)");
    text(s, "--since", "SINCE", with_default("", "10m"));
    text(s, "--grep", "GREP");
    number(s, "--max-bytes", "MAX_BYTES", with_default("", "16384"));
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(
        app.get(), "exec",
        "Run one command line on a console and print its output. From a terminal you write as "
        "yourself; from an agent (no TTY, or $ZARV_AGENT set) it goes through policy and "
        "approvals");
    positional(s, "PORT", true);
    positional_list(s, "COMMAND", true,
                    "The command line (quote it, or pass words after the port)");
    text(s, "--timeout", "TIMEOUT", with_default("", "30s"));
    flag(s, "--exit-code", "Report the exit status (Linux shells)");
    number(s, "--max-bytes", "MAX_BYTES", with_default("", "16384"));
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(app.get(), "send",
                             "Type into a console: --line TEXT, --raw ESCAPED, or --ctrl KEY");
    positional(s, "PORT", true);
    CLI::Option* line = text(s, "--line", "LINE");
    CLI::Option* raw = text(s, "--raw", "RAW");
    CLI::Option* ctrl = text(s, "--ctrl", "CTRL")->check(one_char());
    line->excludes(raw)->excludes(ctrl);
    raw->excludes(line)->excludes(ctrl);
    ctrl->excludes(line)->excludes(raw);
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(app.get(), "reset",
                             "Reset the board with the port's reset (or bootloader) sequence");
    positional(s, "PORT", true);
    flag(s, "--bootloader");
    flag(s, "--json");
  }
  {
    CLI::App* s = subcommand(
        app.get(), "skill",
        "What Zarv knows about a port's device (its skill); --propose suggests notes for it");
    positional(s, "PORT", true);
    text(s, "--propose", "FILE",
         "Suggest the skill's notes from a Markdown file (`-`: stdin); a person reviews them");
    flag(s, "--json");
  }
  subcommand(app.get(), "approvals", "Answer waiting agent requests (needs a terminal)");
  {
    CLI::App* s = subcommand(app.get(), "mode",
                             "Who may write: shared (default; also takes the console back), "
                             "observe (agents read only), or delegate AGENT for --for minutes");
    positional(s, "PORT", true);
    positional(s, "MODE", true);
    positional(s, "AGENT", false);
    number(s, "--for", "MINUTES", with_default("", "10"));
  }
  subcommand(app.get(), "freeze", "Stop every agent write on every port (the panic button)");
  subcommand(app.get(), "thaw", "Undo `zarv freeze` (needs a terminal)");
  {
    CLI::App* s = subcommand(app.get(), "who", "Terminals, agents, and mode of a port");
    positional(s, "PORT", true);
  }
  {
    CLI::App* s = subcommand(
        app.get(), "audit",
        "Who wrote what to a port: agent transactions, human lines (never secrets), mode changes");
    positional(s, "PORT", true);
    text(s, "--since", "SINCE");
  }
  {
    CLI::App* s = subcommand(
        app.get(), "yield",
        "Lend a port to another program (a flasher) while it runs: zarv yield PORT -- CMD ARGS");
    positional(s, "PORT", true);
    positional_list(s, "CMD", true);
  }
  {
    CLI::App* s = subcommand(
        app.get(), "agents",
        "The AI agents on this machine and whether they reach Zarv; connect one with `zarv "
        "agents connect claude-code` (MCP server, plus the zarv-console skill where they take "
        "skills)");
    flag(s, "--json");
    CLI::App* c = subcommand(s, "connect",
                             "Give an agent Zarv: claude-code, codex, claude-desktop, cursor, "
                             "vscode, windsurf, gemini, opencode, zed");
    positional(c, "AGENT", true);
    flag(c, "--json");
    CLI::App* d = subcommand(s, "disconnect", "Take Zarv away from an agent");
    positional(d, "AGENT", true);
    flag(d, "--json");
    add_help_subcommand(s);
  }
  {
    CLI::App* s = subcommand(
        app.get(), "mcp",
        "MCP server on stdio for AI agents: claude mcp add zarv -- zarv mcp --as claude");
    text(s, "--as", "NAME", with_default("Name this agent shows up as", "mcp"));
    list_option(s, "--ports", "PORTS", "Limit this server to these ports (comma-separated)");
    flag(s, "--readonly", "Reading only: no exec/send/reset tools");
  }
  {
    CLI::App* s = subcommand(
        app.get(), "unstick",
        "Free serial ports held by other processes (stale screen sessions and the like)");
    positional_list(s, "PORTS", false, "Ports to free (e.g. ttyUSB0); default: all");
    flag(s, "-y,--yes", "Stop holders without asking");
    flag(s, "--json");
  }
  {
    CLI::App* g = subcommand(app.get(), "config", "Name ports and bind them to devices");
    g->require_subcommand(1, 1);
    CLI::App* add =
        subcommand(g, "add", "Name a plugged-in device: `zarv config add gw --from ttyUSB0`");
    positional(add, "NAME", true);
    text(add, "--from", "FROM", "The device node (see `zarv ls`)")->required();
    number(add, "--baud", "BAUD");
    flag(add, "--no-autostart", "Don't keep it open and recording when nobody is attached");
    subcommand(g, "show", "Print the config file");
    add_help_subcommand(g);
  }
  {
    CLI::App* g = subcommand(app.get(), "daemon", "Run or manage the daemon");
    g->require_subcommand(1, 1);
    CLI::App* run = subcommand(g, "run", "Run in the foreground (what your service manager runs)");
    flag(run, "--log-file", "Append output to ~/Library/Logs/Zarv/daemon.log");
    CLI::App* install =
        subcommand(g, "install",
                   "Install as a LaunchAgent (starts at login); --at-boot: a LaunchDaemon that "
                   "runs from boot without anyone logged in (asks for your password once)");
    flag(install, "--at-boot");
    subcommand(g, "uninstall", "Remove the LaunchAgent/LaunchDaemon and stop the daemon");
    subcommand(g, "start", "");
    subcommand(g, "stop", "");
    subcommand(g, "restart", "");
    subcommand(g, "status", "");
    subcommand(g, "reload", "Reread the config file");
    add_help_subcommand(g);
  }
  {
    CLI::App* g = subcommand(
        app.get(), "remote",
        "Remote access: other machines you reach, keys and tokens that reach this one");
    g->require_subcommand(1, 1);
    CLI::App* add =
        subcommand(g, "add", "Remember a bench machine: zarv remote add lab --ssh pi@lab.local");
    positional(add, "NAME", true);
    text(add, "--ssh", "SSH")->required();
    CLI::App* grant = subcommand(
        g, "grant",
        "Let a key reach this machine's zarv as agent/viewer/human only (forced command, no "
        "shell)");
    positional(grant, "NAME", true);
    text(grant, "--role", "ROLE")->required();
    // A path: any bytes the file system allows.
    grant->add_option("--pubkey", "The public key file (e.g. ci.pub)")
        ->type_name("PUBKEY")
        ->expected(1)
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    list_option(grant, "--ports", "PORTS");
    CLI::App* token =
        subcommand(g, "token", "Create an HTTP token (web terminal / remote MCP); printed once");
    positional(token, "NAME", true);
    text(token, "--role", "ROLE", "owner, viewer, or agent")->required();
    text(token, "--expires", "EXPIRES", "e.g. 7d, 12h");
    list_option(token, "--ports", "PORTS");
    subcommand(g, "list", "Remotes, key grants, tokens, listeners");
    CLI::App* revoke =
        subcommand(g, "revoke", "Remove a key grant and/or token, and drop its live sessions");
    positional(revoke, "NAME", true);
    subcommand(g, "off", "Kill switch: drop every remote session, close every listener");
    subcommand(g, "on", "");
    add_help_subcommand(g);
  }
  {
    CLI::App* s = subcommand(app.get(), "doctor", "Check the setup and say what to fix");
    flag(s, "--claude-sandbox",
         "Print Claude Code sandbox settings that make agent limits a hard boundary");
    flag(s, "--json", "The findings as JSON");
  }
  {
    CLI::App* s = subcommand(
        app.get(), "bridge",
        "The far end of an SSH connection (run by `ssh HOST zarv bridge`, or a granted key)");
    s->group("");  // hidden from the command list
    text(s, "--role", "ROLE", with_default("", "human"));
    text(s, "--as", "NAME");
    list_option(s, "--ports", "PORTS");
  }
  add_help_subcommand(app.get());
  // Set last: CLI11 copies a parent's footer into subcommands created after it.
  app->footer(AFTER_HELP);
  return app;
}

// ---- pre-pass ------------------------------------------------------------------------------

struct Prepared {
  std::vector<std::string> args;                    // what CLI11 parses (program path first)
  std::optional<std::vector<std::string>> external;  // the bare port form
};

bool is_option_word(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

bool takes_value(const CLI::Option* o) { return o->get_expected_max() > 0; }

CLI::App* find_sub(CLI::App* app, const std::string& word) {
  for (CLI::App* s : app->get_subcommands({}))
    if (s->get_name() == word) return s;
  return nullptr;
}

Prepared prepare(CLI::App* top, const std::vector<std::string>& argv) {
  Prepared p;
  p.args.push_back(argv.empty() ? std::string("zarv") : argv[0]);
  std::vector<CLI::App*> chain{top};
  auto level = [&] { return chain.back(); };
  auto usage = [&](std::string message) { return UsageError{std::move(message), chain}; };
  // Occurrences per option, to refuse a repeated flag or single-value option with a plain
  // message; --host counts once across all levels because it is global.
  std::map<const CLI::Option*, int> seen;
  int hosts = 0;
  auto count = [&](const CLI::Option* o, const std::string& shown) {
    if (!o || o->get_positional()) return;
    if (o->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll) return;
    int& n = o->check_lname("host") ? hosts : seen[o];
    if (++n > 1) throw usage("the argument '" + shown + "' cannot be used multiple times");
  };
  int positionals = 0;
  const size_t n = argv.size();
  auto rest_from = [&](size_t i) { return std::vector<std::string>(argv.begin() + i, argv.end()); };
  for (size_t i = 1; i < n; ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      if (level() == top) {
        // `zarv -- WORD`: the word is a port name even when it spells a command.
        if (i + 1 < n) p.external = rest_from(i + 1);
        return p;
      }
      // Everything after `--` is positional; CLI11 handles that itself.
      for (size_t j = i; j < n; ++j) p.args.push_back(argv[j]);
      return p;
    }
    if (is_option_word(a)) {
      if (a[1] == '-') {
        size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        const CLI::Option* o = level()->get_option_no_throw(name);
        if (o && !takes_value(o) && eq != std::string::npos)
          throw usage("unexpected value '" + zarv_base::lossy_utf8(a.substr(eq + 1)) + "' for '" +
                      name + "' found; no more were expected");
        count(o, name);
        p.args.push_back(a);
        if (o && takes_value(o) && eq == std::string::npos && i + 1 < n) p.args.push_back(argv[++i]);
      } else {
        std::string name = std::string("-") + a[1];
        const CLI::Option* o = level()->get_option_no_throw(name);
        if (o && (a.size() == 2 || takes_value(o))) count(o, name);
        if (o && takes_value(o)) {
          if (a.size() == 2) {
            p.args.push_back(a);
            if (i + 1 < n) p.args.push_back(argv[++i]);
          } else if (a[2] == '=') {
            // `-n=5` means the value 5, as with long options.
            p.args.push_back(a.substr(0, 2));
            p.args.push_back(a.substr(3));
          } else {
            p.args.push_back(a);
          }
        } else {
          p.args.push_back(a);
        }
      }
      continue;
    }
    // A word.
    if (level() == top) {
      if (CLI::App* s = find_sub(top, a)) {
        chain.push_back(s);
        positionals = 0;
        p.args.push_back(a);
        continue;
      }
      p.external = rest_from(i);
      return p;
    }
    if (positionals == 0) {
      // A group's second word (`daemon run`, `agents connect`, `config help`).
      if (CLI::App* s = find_sub(level(), a)) {
        chain.push_back(s);
        p.args.push_back(a);
        continue;
      }
    }
    ++positionals;
    const bool top_command = level()->get_parent() == top;
    if (top_command && level()->get_name() == "exec" && positionals == 2) {
      // The command runs to the end of the line, dashes and all.
      p.args.push_back("--");
      for (size_t j = i; j < n; ++j) p.args.push_back(argv[j]);
      return p;
    }
    if (top_command && level()->get_name() == "yield" && positionals == 2)
      throw usage("unexpected argument '" + zarv_base::lossy_utf8(a) +
                  "'; the program and its arguments go after `--`: zarv yield PORT -- CMD...");
    p.args.push_back(a);
  }
  return p;
}

// ---- reading the parse result --------------------------------------------------------------

CLI::Option* opt(CLI::App* app, const std::string& name) { return app->get_option(name); }
bool has(CLI::App* app, const std::string& name) { return opt(app, name)->count() > 0; }
bool flag_of(CLI::App* app, const std::string& name) { return has(app, name); }

std::optional<std::string> opt_text(CLI::App* app, const std::string& name) {
  CLI::Option* o = opt(app, name);
  if (o->count() == 0 || o->results().empty()) return std::nullopt;
  return o->results().front();
}

std::string text_of(CLI::App* app, const std::string& name, const std::string& dflt = {}) {
  return opt_text(app, name).value_or(dflt);
}

std::optional<uint32_t> opt_number(CLI::App* app, const std::string& name) {
  auto t = opt_text(app, name);
  if (!t) return std::nullopt;
  return parse_u32(*t);  // already validated
}

uint32_t number_of(CLI::App* app, const std::string& name, uint32_t dflt) {
  return opt_number(app, name).value_or(dflt);
}

std::vector<std::string> list_of(CLI::App* app, const std::string& name) {
  CLI::Option* o = opt(app, name);
  if (o->count() == 0) return {};
  return o->results();
}

std::optional<std::vector<std::string>> opt_list(CLI::App* app, const std::string& name) {
  if (!has(app, name)) return std::nullopt;
  return list_of(app, name);
}

CLI::App* chosen(CLI::App* app) {
  auto subs = app->get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

AgentsCmd read_agents(CLI::App* s) {
  if (s->get_name() == "connect") return cmd::agents::Connect{text_of(s, "AGENT"), flag_of(s, "--json")};
  return cmd::agents::Disconnect{text_of(s, "AGENT"), flag_of(s, "--json")};
}

ConfigCmd read_config(CLI::App* s) {
  if (s->get_name() == "add")
    return cmd::config::Add{text_of(s, "NAME"), text_of(s, "--from"), opt_number(s, "--baud"),
                            flag_of(s, "--no-autostart")};
  return cmd::config::Show{};
}

DaemonCmd read_daemon(CLI::App* s) {
  const std::string& w = s->get_name();
  if (w == "run") return cmd::daemon::Run{flag_of(s, "--log-file")};
  if (w == "install") return cmd::daemon::Install{flag_of(s, "--at-boot")};
  if (w == "uninstall") return cmd::daemon::Uninstall{};
  if (w == "start") return cmd::daemon::Start{};
  if (w == "stop") return cmd::daemon::Stop{};
  if (w == "restart") return cmd::daemon::Restart{};
  if (w == "status") return cmd::daemon::Status{};
  return cmd::daemon::Reload{};
}

RemoteCmd read_remote(CLI::App* s) {
  const std::string& w = s->get_name();
  if (w == "add") return cmd::remote::Add{text_of(s, "NAME"), text_of(s, "--ssh")};
  if (w == "grant")
    return cmd::remote::Grant{text_of(s, "NAME"), text_of(s, "--role"), text_of(s, "--pubkey"),
                              opt_list(s, "--ports")};
  if (w == "token")
    return cmd::remote::Token{text_of(s, "NAME"), text_of(s, "--role"), opt_text(s, "--expires"),
                              opt_list(s, "--ports")};
  if (w == "list") return cmd::remote::List{};
  if (w == "revoke") return cmd::remote::Revoke{text_of(s, "NAME")};
  if (w == "off") return cmd::remote::Off{};
  return cmd::remote::On{};
}

Cmd read_cmd(CLI::App* s) {
  const std::string& w = s->get_name();
  if (w == "ls") return cmd::Ls{flag_of(s, "--all"), flag_of(s, "--json")};
  if (w == "attach")
    return cmd::Attach{text_of(s, "PORT"), flag_of(s, "--ro"), number_of(s, "--lines", 50)};
  if (w == "log")
    return cmd::Log{opt_text(s, "PORT"),      flag_of(s, "--all"),   opt_text(s, "--since"),
                    opt_number(s, "--lines"), flag_of(s, "--follow"), flag_of(s, "--ts"),
                    flag_of(s, "--strip"),    flag_of(s, "--events")};
  if (w == "tail")
    return cmd::Tail{text_of(s, "PORT"), number_of(s, "--lines", 50), flag_of(s, "--ts"),
                     number_of(s, "--max-bytes", 16384), flag_of(s, "--json")};
  if (w == "read")
    return cmd::Read{text_of(s, "PORT"), text_of(s, "--since"), number_of(s, "--max-bytes", 16384),
                     flag_of(s, "--ts"), flag_of(s, "--json")};
  if (w == "search")
    return cmd::Search{text_of(s, "PORT"),         text_of(s, "PATTERN"),
                       text_of(s, "--since", "1h"), number_of(s, "--limit", 20),
                       number_of(s, "--context", 0), flag_of(s, "--json")};
  if (w == "wait")
    return cmd::Wait{text_of(s, "PORT"),
                     text_of(s, "PATTERN"),
                     text_of(s, "--since", "now"),
                     text_of(s, "--timeout", "30s"),
                     number_of(s, "--max-bytes", 16384),
                     flag_of(s, "--json")};
  if (w == "timeline")
    return cmd::Timeline{list_of(s, "PORTS"), text_of(s, "--since", "10m"), opt_text(s, "--grep"),
                         number_of(s, "--max-bytes", 16384), flag_of(s, "--json")};
  if (w == "exec")
    return cmd::Exec{text_of(s, "PORT"),          list_of(s, "COMMAND"),
                     text_of(s, "--timeout", "30s"), flag_of(s, "--exit-code"),
                     number_of(s, "--max-bytes", 16384), flag_of(s, "--json")};
  if (w == "send") {
    std::optional<char32_t> ctrl;
    if (auto c = opt_text(s, "--ctrl")) ctrl = zarv_base::to_scalars(*c).front();
    return cmd::Send{text_of(s, "PORT"), opt_text(s, "--line"), opt_text(s, "--raw"), ctrl,
                     flag_of(s, "--json")};
  }
  if (w == "reset")
    return cmd::Reset{text_of(s, "PORT"), flag_of(s, "--bootloader"), flag_of(s, "--json")};
  if (w == "skill")
    return cmd::Skill{text_of(s, "PORT"), opt_text(s, "--propose"), flag_of(s, "--json")};
  if (w == "approvals") return cmd::Approvals{};
  if (w == "mode")
    return cmd::Mode{text_of(s, "PORT"), text_of(s, "MODE"), opt_text(s, "AGENT"),
                     number_of(s, "--for", 10)};
  if (w == "freeze") return cmd::Freeze{};
  if (w == "thaw") return cmd::Thaw{};
  if (w == "who") return cmd::Who{text_of(s, "PORT")};
  if (w == "audit") return cmd::Audit{text_of(s, "PORT"), opt_text(s, "--since")};
  if (w == "yield") return cmd::Yield{text_of(s, "PORT"), list_of(s, "CMD")};
  if (w == "agents") {
    cmd::Agents a{flag_of(s, "--json"), std::nullopt};
    if (CLI::App* sub = chosen(s)) a.subcommand = read_agents(sub);
    return a;
  }
  if (w == "mcp")
    return cmd::Mcp{text_of(s, "--as", "mcp"), opt_list(s, "--ports"), flag_of(s, "--readonly")};
  if (w == "unstick")
    return cmd::Unstick{list_of(s, "PORTS"), flag_of(s, "--yes"), flag_of(s, "--json")};
  if (w == "config") return cmd::Config{read_config(chosen(s))};
  if (w == "daemon") return cmd::Daemon{read_daemon(chosen(s))};
  if (w == "remote") return cmd::Remote{read_remote(chosen(s))};
  if (w == "doctor") return cmd::Doctor{flag_of(s, "--claude-sandbox"), flag_of(s, "--json")};
  return cmd::Bridge{text_of(s, "--role", "human"), opt_text(s, "--as"), opt_list(s, "--ports")};
}

// ---- output --------------------------------------------------------------------------------

// The chain of selected commands, outermost first.
std::vector<CLI::App*> selected_chain(CLI::App* top) {
  std::vector<CLI::App*> chain{top};
  while (CLI::App* s = chosen(chain.back())) chain.push_back(s);
  return chain;
}

std::string chain_name(const std::vector<CLI::App*>& chain) {
  std::string name;
  for (CLI::App* a : chain) {
    if (!name.empty()) name += ' ';
    name += a->get_name();
  }
  return name;
}

std::string help_of(const std::vector<CLI::App*>& chain) {
  return chain.back()->get_formatter()->make_help(chain.back(), chain_name(chain),
                                                  CLI::AppFormatMode::Normal);
}

ParseExit usage_error(const std::vector<CLI::App*>& chain, const std::string& message) {
  const CLI::App* app = chain.back();
  std::string name = chain_name(chain);
  std::string usage = CLI::Formatter().make_usage(app, name);
  ParseExit e;
  e.status = 2;
  e.err = "error: " + message + "\n\n" + usage + "\nFor more information, try '" + name +
          " --help'.\n";
  return e;
}

// `zarv help WORDS...` (or `zarv GROUP help WORDS...`): the help of the command they name.
ParseExit run_help(std::vector<CLI::App*> chain) {
  CLI::App* help = chain.back();
  chain.pop_back();
  for (const std::string& word : list_of(help, "COMMAND")) {
    CLI::App* s = find_sub(chain.back(), word);
    if (!s) return usage_error(chain, "unrecognized subcommand '" + zarv_base::lossy_utf8(word) + "'");
    chain.push_back(s);
  }
  return ParseExit{0, help_of(chain), {}};
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& argv) {
  std::unique_ptr<CLI::App> app = build_tree();
  CLI::App* top = app.get();
  Prepared prepared;
  try {
    prepared = prepare(top, argv);
    if (prepared.external)
      for (const std::string& w : *prepared.external)
        if (!zarv_base::is_valid_utf8(w))
          throw UsageError{"invalid UTF-8 was detected in one or more arguments", {top}};
    std::vector<std::string> reversed(prepared.args.rbegin(), prepared.args.rend() - 1);
    top->parse(reversed);
  } catch (const UsageError& e) {
    return usage_error(e.chain, e.message);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_of(selected_chain(top)), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, help_of(selected_chain(top)), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::RequiredError& e) {
    auto chain = selected_chain(top);
    CLI::App* last = chain.back();
    if (last->get_require_subcommand_min() > 0 && !chosen(last)) {
      std::vector<std::string> extra = last->remaining();
      // A group word alone shows what it offers, as an error.
      if (extra.empty()) return ParseExit{2, {}, help_of(chain)};
      const std::string word = zarv_base::lossy_utf8(extra.front());
      if (is_option_word(word)) return usage_error(chain, "The following argument was not expected: " + word);
      return usage_error(chain, "unrecognized subcommand '" + word + "'");
    }
    return usage_error(chain, e.what());
  } catch (const CLI::ParseError& e) {
    return usage_error(selected_chain(top), e.what());
  }

  auto chain = selected_chain(top);
  // --host is global: accepted at any level (the pre-pass saw to it being given once).
  std::optional<std::string> host;
  for (CLI::App* a : chain)
    if (auto h = opt_text(a, "--host")) host = h;
  if (chain.back()->get_name() == "help" && chain.size() > 1) return run_help(chain);

  Cli cli;
  cli.host = host;
  if (prepared.external) cli.cmd = cmd::External{*prepared.external};
  else if (chain.size() > 1) cli.cmd = read_cmd(chain[1]);
  return cli;
}

}  // namespace zarv
