#pragma once
// Declaring a command: one `Command<T>` object in the command's own file names its words,
// help text and place in the listing, binds each option straight into a field of its struct T
// (the field's initial value is the default), and names what runs it. The command tree, the
// help listings, the record dump, JSON mode and the dispatcher all come from these objects.
//
//   struct Tail { std::string port; uint32_t lines = 50; bool json = false; };
//   const Command<Tail> tail{{
//       .place = 40, .word = "tail", .about = "The last lines of a port",
//       .options = [](Options& o, Tail& c) {
//         o.arg("PORT", c.port);
//         o.number("-n,--lines", c.lines, "LINES");
//         o.flag("--json", c.json);
//       },
//       .run = run_tail,
//   }};
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/paths.h"
#include "zarv/cli.h"
#include "zarv/client/target.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI
namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace zarv {

// What a command's run function gets besides its record.
struct Context {
  const Cli& cli;
  zarv_proto::Paths paths;
  // Where a command that talks to a daemon connects: built once from the paths and --host.
  client::Target target;
  boost::asio::thread_pool& blocking;  // the pool for blocking work (zarv_rt::run_blocking)
};

using RunResult = boost::asio::awaitable<zarv_base::Result<uint8_t>>;

// One bound option, for the few settings beyond the binding itself.
class Field {
 public:
  // The option must be given (the help then shows no default).
  Field& required();
  // The field's name in the record dump, when it is not the option's own name.
  Field& key(std::string name);

 private:
  friend class Options;
  Field(CLI::Option* option, std::string help, Level& level, size_t index)
      : option_(option), help_(std::move(help)), level_(&level), index_(index) {}
  CLI::Option* option_;
  std::string help_;  // without the default
  Level* level_;
  size_t index_;
};

// Binds a command's options and positional arguments to the fields of its record, in the
// order they are listed in its help. Every text is checked to be UTF-8 (except `path`),
// every number is plain decimal from 0 to 4294967295, and an option may be given once.
class Options {
 public:
  // Positional arguments: required for a std::string, optional for a std::optional.
  Field arg(const std::string& name, std::string& field, const std::string& help = {});
  Field arg(const std::string& name, std::optional<std::string>& field, const std::string& help = {});
  // All remaining words (optional unless `.required()`).
  Field args(const std::string& name, std::vector<std::string>& field, const std::string& help = {});

  // `--json` also makes the command report its failures as one JSON line.
  Field flag(const std::string& names, bool& field, const std::string& help = {});
  // A value option; the help of a plain field shows its initial value as the default.
  Field text(const std::string& names, std::string& field, const std::string& value_name,
             const std::string& help = {});
  Field text(const std::string& names, std::optional<std::string>& field, const std::string& value_name,
             const std::string& help = {});
  Field number(const std::string& names, uint32_t& field, const std::string& value_name,
               const std::string& help = {});
  Field number(const std::string& names, std::optional<uint32_t>& field, const std::string& value_name,
               const std::string& help = {});
  // Exactly one character (one Unicode scalar).
  Field character(const std::string& names, std::optional<char32_t>& field, const std::string& value_name,
                  const std::string& help = {});
  // A file path: any bytes the file system allows.
  Field path(const std::string& names, std::string& field, const std::string& value_name,
             const std::string& help = {});
  // Repeatable, each value a comma-separated list: `--ports a,b --ports c`.
  Field list(const std::string& names, std::optional<std::vector<std::string>>& field,
             const std::string& value_name, const std::string& help = {});

  // At most one of these may be given.
  void one_of(std::initializer_list<Field> fields);

  Options(CLI::App* app, Level& level, std::vector<std::function<void()>>& apply)
      : app_(app), level_(level), apply_(apply) {}

 private:
  Field bind(CLI::Option* o, const std::string& help, const std::string& names,
             std::function<std::string()> show, std::function<void()> apply);
  CLI::App* app_;
  Level& level_;
  std::vector<std::function<void()>>& apply_;
};

// What the registry knows of a command, whatever its record type.
class CommandDef {
 public:
  int place = 0;                 // order in its parent's listing
  std::string word;              // the command word
  std::string about;             // its line in the listing and first line of its help
  std::string after_help;        // the last paragraph of its help (what its exit statuses mean)
  std::string group;             // the group word for a group's subcommand, else empty
  std::string record_name;       // the name in the record dump
  bool hidden = false;           // parsed but left out of the listing
  bool needs_subcommand = false; // a group whose word alone is not a command
  bool bare = false;             // the bare port form (`zarv PORT`), not a word of the tree
  bool rerun_on_host = false;    // with --host, the whole command line runs on the other machine
  std::string refuses_host;      // with --host, this error instead
  // The command keeps many blocking jobs in flight (the daemon: device opens, scans and
  // recoveries of every port); every other command awaits one at a time and gets a small pool.
  bool many_blocking_jobs = false;
  // A fault in one of the command's tasks must not end the program (the daemon: one bad
  // connection ends that connection only); other commands end with an internal error.
  bool contains_faults = false;

  virtual ~CommandDef() = default;
  virtual const std::type_info& type() const = 0;
  virtual std::shared_ptr<void> make() const = 0;
  virtual void declare(Options& o, void* record) const = 0;
  virtual std::optional<zarv_base::Error> check(const void* record, const Cli& cli) const = 0;
  virtual RunResult run(const void* record, Context& ctx) const = 0;
};

// Every registered command and subcommand, in no particular order.
const std::vector<const CommandDef*>& registered_commands();
void register_command(const CommandDef* def);
// A name a mistyped word may stand for: a listed command, a group's subcommand written with its
// group ("daemon status"), or a port. `edits` is how far the word is from it.
struct Nearest {
  std::string name;
  size_t edits = 0;
};
// Whether a word that far from a name is likely that name mistyped, not another word.
bool close_enough(std::string_view word, const Nearest& nearest);
// The names close enough to the word, nearest first; at the same distance a command comes
// before a group's subcommand, and both before one of `ports`.
std::vector<Nearest> likely_meant(std::string_view word, const std::vector<std::string>& ports = {});

template <class T>
struct Spec {
  int place = 0;
  const char* word = "";
  const char* about = "";
  const char* after_help = "";    // ends its help
  const char* group = "";         // set for a subcommand of a group
  const char* record_name = "";   // default: the word with a capital letter
  void (*options)(Options&, T&) = nullptr;
  // The command line's own refusals, made before anything runs or connects.
  std::optional<zarv_base::Error> (*check)(const T&, const Cli&) = nullptr;
  // Left empty only by a group that needs one of its subcommands: its own is never run.
  std::function<RunResult(const T&, Context&)> run = nullptr;
  bool hidden = false;
  bool needs_subcommand = false;
  bool bare = false;
  bool rerun_on_host = false;
  const char* refuses_host = "";
  bool many_blocking_jobs = false;
  bool contains_faults = false;
};

template <class T>
class Command final : public CommandDef {
 public:
  explicit Command(Spec<T> s) : spec_(std::move(s)) {
    place = spec_.place;
    word = spec_.word;
    about = spec_.about;
    after_help = spec_.after_help;
    group = spec_.group;
    record_name = *spec_.record_name ? std::string(spec_.record_name) : capitalised(word);
    hidden = spec_.hidden;
    needs_subcommand = spec_.needs_subcommand;
    bare = spec_.bare;
    rerun_on_host = spec_.rerun_on_host;
    refuses_host = spec_.refuses_host;
    many_blocking_jobs = spec_.many_blocking_jobs;
    contains_faults = spec_.contains_faults;
    register_command(this);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::type_info& type() const override { return typeid(T); }
  std::shared_ptr<void> make() const override { return std::make_shared<T>(); }
  void declare(Options& o, void* record) const override {
    if (spec_.options) spec_.options(o, *static_cast<T*>(record));
  }
  std::optional<zarv_base::Error> check(const void* record, const Cli& cli) const override {
    if (!spec_.check) return std::nullopt;
    return spec_.check(*static_cast<const T*>(record), cli);
  }
  RunResult run(const void* record, Context& ctx) const override {
    return spec_.run(*static_cast<const T*>(record), ctx);
  }

 private:
  static std::string capitalised(std::string w) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 'a' + 'A');
    return w;
  }
  Spec<T> spec_;
};

}  // namespace zarv
