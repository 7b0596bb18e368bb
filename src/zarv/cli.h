#pragma once
// The parsed command line of `zarv`: the top level (`Cli`) and the chosen command (`Cmd`),
// one level per command word (`daemon`, then `run`), each with the command's own record
// (the struct its file declares) with its defaults applied.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace zarv {

class CommandDef;

namespace commands {
// A first word that names no command, then every later word unchanged (`zarv PORT`).
struct External {
  std::vector<std::string> words;
};
}  // namespace commands

// One command word of the parsed command line.
struct Level {
  const CommandDef* def = nullptr;
  std::shared_ptr<void> record;  // the command's struct, of type def->type()
  // The record's fields in declaration order, each with its value as the dump writes it.
  std::vector<std::pair<std::string, std::function<std::string()>>> fields;
  const bool* json = nullptr;  // the command's --json switch, when it has one
};

struct Cmd {
  std::vector<Level> levels;  // outermost first; never empty

  const Level& leaf() const { return levels.back(); }
  // The record of the level whose struct is T, or null.
  template <class T>
  const T* find() const;
};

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

// The type of a command's record, for `Cmd::find` without the registration header.
const std::type_info& record_type(const CommandDef& def);

template <class T>
const T* Cmd::find() const {
  for (const Level& l : levels)
    if (record_type(*l.def) == typeid(T)) return static_cast<const T*>(l.record.get());
  return nullptr;
}

}  // namespace zarv
