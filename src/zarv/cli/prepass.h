#pragma once
// The pass over the arguments before CLI11 sees them, for what CLI11 cannot express: the bare
// port form (`zarv PORT`, `zarv HOST:PORT`), the command of `exec` taken verbatim from its
// first word, the program of `yield` only after `--`, `--host` accepted at any level but
// given once, and plain messages for a repeated option or a value given to a flag.
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace zarv::cli {

// A usage error raised by our own checks; reported like CLI11's, with the usage of the
// command it concerns.
struct UsageError {
  std::string message;
  std::vector<CLI::App*> chain;
};

struct Prepared {
  std::vector<std::string> args;                     // what CLI11 parses (program path first)
  std::optional<std::vector<std::string>> external;  // the bare port form
};

// Throws UsageError.
Prepared prepare(CLI::App* top, const std::vector<std::string>& argv);

bool is_option_word(const std::string& a);
// The subcommand of `app` named `word`, or null.
CLI::App* find_sub(CLI::App* app, const std::string& word);

}  // namespace zarv::cli
