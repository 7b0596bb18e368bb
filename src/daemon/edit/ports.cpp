/*
 * Reads port tables into setup replies and edits them in the configuration text. set_port and
 * remove_port wrap a text function in a Change and pass it to edit(), which runs it under the edit
 * lock, writes the result and reloads. The text functions touch no files and work on a local
 * document, so an error at any step discards every alteration made so far.
 */
#include "daemon/edit/ports.h"

#include "base/fmt.h"
#include "daemon/edit/edit.h"
#include "toml_edit/document.h"
#include "toml_edit/value.h"

namespace zarv_daemon::setup {

using toml_edit::ItemKind;
using toml_edit::Path;
using toml_edit::Value;
using zarv_proto::Reply;
using zarv_proto::setup::PortFields;

// The order matters: a match with both a serial and a location is reported as "serial".
std::string_view bound_by(const config::Match& match) {
  if (match.serial) return "serial";
  if (match.location) return "socket";
  return "path";
}

zarv_proto::setup::PortEntry port_entry(const std::string& name, const config::PortConfig& port) {
  zarv_proto::setup::PortEntry e;
  e.name = name;
  e.binding = port.match.text();
  e.bound_by = std::string(bound_by(port.match));
  e.fields.description = port.description;
  e.fields.baud = port.baud;
  e.fields.autostart = port.autostart;
  e.fields.eol = port.eol;
  e.fields.prompt = port.prompt;
  e.fields.pacing = port.pacing;
  e.fields.reset = port.reset;
  e.fields.bootloader = port.bootloader;
  e.fields.redact = port.redact;
  // The entry tells only whether the port has a policy, not what it says.
  e.has_policy = port.policy.has_value();
  return e;
}

Reply::Config config_reply(const config::Config& config, std::string path) {
  Reply::Config r;
  r.path = std::move(path);
  r.default_baud = config.defaults.baud;
  for (const auto& [name, port] : config.ports) r.ports.push_back(port_entry(name, port));
  return r;
}

Reply get_config(const Host& host) { return config_reply(host.config(), host.paths().config.string()); }

// Brings the ways to write a device down to one form: "/dev/cu.usb1", "tty.usb1" and "usb1" all
// give "usb1". "/dev/ttyUSB0" gives "ttyUSB0", since "tty." needs its dot. The result is a view
// into the argument and must not outlive it.
std::string_view normalise_device(std::string_view text) {
  if (text.size() > 4 && text.starts_with("/dev/")) text.remove_prefix(5);
  if (text.starts_with("cu.")) {
    text.remove_prefix(3);
  } else if (text.starts_with("tty.")) {
    text.remove_prefix(4);
  }
  return text;
}

// Looks the device up among the enumerated nodes and derives the match from the node found, not
// from the text typed. A device that is not plugged in therefore cannot be bound.
std::expected<config::Match, std::string> resolve_bind(const std::vector<zarv_serial::discovery::SerialNode>& nodes,
                                                       const config::Config& config, std::string_view bind,
                                                       std::string_view name,
                                                       const std::optional<std::string>& previous) {
  std::string_view wanted = normalise_device(bind);
  const zarv_serial::discovery::SerialNode* node = nullptr;
  for (const auto& n : nodes) {
    if (n.name == wanted) {
      node = &n;
      break;
    }
  }
  if (!node) return std::unexpected(fmt::format("no serial device `{}` is plugged in", bind));
  for (const auto& [port, pc] : config.ports) {
    // The port being edited is skipped under its new and its old name. When "a" is renamed to "b"
    // on the same device, the configuration still lists "a", whose match would otherwise count as
    // a conflict.
    if (port == name || (previous && port == *previous)) continue;
    if (pc.match.matches(*node)) {
      return std::unexpected(fmt::format("{} is already configured as `{}`", node->short_callout(), port));
    }
  }
  return config::Match::from_node(*node);
}

namespace {

std::optional<Value> string_or_none(const std::optional<std::string>& text) {
  auto t = trimmed(text);
  if (!t) return std::nullopt;
  return Value::string(*t);
}

// A text value whose default is written by leaving the key out.
std::optional<Value> string_unless_default(const std::optional<std::string>& text, std::string_view fallback) {
  auto t = trimmed(text);
  // Compared after trimming, so with the fallback "cr" both "cr" and " cr " leave the key out.
  if (!t || *t == fallback) return std::nullopt;
  return Value::string(*t);
}

// Writes the full set of fields, not a patch: a field without a value removes its key from the
// table. The match is not among them; set_port_text handles it separately.
std::expected<void, std::string> write_fields(toml_edit::Document& doc, const Path& port, const PortFields& f) {
  // Blank patterns are dropped, so {" a ", ""} becomes ["a"]; if none is left, the key goes away.
  std::vector<std::string> redact;
  for (const auto& p : f.redact) {
    if (auto t = trimmed(p)) redact.push_back(std::move(*t));
  }
  std::optional<Value> baud;
  if (f.baud) baud = Value::integer_value(*f.baud);
  std::optional<Value> autostart;
  // False is expressed by the missing key.
  if (f.autostart) autostart = Value::boolean_value(true);
  std::optional<Value> redact_value;
  if (!redact.empty()) redact_value = Value::string_array(redact);

  std::pair<std::string_view, std::optional<Value>> keys[] = {
      {"description", string_or_none(f.description)},
      {"baud", std::move(baud)},
      {"autostart", std::move(autostart)},
      {"eol", string_unless_default(f.eol, "cr")},
      {"prompt", string_or_none(f.prompt)},
      {"pacing", string_unless_default(f.pacing, "auto")},
      {"reset", string_or_none(f.reset)},
      {"bootloader", string_or_none(f.bootloader)},
      {"redact", std::move(redact_value)},
  };
  for (auto& [key, value] : keys) {
    if (auto s = set(doc, port, key, std::move(value)); !s) return s;
  }
  return {};
}

// A missing `ports` is fine, as set_port_text can create the entry; a plain value under that name
// is refused before anything is edited.
std::expected<void, std::string> ports_table(const toml_edit::Document& doc) {
  auto k = doc.kind({"ports"});
  if (k != ItemKind::None && k != ItemKind::Table) return std::unexpected("`ports` in the config isn't a table");
  return {};
}

}  // namespace

// Covers three cases: creating a port, changing one in place, and renaming one while changing it.
// The checks on names and tables come first, then the rename, the match, the fields and last the
// references to the old name.
std::expected<std::string, std::string> set_port_text(std::string_view text, std::string_view name,
                                                      const std::optional<std::string>& previous,
                                                      const std::optional<config::Match>& bind,
                                                      const PortFields& fields) {
  if (!config::valid_name(name)) {
    return std::unexpected(fmt::format("`{}`: a port name is letters, digits, `-`, `_` and `.`", name));
  }
  auto doc = open(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (auto ok = ports_table(*doc); !ok) return std::unexpected(ok.error());

  const std::string new_name(name);
  // With no previous name, old and new are equal and the port is created or updated. With previous
  // "a" and name "b" it is a rename, and "b" must still be free.
  const std::string old_name = previous ? *previous : new_name;
  if (old_name != new_name && doc->kind({"ports", new_name}) != ItemKind::None) {
    return std::unexpected(fmt::format("there is already a port named `{}`", new_name));
  }

  switch (doc->kind({"ports", old_name})) {
    case ItemKind::None:
      // Naming a previous port says that it exists, so its absence is an error and not a reason to
      // create one.
      if (previous) return std::unexpected(fmt::format("no port named `{}`", *previous));
      if (!bind) return std::unexpected(std::string("a new port needs a device to bind to"));
      if (auto s = doc->ensure_table({"ports", new_name}); !s) return std::unexpected(s.error().display());
      break;
    case ItemKind::Table:
      break;
    default:
      return std::unexpected(fmt::format("`ports.{}` in the config isn't a table", old_name));
  }

  // A renamed table keeps its place in the file; only its header (and those below it) change.
  if (old_name != new_name) {
    if (auto s = doc->rename({"ports", old_name}, new_name); !s) return std::unexpected(s.error().display());
  }
  // From here on the table is found only under the new name, whether it was created, kept or
  // renamed.
  const Path port{"ports", new_name};

  // Without a bind, an existing port keeps the match it has.
  if (bind) {
    auto match = Value::parse(bind->to_toml_inline());
    if (!match) return std::unexpected(fmt::format("match: {}", match.error().display()));
    if (auto s = set(*doc, port, "match", std::move(*match)); !s) return std::unexpected(s.error());
  }
  if (auto s = write_fields(*doc, port, fields); !s) return std::unexpected(s.error());

  // Other tables refer to ports by name. Without this step they would go on naming the old one
  // after the rename.
  if (old_name != new_name) {
    if (doc->is_table_like({"agents"})) {
      for (const auto& agent : doc->keys({"agents"})) {
        Path ports{"agents", agent, "ports"};
        const Value* v = doc->value(ports);
        // An agent whose `ports` is missing or is not an array has no list of names to update.
        if (!v || v->kind != Value::Kind::Array) continue;
        if (auto r = doc->replace_strings(ports, old_name, new_name, false); !r) {
          return std::unexpected(r.error().display());
        }
      }
    }
    // The RFC 2217 table is keyed by port name, so the entry itself is renamed, if the port has
    // one.
    if (doc->is_table_like({"remote", "rfc2217"}) && doc->kind({"remote", "rfc2217", old_name}) != ItemKind::None) {
      if (auto s = doc->rename({"remote", "rfc2217", old_name}, new_name); !s) {
        return std::unexpected(s.error().display());
      }
    }
  }
  return finish(*doc);
}

std::expected<std::string, std::string> remove_port_text(std::string_view text, std::string_view name) {
  auto doc = open(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (auto ok = ports_table(*doc); !ok) return std::unexpected(ok.error());
  const std::string port(name);
  if (!doc->remove({"ports", port})) return std::unexpected(fmt::format("no port named `{}`", name));
  // The result is ignored because a port need not have an RFC 2217 entry.
  if (doc->is_table_like({"remote", "rfc2217"})) doc->remove({"remote", "rfc2217", port});
  return finish(*doc);
}

boost::asio::awaitable<Reply> set_port(Host& host, std::string name, std::optional<std::string> previous,
                                       std::optional<std::string> bind, PortFields fields) {
  // The device is checked under the edit lock, against the configuration the previous edit
  // reloaded: checked before it, two concurrent requests could each bind the same device.
  Change change = [&host, name, previous, bind, fields](std::string_view text) -> std::expected<std::string, std::string> {
    std::optional<config::Match> match;
    if (bind) {
      auto resolved = resolve_bind(host.nodes(), host.config(), *bind, name, previous);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      match = std::move(*resolved);
    }
    return set_port_text(text, name, previous, match, fields);
  };
  co_return co_await edit(host, std::move(change));
}

// An unknown name is found by remove_port_text under the lock; the reply is then an error and
// nothing is written or reloaded.
boost::asio::awaitable<Reply> remove_port(Host& host, std::string name) {
  Change change = [name](std::string_view text) { return remove_port_text(text, name); };
  co_return co_await edit(host, std::move(change));
}

}  // namespace zarv_daemon::setup
