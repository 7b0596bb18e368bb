#include "zarv/cli/prepass.h"

#include <map>

#include "base/utf8.h"

namespace zarv::cli {
namespace {

bool takes_value(const CLI::Option* o) { return o->get_expected_max() > 0; }

}  // namespace

bool is_option_word(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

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

}  // namespace zarv::cli
