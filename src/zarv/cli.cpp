// The command tree of `zarv`, built on CLI11 from the registered commands (src/zarv/commands),
// and the checks that make CLI11 behave like a strict parser: one subcommand per level,
// status 2 for every usage error, help and version with status 0.
#include <algorithm>
#include <map>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/utf8.h"
#include "zarv/cli/prepass.h"
#include "zarv/cli/validators.h"
#include "zarv/command.h"

namespace zarv {

namespace {
// The vector is a function-local static, so it exists from the first call on, even when that call
// comes from a static initializer in another file.
std::vector<const CommandDef*>& registry() {
  static std::vector<const CommandDef*> all;
  return all;
}
}  // namespace

const std::vector<const CommandDef*>& registered_commands() { return registry(); }

// Stores the pointer and copies nothing, so the definition must outlive every later lookup.
// Nothing here refuses a duplicate.
void register_command(const CommandDef* def) { registry().push_back(def); }

const std::type_info& record_type(const CommandDef& def) { return def.type(); }

namespace {

using cli::UsageError;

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

// The registered commands under `group` ("" for the top level), in listing order.
std::vector<const CommandDef*> children_of(const std::string& group) {
  std::vector<const CommandDef*> out;
  for (const CommandDef* d : registered_commands())
    if (!d->bare && d->group == group) out.push_back(d);
  // The sort is stable: commands with the same `place` stay in the order they were registered.
  std::stable_sort(out.begin(), out.end(),
                   [](const CommandDef* a, const CommandDef* b) { return a->place < b->place; });
  return out;
}

// The first registered command marked `bare`, or null when there is none. parse_command_line uses
// its result for the bare port form, so that form needs such a command to be registered.
const CommandDef* bare_command() {
  for (const CommandDef* d : registered_commands())
    if (d->bare) return d;
  return nullptr;
}

// One node of the built tree: the command, its fresh record, and how to fill it.
struct Node {
  Level level;
  // Run by parse_command_line once CLI11 has accepted the line, and only for the commands that
  // were selected.
  std::vector<std::function<void()>> apply;
};

struct Tree {
  std::unique_ptr<CLI::App> app;
  // Keyed by the app each command was built into. The top app and the `help` subcommands have no
  // entry, so look up only real commands here.
  std::map<const CLI::App*, Node> nodes;
};

// Every level gets its own --host option. The Throw policy sees repeats within one level only; a
// --host before and another after the command word are caught by the pre-pass, which counts across
// levels.
void add_host(CLI::App* app) {
  app->add_option("--host", HOST_HELP)
      ->type_name("HOST")
      ->check(cli::utf8_text())
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::App* subcommand(CLI::App* parent, const std::string& name, const std::string& about) {
  CLI::App* s = parent->add_subcommand(name, about);
  // One command word per level: no chaining of siblings.
  s->require_subcommand(0, 1);
  add_host(s);
  return s;
}

void add_help_subcommand(CLI::App* app) {
  // `help` is itself an ordinary subcommand whose words are collected as plain text. They are not
  // matched against commands until run_help walks the tree with them.
  CLI::App* h = subcommand(app, "help", HELP_ABOUT);
  h->add_option("COMMAND", "The subcommand whose help to print")
      ->type_name("")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->allow_extra_args(true)
      ->check(cli::utf8_text())
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_commands(Tree& tree, CLI::App* parent, const std::string& group) {
  for (const CommandDef* def : children_of(group)) {
    CLI::App* s = subcommand(parent, def->word, def->about);
    // An empty group name keeps the command out of CLI11's help listing, yet it still parses when
    // typed.
    if (def->hidden) s->group("");
    if (!def->after_help.empty()) s->footer(def->after_help);
    // std::map never moves its entries, so this reference stays valid while the recursion below
    // adds more nodes.
    Node& node = tree.nodes[s];
    node.level.def = def;
    node.level.record = def->make();
    Options options(s, node.level, node.apply);
    def->declare(options, node.level.record.get());
    // Only a top-level command can be a group, so the recursion stops at two words: for `daemon`
    // it adds the children, and for those children `group` is no longer empty.
    if (group.empty() && !children_of(def->word).empty()) {
      // Overrides the 0 to 1 set in `subcommand`. A group word typed alone then raises
      // CLI::RequiredError, which parse_command_line turns into the group's help with status 2.
      if (def->needs_subcommand) s->require_subcommand(1, 1);
      add_commands(tree, s, def->word);
      add_help_subcommand(s);
    }
  }
}

Tree build_tree() {
  Tree tree;
  // The app lives on the heap, so the parent and key pointers taken below stay valid when the tree
  // is returned.
  tree.app = std::make_unique<CLI::App>(ABOUT, "zarv");
  CLI::App* app = tree.app.get();
  app->set_help_flag("-h,--help", "Print help");
  app->set_version_flag("-V,--version", VERSION_TEXT, "Print version");
  app->require_subcommand(0, 1);
  add_host(app);
  add_commands(tree, app, "");
  add_help_subcommand(app);
  // Set last: CLI11 copies a parent's footer into subcommands created after it.
  app->footer(AFTER_HELP);
  return tree;
}

CLI::App* chosen(CLI::App* app) {
  // Without a filter CLI11 returns just the subcommands that were parsed. With at most one allowed
  // per level, the first is the only one.
  auto subs = app->get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

// The chain of selected commands, outermost first.
std::vector<CLI::App*> selected_chain(CLI::App* top) {
  // Starts with the top app, so the chain is never empty and callers may use back(). `zarv daemon
  // run` gives the apps zarv, daemon and run.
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
  // The app supplies the options and the chain supplies the name, so the usage line shows the
  // whole path, such as `zarv daemon run`, not just `run`.
  return chain.back()->get_formatter()->make_help(chain.back(), chain_name(chain),
                                                  CLI::AppFormatMode::Normal);
}

// The last app of the chain decides whose usage is printed, so callers pass the chain only as far
// as the words were understood.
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
  // With `help` dropped, the words are looked up from the level it was typed at. For `zarv daemon
  // help run` the chain is zarv, daemon, and the word `run` extends it to zarv, daemon, run.
  // Without words the help is that of the level itself.
  chain.pop_back();
  CLI::Option* words = help->get_option("COMMAND");
  for (const std::string& word : words->count() ? words->results() : std::vector<std::string>{}) {
    CLI::App* s = cli::find_sub(chain.back(), word);
    // The chain holds the words matched so far, so the error shows the usage of the last command
    // that was found.
    if (!s) return usage_error(chain, "unrecognized subcommand '" + zarv_base::lossy_utf8(word) + "'");
    chain.push_back(s);
  }
  return ParseExit{0, help_of(chain), {}};
}

std::optional<std::string> host_of(CLI::App* app) {
  CLI::Option* o = app->get_option("--host");
  if (o->count() == 0 || o->results().empty()) return std::nullopt;
  return o->results().front();
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& argv) {
  // The tree must live until this function returns: the chains, including the one inside a
  // UsageError, are raw pointers into it. Each error is therefore turned into text here.
  Tree tree = build_tree();
  CLI::App* top = tree.app.get();
  cli::Prepared prepared;
  try {
    prepared = cli::prepare(top, argv);
    // These words never reach CLI11, so its validators do not see them and the UTF-8 check is made
    // here.
    if (prepared.external)
      for (const std::string& w : *prepared.external)
        if (!zarv_base::is_valid_utf8(w))
          throw UsageError{"invalid UTF-8 was detected in one or more arguments", {top}};
    // CLI11 takes a vector of arguments last first and without the program path. `rend() - 1`
    // leaves out that path, the first element: {zarv, tail, p} becomes {p, tail}.
    std::vector<std::string> reversed(prepared.args.rbegin(), prepared.args.rend() - 1);
    // The help, version and required cases below all derive from CLI::ParseError, so its handler
    // has to come last; placed earlier it would turn `--help` into a usage error with status 2.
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
    // RequiredError also covers a missing option or positional. This test picks out a group that
    // needs a subcommand and got none; the other cases fall through to CLI11's own message.
    if (last->get_require_subcommand_min() > 0 && !chosen(last)) {
      // Words that CLI11 could not place. For such a group they explain the failure better than "a
      // subcommand is required" would: an unknown word is named in the message.
      std::vector<std::string> extra = last->remaining();
      // A group word alone shows what it offers, as an error.
      if (extra.empty()) return ParseExit{2, {}, help_of(chain)};
      const std::string word = zarv_base::lossy_utf8(extra.front());
      if (cli::is_option_word(word))
        return usage_error(chain, "The following argument was not expected: " + word);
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
    if (auto h = host_of(a)) host = h;
  // Must come before the levels are gathered below, because a `help` app has no node and
  // `nodes.at` would throw for it.
  if (chain.back()->get_name() == "help" && chain.size() > 1) return run_help(chain);

  Cli cli;
  cli.host = host;
  if (prepared.external) {
    const CommandDef* def = bare_command();
    Level level;
    level.def = def;
    level.record = def->make();
    // The record is a void pointer, so this cast is unchecked: the bare command's `make` has to
    // produce a commands::External.
    auto* ext = static_cast<commands::External*>(level.record.get());
    ext->words = *prepared.external;
    // The closure holds a raw pointer into the record, which `level.record` keeps alive. It reads
    // the words when called, not now.
    level.fields.emplace_back("words", [ext] {
      std::string s = "[";
      for (size_t i = 0; i < ext->words.size(); ++i) {
        if (i) s += ", ";
        s += zarv_base::debug_quote(ext->words[i]);
      }
      return s + ']';
    });
    cli.cmd = Cmd{{std::move(level)}};
  } else if (chain.size() > 1) {
    Cmd c;
    // Starts at 1 because the first app is the program itself, which has no node. `zarv daemon
    // run` yields two levels, daemon and then run.
    for (size_t i = 1; i < chain.size(); ++i) {
      Node& node = tree.nodes.at(chain[i]);
      // The record is filled before the next line moves the level out of the node.
      for (auto& apply : node.apply) apply();
      c.levels.push_back(std::move(node.level));
    }
    cli.cmd = std::move(c);
  }
  return cli;
}

bool json_mode(const Cli& cli) {
  if (!cli.cmd) return false;
  // One switch at any level is enough, so --json given to a group also counts for its subcommand.
  for (const Level& l : cli.cmd->levels)
    if (l.json && *l.json) return true;
  return false;
}

std::string command_name(const Cli& cli) {
  if (!cli.cmd) return "ls";
  std::string name;
  for (const Level& l : cli.cmd->levels) {
    if (!name.empty()) name += ' ';
    name += l.def->word;
  }
  return name;
}

namespace {

// `Name{field=value ... subcommand=Sub{...}}`, a group's chosen subcommand nested in it.
void write_level(std::string& o, const Cmd& c, size_t i) {
  const Level& l = c.levels[i];
  o += l.def->record_name;
  o += '{';
  bool first = true;
  auto sep = [&] {
    if (!first) o += ' ';
    first = false;
  };
  // Each value is a function called at this point, so the dump shows the record as it is now.
  for (const auto& [key, value] : l.fields) {
    sep();
    o += key + "=" + value();
  }
  // The same test for a group as in add_commands. A group reached without a subcommand, possible
  // when it does not need one, prints `subcommand=none`; otherwise the next level is written
  // inside these braces.
  if (!l.def->bare && !children_of(l.def->word).empty() && l.def->group.empty()) {
    sep();
    o += "subcommand=";
    if (i + 1 < c.levels.size()) write_level(o, c, i + 1);
    else o += "none";
  }
  o += '}';
}

// Edits between two words, a swap of neighbours counting as one (the usual typo).
size_t edit_distance(std::string_view a, std::string_view b) {
  // `d[i][j]` is the number of edits between the first i bytes of `a` and the first j bytes of
  // `b`. The first row and column stand for an empty word, so they hold plain lengths. Bytes are
  // compared, not characters.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swapped pair costs one edit on top of the words before it. For `tial` and `tail`, at i =
      // 3 and j = 3 the pairs cross, so the cell becomes d[1][1] + 1 = 1 where single edits would
      // give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

bool close_enough(std::string_view word, const Nearest& nearest) {
  // One edit passes for a word of any length. Beyond that a third of the typed bytes may differ: 2
  // edits need at least 6 bytes, 3 need at least 9.
  return nearest.edits <= 1 || nearest.edits * 3 <= word.size();
}

std::vector<Nearest> likely_meant(std::string_view word, const std::vector<std::string>& ports) {
  struct Ranked {
    Nearest near;
    int rank;  // a command before a group's subcommand before a port, at the same distance
  };
  std::vector<Ranked> found;
  for (const CommandDef* def : registered_commands()) {
    if (def->bare || def->hidden) continue;
    const bool top = def->group.empty();
    // The distance is measured to the command's own word, while the name carries its group. Typing
    // `instal` can thus suggest `daemon install` at one edit.
    Nearest n{top ? def->word : def->group + " " + def->word, edit_distance(word, def->word)};
    if (close_enough(word, n)) found.push_back({std::move(n), top ? 0 : 1});
  }
  for (const std::string& port : ports) {
    Nearest n{port, edit_distance(word, port)};
    if (close_enough(word, n)) found.push_back({std::move(n), 2});
  }
  // Nearest first, then by rank, then by name. A port that spells the same as a command comes
  // after it, and full ties, such as a port listed twice, are both kept.
  std::stable_sort(found.begin(), found.end(), [](const Ranked& a, const Ranked& b) {
    if (a.near.edits != b.near.edits) return a.near.edits < b.near.edits;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.near.name < b.near.name;
  });
  std::vector<Nearest> out;
  for (Ranked& r : found) out.push_back(std::move(r.near));
  return out;
}

// An empty command line gives `host=none none`, the second word standing for the absent command.
std::string describe(const Cli& cli) {
  std::string o = "host=";
  o += cli.host ? zarv_base::debug_quote(*cli.host) : "none";
  o += ' ';
  if (cli.cmd) write_level(o, *cli.cmd, 0);
  else o += "none";
  return o;
}

}  // namespace zarv
