// `zarv attach PORT`, and its short form `zarv PORT` (or `zarv HOST:PORT`): a port's console
// in this terminal.
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ranges>

#include "config/config.h"
#include "proto/request.h"
#include "serial/discovery.h"
#include "zarv/attach/setup.h"
#include "zarv/client/target.h"
#include "zarv/command.h"
#include "zarv/dispatch.h"

namespace zarv::commands {

struct Attach {
  std::string port;
  bool ro = false;
  uint32_t lines = zarv_proto::DEFAULT_TAIL_LINES;
};

namespace {

// A host written in the port word wins over --host.
RunResult run_attach(std::string word, bool ro, uint32_t lines, Context& ctx) {
  client::HostAndPort hp = client::split_host(word);
  client::Target target = ctx.target;
  if (hp.host) target.host = hp.host;
  co_return co_await attach::run(std::move(target), std::move(hp.port), ro, lines);
}

std::string join_words(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

// The ports the configuration names; none when it cannot be read.
std::vector<std::string> configured_ports(const zarv_proto::Paths& paths) {
  std::vector<std::string> names;
  if (auto config = zarv_daemon::config::Config::load(paths.config.string()))
    for (const auto& [name, _] : config->ports) names.push_back(name);
  return names;
}

// Whether a word could name a port: another machine's, a device node, a configured port or a
// device present here. Anything unreadable counts as a yes (the daemon decides then).
bool may_be_port(const std::string& word, const zarv_proto::Paths& paths) {
  client::HostAndPort hp = client::split_host(word);
  if (hp.host || hp.port.starts_with('/')) return true;
  auto config = zarv_daemon::config::Config::load(paths.config.string());
  if (!config || config->ports.contains(hp.port)) return true;
  auto nodes = zarv_serial::discovery::enumerate();
  if (!nodes) return true;
  return std::ranges::any_of(*nodes, [&](const auto& n) { return n.name == hp.port; });
}

// What a mistyped command line was likely meant to be: the first word replaced by the nearest
// name that makes the whole line one that runs (a port with more words is `attach PORT ...`).
// Nothing when no near name does.
std::optional<std::string> meant(const std::vector<std::string>& words, const std::vector<std::string>& ports) {
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  for (const Nearest& near : likely_meant(words.front(), ports)) {
    const bool port = std::ranges::find(ports, near.name) != ports.end();
    std::vector<std::string> line;
    if (port && !rest.empty()) line.push_back("attach");
    for (const auto& w : std::views::split(near.name, ' ')) line.emplace_back(w.begin(), w.end());
    line.insert(line.end(), rest.begin(), rest.end());
    std::vector<std::string> argv{"zarv"};
    argv.insert(argv.end(), line.begin(), line.end());
    ParseResult parsed = parse_command_line(argv);
    const Cli* cli = std::get_if<Cli>(&parsed);
    if (cli && !precheck(*cli)) return "zarv " + join_words(line);
  }
  return std::nullopt;
}

// Without a terminal, a word that names neither a command nor a port is most likely a
// mistyped command or port name: say so, with what it was likely meant to be, rather than that
// the console needs a terminal.
RunResult run_word(const std::string& word, Context& ctx) {
  if (!::isatty(0) && !may_be_port(word, ctx.paths)) {
    auto guess = meant({word}, configured_ports(ctx.paths));
    co_return zarv_base::fail(zarv_base::ErrorKind::InvalidInput,
                              "`" + word + "` is neither a command nor a port" +
                                  (guess ? " — did you mean `" + *guess + "`?" : std::string()) +
                                  " (see `zarv --help`)");
  }
  co_return co_await run_attach(word, false, zarv_proto::DEFAULT_TAIL_LINES, ctx);
}

// Words after one that names no command: a mistyped command or port, when the first word is
// close to one (`zarv tial board`, `zarv bord --ro`).
std::string unknown_command(const std::vector<std::string>& words) {
  std::string all = join_words(words);
  auto guess = meant(words, configured_ports(zarv_proto::Paths::from_env()));
  if (!guess) return "unknown command `" + all + "` (see `zarv --help`)";
  return "unknown command `" + all + "` — did you mean `" + *guess + "`? (see `zarv --help`)";
}

const Command<Attach> attach{{
    .place = 20,
    .word = "attach",
    .about = "Open a port's console in this terminal (Ctrl-T q detaches; the port stays open)",
    .options =
        [](Options& o, Attach& c) {
          o.arg("PORT", c.port, "Port name or device node; HOST:PORT for another machine");
          o.flag("--ro", c.ro, "Watch only: keystrokes are not sent");
          o.number("-n,--lines", c.lines, "LINES", "Lines of history to show first");
        },
    .run = [](const Attach& a, Context& ctx) { return run_attach(a.port, a.ro, a.lines, ctx); },
}};

// The pre-pass hands over every word from the first one that names no command.
const Command<External> bare{{
    .word = "attach",
    .record_name = "External",
    .check = [](const External& e, const Cli&) -> std::optional<zarv_base::Error> {
      if (e.words.size() < 2) return std::nullopt;
      return zarv_base::Error(zarv_base::ErrorKind::InvalidInput, unknown_command(e.words));
    },
    .run = [](const External& e, Context& ctx) { return run_word(e.words.front(), ctx); },
    .bare = true,
}};

}  // namespace
}  // namespace zarv::commands
