/*
 * Connects an agent to Zarv's MCP server, or disconnects it, in one of three ways chosen by the
 * agent's kind: a plugin folder for Claude Code, an edit of Codex's TOML file, or an edit of a
 * JSON file. The command line enters through run_change, which looks the agent up, makes the
 * change, reads the agent's status afterwards and prints one outcome. Failures travel back as the
 * error of a Changed value, which may carry a snippet to apply by hand. The Claude and Codex ways
 * also write the console skill, and publish the devices' skills only once it is in place.
 */
#include "zarv/ai_tools/connect.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fmt.h"
#include "base/utf8.h"
#include "config/config.h"
#include "proto/json.h"
#include "proto/paths.h"
#include "skills/console_skill.h"
#include "skills/publish.h"
#include "toml_edit/document.h"
#include "zarv/ai_tools/backup_write.h"
#include "zarv/ai_tools/jsonc.h"
#include "zarv/ai_tools/list.h"
#include "zarv/ai_tools/places.h"

// POSIX leaves this for the program to declare. run_quietly copies it to build the child's
// environment.
extern char** environ;

namespace zarv::ai_tools {

namespace {

using zarv_base::Error;
using zarv_base::ErrorKind;
namespace toml = zarv_daemon::toml_edit;

// Shown to the user when the removal can't be done here. remove_claude_legacy passes the same
// words to run_quietly as separate arguments, so a change to one belongs in both.
constexpr std::string_view LEGACY_REMOVE = "claude mcp remove zarv --scope user";

// Wraps a plain Error in the Failure that Changed carries. T appears only in the return type, so
// each call has to name it.
template <class T>
Changed<T> failed(Error e) {
  return std::unexpected(Failure(std::move(e)));
}

Error error_of(std::error_code ec) { return Error::from_error_code(ec); }

// With ZARV_HOME set, this zarv's daemon and state live there: an agent started from anywhere
// else must reach the same daemon, so its entry carries the variable (as an absolute path).
std::optional<std::string> zarv_home_env() {
  const char* v = std::getenv("ZARV_HOME");
  if (!v) return std::nullopt;
  // From /work, "state" becomes "/work/state". A variable that is set but empty stays an empty
  // string and is still written to the entry, and a path that can't be made absolute goes in as it
  // was given.
  std::error_code ec;
  fs::path abs = *v ? fs::absolute(v, ec) : fs::path();
  return ec || !*v ? std::string(v) : abs.string();
}

// The entry's environment in the JSON formats ("env", or opencode's "environment").
void add_env(JsonObject& entry, std::string_view key) {
  // With the variable unset no member is added, so the entry never holds an empty environment
  // object. Callers add this after the other members, which puts it last.
  if (auto home = zarv_home_env()) entry.emplace_back(std::string(key), Json(JsonObject{{"ZARV_HOME", Json(*home)}}));
}

// Removes a folder with everything in it.
zarv_base::Status remove_tree(const fs::path& dir) {
  std::error_code ec;
  // A symbolic link at the path is removed itself and its target is left alone. A path that
  // doesn't exist is no error.
  fs::remove_all(dir, ec);
  if (ec) return zarv_base::fail(error_of(ec));
  return {};
}

// Whether anything is at the path, a dangling link included.
bool lexists(const fs::path& p) {
  struct stat st{};
  // stat would follow a dangling link and report nothing there, though the name is still taken. A
  // failure of lstat for any other reason also reads as absent.
  return ::lstat(p.c_str(), &st) == 0;
}

zarv_base::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists counts as success, so callers don't check first.
  fs::create_directories(dir, ec);
  if (ec) return zarv_base::fail(error_of(ec));
  return {};
}

Json string_array(const std::vector<std::string>& items) {
  JsonArray a;
  for (const std::string& s : items) a.emplace_back(s);
  return Json(std::move(a));
}

std::string connected_message(const Agent& agent, bool with_skill) {
  if (with_skill)
    return fmt::format("{} is connected as `{}`, with the zarv-console skill. {}", agent.name, agent.principal,
                       agent.hint);
  return fmt::format("{} is connected as `{}`. {}", agent.name, agent.principal, agent.hint);
}

// This program's path as text for a configuration entry.
Changed<std::string> my_command() {
  auto mine = me();
  if (!mine) return failed<std::string>(std::move(mine.error()));
  return display(*mine);
}

// --- Claude Code ---------------------------------------------------------------------------

Changed<std::string> connect_claude(const Agent& agent) {
  auto command = my_command();
  if (!command) return std::unexpected(std::move(command.error()));
  const fs::path plugin = plugin_dir();
  // Only a folder that ours() recognises may be replaced. This comes before anything is written,
  // so a refusal leaves the disk as it was.
  if (present(plugin) && !ours(plugin))
    return failed<std::string>(Error(ErrorKind::AlreadyExists,
                                     fmt::format("{} exists and isn't Zarv's plugin; move it away first", display(plugin))));
  if (!plugin.has_parent_path()) return failed<std::string>(Error(ErrorKind::InvalidInput, "plugin dir has a parent"));
  // The plugin is built whole in this folder and then renamed into place, so a failure while
  // writing leaves the installed plugin untouched. It sits beside the final folder because a
  // rename can't cross file systems.
  const fs::path staging = plugin.parent_path() / ".zarv-plugin-new";
  // An interrupted or failed run may have left this folder behind, and its old files would
  // otherwise end up in the new plugin.
  if (lexists(staging))
    if (auto r = remove_tree(staging); !r) return failed<std::string>(std::move(r.error()));

  // Also creates the staging folder itself and any missing parents, which the write of .mcp.json
  // below depends on.
  if (auto r = make_dirs(staging / ".claude-plugin"); !r) return failed<std::string>(std::move(r.error()));
  // The name and the author's name are what ours() checks. If either changes here alone, a later
  // connect refuses the folder as foreign and a disconnect leaves it in place.
  const Json manifest(JsonObject{{"name", Json(std::string(ENTRY))},
                                 {"version", Json(std::string(PLUGIN_VERSION))},
                                 {"description", Json(std::string(PLUGIN_DESCRIPTION))},
                                 {"author", Json(JsonObject{{"name", Json("Zarv")}})}});
  JsonObject server{{"command", Json(*command)}, {"args", string_array(args(agent.principal))}};
  add_env(server, "env");
  const Json servers(JsonObject{{"mcpServers", Json(JsonObject{{std::string(ENTRY), Json(std::move(server))}})}});
  if (auto r = write_plain(staging / ".claude-plugin" / "plugin.json", pretty(manifest) + "\n"); !r)
    return failed<std::string>(std::move(r.error()));
  if (auto r = write_plain(staging / ".mcp.json", pretty(servers) + "\n"); !r)
    return failed<std::string>(std::move(r.error()));
  if (auto r = write_skill(staging / "skills" / zarv_daemon::skills::CONSOLE_SKILL_NAME); !r)
    return failed<std::string>(std::move(r.error()));

  // rename replaces a directory only when it is empty, so the old plugin has to go first. By now
  // the new one is complete in the staging folder.
  if (present(plugin))
    if (auto r = remove_tree(plugin); !r) return failed<std::string>(std::move(r.error()));
  if (::rename(staging.c_str(), plugin.c_str()) != 0)
    return failed<std::string>(Error::from_errno(errno).add_context(fmt::format("installing {}", display(plugin))));

  // Runs after the rename because the devices' skills go only into folders that already hold the
  // console skill. A failure here is reported on standard error and doesn't fail the connect.
  sync_device_skills();
  std::string message = connected_message(agent, true);
  // Comes last, so the plugin is in place before the older entry goes. The result has two layers:
  // an error fails the change, while an empty value means there was no such entry and adds no line
  // to the message.
  auto legacy = remove_claude_legacy();
  if (!legacy) return failed<std::string>(std::move(legacy.error()));
  if (*legacy) message += "\n" + **legacy;
  return message;
}

Changed<std::string> disconnect_claude(const Agent& agent) {
  const fs::path plugin = plugin_dir();
  // A plugin that is already gone is no error: the older entry is still looked for and the answer
  // is the same. A foreign folder stops the disconnect before that step.
  if (present(plugin)) {
    if (!ours(plugin))
      return failed<std::string>(
          Error(ErrorKind::InvalidData, fmt::format("{} isn't Zarv's plugin; leaving it alone", display(plugin))));
    if (auto r = remove_tree(plugin); !r)
      return failed<std::string>(std::move(r.error()).add_context(fmt::format("removing {}", display(plugin))));
  }
  std::string message = fmt::format("{} no longer has Zarv.", agent.name);
  auto legacy = remove_claude_legacy();
  if (!legacy) return failed<std::string>(std::move(legacy.error()));
  if (*legacy) message += "\n" + **legacy;
  return message;
}

// --- Codex ---------------------------------------------------------------------------------

// Codex's file as text (missing: empty) and as an editable document.
struct CodexFile {
  // Kept as it was read, so write_codex can tell whether anything changed and hand the old text
  // over for the backup.
  std::string text;
  toml::Document doc;
};

Changed<CodexFile> read_codex(const fs::path& path) {
  const std::string shown = display(path);
  std::string text;
  if (auto read = read_text_file(path)) {
    // Only a missing file counts as empty. Any other read error stops here, because treating an
    // unreadable file as empty would end with its contents replaced by Zarv's entry alone.
    text = std::move(*read);
  } else if (read.error().kind() != ErrorKind::NotFound) {
    return failed<CodexFile>(std::move(read.error()).add_context(fmt::format("reading {}", shown)));
  }
  auto doc = toml::Document::parse(text);
  if (!doc) return failed<CodexFile>(std::move(doc.error()).add_context(fmt::format("{} doesn't parse", shown)));
  return CodexFile{std::move(text), std::move(*doc)};
}

Changed<void> write_codex(const fs::path& path, const CodexFile& file) {
  std::string rendered = file.doc.render();
  // Skipping an unchanged file also protects the backup. A second connect would otherwise
  // overwrite it with text that already holds Zarv's entry.
  if (rendered == file.text) return {};
  if (auto w = write_with_backup(path, file.text, rendered); !w) return std::unexpected(Failure(std::move(w.error())));
  return {};
}

Changed<std::string> connect_codex(const Agent& agent) {
  auto mine = me();
  if (!mine) return failed<std::string>(std::move(mine.error()));
  const std::string command = display(*mine);
  const fs::path path = config_path(agent.id);
  auto file = read_codex(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The edits below change only this document in memory. Each early return before write_codex
  // therefore leaves the file on disk untouched.
  toml::Document& doc = file->doc;

  const toml::Path servers{"mcp_servers"};
  const toml::Path entry{"mcp_servers", std::string(ENTRY)};
  // Something like `mcp_servers = 3` is refused instead of being overwritten, since the user wrote
  // it and it can't hold an entry. The same rule guards the entry and its `env` below.
  if (doc.kind(servers) != toml::ItemKind::None && !doc.is_table_like(servers))
    return failed<std::string>(Error(ErrorKind::InvalidData, "`mcp_servers` in Codex's config isn't a table"));
  if (doc.kind(entry) != toml::ItemKind::None && !doc.is_table_like(entry))
    return failed<std::string>(Error(ErrorKind::InvalidData, "`mcp_servers.zarv` in Codex's config isn't a table"));
  // A missing `mcp_servers` gets no header of its own: only [mcp_servers.zarv] is written.
  if (auto r = doc.ensure_table(entry); !r) return failed<std::string>(std::move(r.error()));
  if (auto r = doc.set(entry, "command", toml::Value::string(command)); !r)
    return failed<std::string>(std::move(r.error()));
  if (auto r = doc.set(entry, "args", toml::Value::string_array(args(agent.principal))); !r)
    return failed<std::string>(std::move(r.error()));
  // Only ZARV_HOME is Zarv's to write in `env`: the table keeps whatever else is in it.
  const toml::Path env{"mcp_servers", std::string(ENTRY), "env"};
  if (doc.kind(env) != toml::ItemKind::None && !doc.is_table_like(env))
    return failed<std::string>(Error(ErrorKind::InvalidData, "`mcp_servers.zarv.env` in Codex's config isn't a table"));
  const auto home = zarv_home_env();
  // With the variable set and no `env`, a new inline table is written. With an `env` present, just
  // the ZARV_HOME key is touched, and set gets no value for it when the variable is unset. With
  // neither, there is nothing to do.
  if (home && doc.kind(env) == toml::ItemKind::None) {
    if (auto r = doc.set(entry, "env", toml::Value::inline_table({{"ZARV_HOME", toml::Value::string(*home)}})); !r)
      return failed<std::string>(std::move(r.error()));
  } else if (doc.kind(env) != toml::ItemKind::None) {
    std::optional<toml::Value> value;
    if (home) value = toml::Value::string(*home);
    if (auto r = doc.set(env, "ZARV_HOME", std::move(value)); !r) return failed<std::string>(std::move(r.error()));
  }
  // The configuration goes first, so a failure to write it leaves the skill folder alone.
  if (auto w = write_codex(path, *file); !w) return std::unexpected(std::move(w.error()));

  const fs::path skill = codex_home() / "skills" / zarv_daemon::skills::CONSOLE_SKILL_NAME;
  if (auto r = write_skill(skill); !r) return failed<std::string>(std::move(r.error()));
  sync_device_skills();
  return connected_message(agent, true);
}

Changed<std::string> disconnect_codex(const Agent& agent) {
  const fs::path path = config_path(agent.id);
  // A missing file has no entry to remove, but the skills below are still cleaned up.
  if (present(path)) {
    auto file = read_codex(path);
    if (!file) return std::unexpected(std::move(file.error()));
    toml::Document& doc = file->doc;
    const toml::Path servers{"mcp_servers"};
    if (doc.is_table_like(servers)) {
      doc.remove({"mcp_servers", std::string(ENTRY)});
      // If Zarv's was the last server, the emptied parent table goes too. With another server
      // still listed, the table stays.
      if (doc.keys(servers).empty()) doc.remove(servers);
    }
    if (auto w = write_codex(path, *file); !w) return std::unexpected(std::move(w.error()));
  }
  const fs::path skills = codex_home() / "skills";
  // Passing an empty list asks for no device skills at all, which takes out the ones Zarv had put
  // there.
  if (auto r = zarv_daemon::skills::sync_dir(skills, {}); !r)
    return failed<std::string>(
        std::move(r.error()).add_context(fmt::format("removing Zarv's device skills from {}", display(skills))));
  const fs::path console = skills / zarv_daemon::skills::CONSOLE_SKILL_NAME;
  if (lexists(console))
    if (auto r = remove_tree(console); !r) return failed<std::string>(std::move(r.error()));
  return fmt::format("{} no longer has Zarv.", agent.name);
}

// --- JSON files ----------------------------------------------------------------------------

Changed<std::string> connect_json(const Agent& agent) {
  auto mine = me();
  if (!mine) return failed<std::string>(std::move(mine.error()));
  // Only opencode's entry is allowed a stand-in for bytes that are not text; for the others
  // a path JSON cannot hold would name a program that does not exist.
  if (agent.shape != Shape::OpenCode && !zarv_base::is_valid_utf8(mine->native()))
    return failed<std::string>(Error(ErrorKind::InvalidData,
                                     fmt::format("this program's path {} isn't UTF-8, which {}'s JSON file can't hold",
                                                 display(*mine), agent.name)));
  // The entry to write is the third argument. disconnect_json calls the same function with none,
  // which takes the entry out. Both rely on a JSON agent having its key set.
  if (auto r = edit_json(config_path(agent.id), *agent.key, json_entry(agent, display(*mine))); !r)
    return std::unexpected(std::move(r.error()));
  return connected_message(agent, false);
}

Changed<std::string> disconnect_json(const Agent& agent) {
  const fs::path path = config_path(agent.id);
  if (present(path))
    if (auto r = edit_json(path, *agent.key, std::nullopt); !r) return std::unexpected(std::move(r.error()));
  return fmt::format("{} no longer has Zarv.", agent.name);
}

// Runs `program args…` with PATH set to `path`, its input and output on /dev/null; answers
// whether it exited with status 0.
zarv_base::Result<bool> run_quietly(const fs::path& program, const std::vector<std::string>& args,
                                    const std::string& path) {
  std::vector<std::string> env_text;
  // The inherited PATH is dropped so the child sees just the one added below. Comparing five
  // characters includes the "=", so a variable such as PATHEXT is kept.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) env_text.emplace_back(*e);
  env_text.push_back("PATH=" + path);
  std::vector<char*> envp;
  // The pointers are taken only once env_text is complete, since a growing vector moves its
  // strings and would leave earlier pointers dangling. The same order holds for argv below.
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the child's output away from this program's standard output, where the outcome may be
  // printed as JSON, and keeps it from waiting for typed input.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn takes the program as a path and doesn't search PATH. It returns the error number
  // instead of setting errno.
  int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return zarv_base::fail(Error::from_errno(err).add_context(fmt::format("running {}", display(program))));
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so only other errors give up.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return zarv_base::fail_errno(errno);
  // A child killed by a signal counts as false, like one with a non-zero status. An error from
  // this function means it couldn't be started or waited for.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Json json_entry(const Agent& agent, const std::string& command) {
  const Json a = string_array(args(agent.principal));
  JsonObject entry;
  switch (agent.shape) {
    case Shape::Plain:
      entry = {{"command", Json(command)}, {"args", a}};
      add_env(entry, "env");
      break;
    case Shape::VsCode:
      entry = {{"type", Json("stdio")}, {"command", Json(command)}, {"args", a}};
      add_env(entry, "env");
      break;
    // This shape has no separate "args": the program and its arguments share one array, so
    // arguments a and b give [command, a, b]. Its environment member also has a different name.
    case Shape::OpenCode: {
      std::vector<std::string> words{command};
      for (const std::string& w : args(agent.principal)) words.push_back(w);
      entry = {{"type", Json("local")}, {"command", string_array(words)}, {"enabled", Json(true)}};
      add_env(entry, "environment");
      break;
    }
    case Shape::Zed:
      entry = {{"source", Json("custom")}, {"command", Json(command)}, {"args", a}};
      add_env(entry, "env");
      break;
  }
  return Json(std::move(entry));
}

Changed<std::string> connect(const Agent& agent) {
  switch (agent.kind) {
    case Kind::ClaudePlugin:
      return connect_claude(agent);
    case Kind::CodexToml:
      return connect_codex(agent);
    case Kind::JsonFile:
      return connect_json(agent);
  }
  // Each case above returns, so this is reached only for a kind that none of them handles.
  return failed<std::string>(Error(ErrorKind::InvalidInput, "unknown agent kind"));
}

Changed<std::string> disconnect(const Agent& agent) {
  switch (agent.kind) {
    case Kind::ClaudePlugin:
      return disconnect_claude(agent);
    case Kind::CodexToml:
      return disconnect_codex(agent);
    case Kind::JsonFile:
      return disconnect_json(agent);
  }
  return failed<std::string>(Error(ErrorKind::InvalidInput, "unknown agent kind"));
}

zarv_base::Status write_skill(const fs::path& folder) {
  if (auto r = make_dirs(folder); !r) return r;
  // An existing SKILL.md is truncated and replaced without a backup, so edits made to it by hand
  // don't survive a connect.
  if (auto w = write_plain(folder / "SKILL.md", zarv_daemon::skills::CONSOLE_SKILL); !w)
    return zarv_base::fail(std::move(w.error()).add_context(fmt::format("writing {}", display(folder))));
  return {};
}

namespace {

// Every port's published skill into the agents' skill folders that have the console skill,
// each text through its port's redaction rules.
zarv_base::Status publish_device_skills() {
  const zarv_proto::Paths paths = zarv_proto::Paths::from_env();
  auto config = zarv_daemon::config::Config::load(paths.config.string());
  // The redaction rules come from this configuration, so nothing is published when it can't be
  // loaded.
  if (!config) return zarv_base::fail(std::move(config.error()));
  return zarv_daemon::skills::sync(paths.home / "skills", zarv_daemon::skills::AgentDirs::from_env(home()).targets(),
                                   *config);
}

}  // namespace

void sync_device_skills() {
  if (auto r = publish_device_skills(); !r) {
    std::string line = fmt::format("zarv: couldn't add the devices' skills: {}\n", r.error().message());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

zarv_base::Result<std::optional<std::string>> remove_claude_legacy() {
  auto doc = read_json(claude_json());
  // A file that is missing or can't be read is treated as having no older entry, so it doesn't
  // fail the connect or disconnect that called this.
  if (!doc) return std::nullopt;
  const Json* servers = doc->get("mcpServers");
  const Json* entry = servers ? servers->get(ENTRY) : nullptr;
  if (!entry || entry->is_null()) return std::nullopt;
  auto claude = which("claude");
  // Without the claude program the entry can't be removed from here, so the user gets the command
  // to run and the change still succeeds.
  if (!claude) return fmt::format("Remove the older MCP entry so it isn't there twice: {}", LEGACY_REMOVE);
  std::string path;
  bool first = true;
  for (const fs::path& dir : search_path()) {
    // PATH has no way to escape its separator: a folder named "/a:b" would be read as the two
    // folders "/a" and "b".
    if (dir.native().find(':') != std::string::npos)
      return zarv_base::fail(ErrorKind::InvalidInput,
                             fmt::format("the folder {} holds a \":\", so it can't go into PATH", display(dir)));
    // The flag, not an empty `path`, decides on the separator: an empty first folder followed by
    // "/b" gives ":/b" and keeps its place.
    if (!first) path += ':';
    path += dir.native();
    first = false;
  }
  // Failing to start the program is an error, but a run that ends in failure only turns into a
  // note with the command to run by hand.
  auto ran = run_quietly(*claude, {"mcp", "remove", "zarv", "--scope", "user"}, path);
  if (!ran) return zarv_base::fail(std::move(ran.error()));
  if (*ran) return std::string("The older MCP entry (without the skill) is gone.");
  return fmt::format("Couldn't remove the older MCP entry; run: {}", LEGACY_REMOVE);
}

bool ours(const fs::path& folder) {
  auto doc = read_json(folder / ".claude-plugin" / "plugin.json");
  // A missing or unreadable manifest, or one without both names as strings, means the folder isn't
  // Zarv's. Callers then neither replace nor delete it.
  if (!doc) return false;
  const Json* name = doc->get("name");
  const Json* author = doc->get("author");
  const Json* author_name = author ? author->get("name") : nullptr;
  return name && name->as_string() && *name->as_string() == ENTRY && author_name && author_name->as_string() &&
         *author_name->as_string() == "Zarv";
}

std::string outcome_json(const Outcome& o) {
  std::string out;
  zarv_proto::json::Writer w(out, true);
  w.begin_object();
  w.key("ok");
  w.boolean(o.ok);
  w.key("message");
  w.string(o.message);
  if (o.snippet) {
    w.key("snippet");
    w.string(*o.snippet);
  }
  w.key("status");
  write_status(w, o.status);
  w.end_object();
  return out;
}

zarv_base::Result<bool> run_change(std::string_view name, bool connecting, bool json) {
  auto agent = find(name);
  if (!agent) return zarv_base::fail(std::move(agent.error()));
  auto changed = connecting ? connect(**agent) : disconnect(**agent);
  Outcome o;
  // A failed change is still an outcome to print, not an error of this function.
  o.ok = changed.has_value();
  if (changed) {
    o.message = std::move(*changed);
  } else {
    o.message = changed.error().display();
    if (const Manual* m = changed.error().manual()) o.snippet = m->snippet;
  }
  // Read after the attempt, whether it succeeded or not, so the printed status reflects what the
  // change really left behind.
  o.status = status(**agent);
  std::string text;
  if (json) {
    text = outcome_json(o) + "\n";
  } else {
    text = o.message + "\n";
    // A blank line sets the snippet apart, giving "message", an empty line, then the snippet.
    if (o.snippet) text += "\n" + *o.snippet + "\n";
  }
  // The change has already been made by now, and a failure to print doesn't undo it.
  if (auto p = print(text); !p) return zarv_base::fail(std::move(p.error()));
  return !o.ok;
}

}  // namespace zarv::ai_tools
