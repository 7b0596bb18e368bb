/*
 * Builds a Config from a parsed TOML document with one reader per kind of table, nested as the
 * tables are. A typical reader checks that its node is a table, lets each_field hand it the keys,
 * and stores each value through a callback that chooses the field by key. A Fault from an inner
 * reader is passed outwards and no partly filled record is returned. Once the whole document is
 * read, listener_fault checks the remote settings against the ports, which no single reader can
 * do.
 */
#include "config/read.h"

#include <array>
#include <utility>

namespace zarv_daemon::config {
namespace {

using namespace toml_reader;
using Keys = std::span<const std::string_view>;
using Out = std::optional<Fault>;

// The callbacks test all keys of a list but one, and the last return takes what remains. A key
// added here without its own branch in read_config would therefore be read as `agents`.
constexpr std::array<std::string_view, 5> CONFIG_KEYS = {"defaults", "policy", "remote", "ports", "agents"};
constexpr std::array<std::string_view, 1> DEFAULTS_KEYS = {"baud"};
// `policy` is the key that read_port leaves to its last return, so a new key needs a branch before
// it.
constexpr std::array<std::string_view, 12> PORT_KEYS = {"match", "description", "baud", "autostart",
                                                        "eol", "prompt", "pacing", "reset",
                                                        "bootloader", "usb_recovery", "redact", "policy"};
// The other port keys may be left out and then keep the value PortConfig starts with.
constexpr std::array<std::string_view, 1> PORT_REQUIRED = {"match"};
constexpr std::array<std::string_view, 6> MATCH_KEYS = {"serial", "vid", "pid", "location", "interface", "path"};
constexpr std::array<std::string_view, 6> REMOTE_KEYS = {"http_port", "owners",       "viewers",
                                                         "rfc2217",   "rfc2217_bind", "sessions_per_token"};
// Serves as both the known and the required list, so a recovery table has to give all three keys.
constexpr std::array<std::string_view, 3> RECOVERY_KEYS = {"usb2_hub", "usb3_hub", "port"};

// Stores a successful read into `slot`, or hands the fault on.
template <class T, class Slot>
Out store(Read<T> r, Slot& slot) {
  // The slot is assigned only on success. T and Slot may differ, which lets a plain uint16_t go
  // into an optional field such as Match::vid.
  if (!r) return std::move(r.error());
  slot = std::move(*r);
  return std::nullopt;
}

// Reads one rule as plain text fields; whether their contents make sense is not examined here.
Read<zarv_policy::Rule> read_rule(const toml::node& node) {
  auto t = table(node, "struct Rule");
  if (!t) return Unexpected(std::move(t.error()));
  zarv_policy::Rule rule;
  auto fault = each_field(**t, Keys(zarv_policy::RULE_KEYS), [&](std::string_view k, const toml::node& v) -> Out {
    if (k == "principal") return store(string(v), rule.principal);
    if (k == "kind") return store(string(v), rule.kind);
    if (k == "context") return store(string(v), rule.context);
    if (k == "payload") return store(string(v), rule.payload);
    // Takes any key not tested above, so RULE_KEYS and these branches have to change together.
    return store(string(v), rule.unless);
  });
  if (fault) return Unexpected(std::move(*fault));
  return rule;
}

// Reads a rule list in array order. An empty array gives an empty list, and one bad member fails
// the whole list.
Read<std::vector<zarv_policy::Rule>> read_rules(const toml::node& node) {
  auto* array = node.as_array();
  if (!array) return Unexpected(invalid_type(node, "a sequence"));
  std::vector<zarv_policy::Rule> rules;
  for (const auto& member : *array) {
    auto rule = read_rule(member);
    if (!rule) return Unexpected(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// Reads the two rate limits. RATE_KEYS is passed as the required list too, so a table that sets
// just one limit is a fault.
Read<zarv_policy::Rate> read_rate(const toml::node& node) {
  auto t = table(node, "struct Rate");
  if (!t) return Unexpected(std::move(t.error()));
  zarv_policy::Rate rate;
  auto fault = each_field(
      **t, Keys(zarv_policy::RATE_KEYS),
      [&](std::string_view k, const toml::node& v) -> Out {
        if (k == "txn_per_min") return store(unsigned_int<uint32_t>(v, "u32"), rate.txn_per_min);
        return store(unsigned_int<uint32_t>(v, "u32"), rate.bytes_per_min);
      },
      Keys(zarv_policy::RATE_KEYS));
  if (fault) return Unexpected(std::move(*fault));
  return rate;
}

// Reads an action word. word yields a position in ACTION_WORDS that is cast straight to the
// enumeration, so the order of the words must follow the enumerator values.
Read<zarv_policy::Action> read_action(const toml::node& node) {
  auto i = word(node, zarv_policy::ACTION_WORDS);
  if (!i) return Unexpected(std::move(i.error()));
  return static_cast<zarv_policy::Action>(*i);
}

// Reads a policy table, both the global one and the one inside a port, so a key added here is
// accepted in both places. Keys that are absent keep the values of a fresh PolicyConfig.
Read<zarv_policy::PolicyConfig> read_policy(const toml::node& node) {
  auto t = table(node, "struct PolicyConfig");
  if (!t) return Unexpected(std::move(t.error()));
  zarv_policy::PolicyConfig p;
  auto fault = each_field(**t, Keys(zarv_policy::POLICY_KEYS), [&](std::string_view k, const toml::node& v) -> Out {
    if (k == "default") return store(read_action(v), p.default_);
    if (k == "packs") return store(strings(v), p.packs);
    if (k == "allow") return store(read_rules(v), p.allow);
    if (k == "ask") return store(read_rules(v), p.ask);
    if (k == "deny") return store(read_rules(v), p.deny);
    if (k == "lines") return store(read_action(v), p.lines);
    // Written out instead of using store because the index must be cast before it is assigned.
    // UNATTENDED_WORDS must keep the order of the enumerators.
    if (k == "unattended") {
      auto i = word(v, zarv_policy::UNATTENDED_WORDS);
      if (!i) return std::move(i.error());
      p.unattended = static_cast<zarv_policy::Unattended>(*i);
      return std::nullopt;
    }
    if (k == "mode") return store(string(v), p.mode);
    // The remaining key is taken to be `rate`, a nested table with its own reader.
    return store(read_rate(v), p.rate);
  });
  if (fault) return Unexpected(std::move(*fault));
  return p;
}

// Reads one agent's entry. The trust word is converted by position, as actions are, and any other
// key is read as the list of ports.
Read<zarv_policy::AgentPolicy> read_agent(const toml::node& node) {
  auto t = table(node, "struct AgentPolicy");
  if (!t) return Unexpected(std::move(t.error()));
  zarv_policy::AgentPolicy a;
  auto fault = each_field(**t, Keys(zarv_policy::AGENT_KEYS), [&](std::string_view k, const toml::node& v) -> Out {
    if (k == "trust") {
      auto i = word(v, zarv_policy::TRUST_WORDS);
      if (!i) return std::move(i.error());
      a.trust = static_cast<zarv_policy::Trust>(*i);
      return std::nullopt;
    }
    return store(strings(v), a.ports);
  });
  if (fault) return Unexpected(std::move(*fault));
  return a;
}

// Reads the defaults table. The callback ignores the key because DEFAULTS_KEYS has a single entry;
// a second default would need a test on it.
Read<Defaults> read_defaults(const toml::node& node) {
  auto t = table(node, "struct Defaults");
  if (!t) return Unexpected(std::move(t.error()));
  Defaults d;
  auto fault = each_field(**t, Keys(DEFAULTS_KEYS), [&](std::string_view, const toml::node& v) -> Out {
    return store(unsigned_int<uint32_t>(v, "u32"), d.baud);
  });
  if (fault) return Unexpected(std::move(*fault));
  return d;
}

// Reads the identity fields of a port. No key is required, so an empty table gives an empty Match,
// which Match::matches never accepts.
Read<Match> read_match(const toml::node& node) {
  auto t = table(node, "struct Match");
  if (!t) return Unexpected(std::move(t.error()));
  Match m;
  auto fault = each_field(**t, Keys(MATCH_KEYS), [&](std::string_view k, const toml::node& v) -> Out {
    if (k == "serial") return store(string(v), m.serial);
    // The template argument sets the parsed type and the text beside it only names that type, so
    // the two must be changed together, along with the field in Match.
    if (k == "vid") return store(unsigned_int<uint16_t>(v, "u16"), m.vid);
    if (k == "pid") return store(unsigned_int<uint16_t>(v, "u16"), m.pid);
    if (k == "location") return store(unsigned_int<uint32_t>(v, "u32"), m.location);
    if (k == "interface") return store(unsigned_int<uint8_t>(v, "u8"), m.interface);
    return store(string(v), m.path);
  });
  if (fault) return Unexpected(std::move(*fault));
  return m;
}

// Reads the hub locations and the port number. How they fit together is checked later, when
// PortSettings::compile calls validate.
Read<zarv_serial::recovery::UsbRecovery> read_usb_recovery(const toml::node& node) {
  auto t = table(node, "struct UsbRecovery");
  if (!t) return Unexpected(std::move(t.error()));
  zarv_serial::recovery::UsbRecovery r;
  auto fault = each_field(
      **t, Keys(RECOVERY_KEYS),
      [&](std::string_view k, const toml::node& v) -> Out {
        if (k == "usb2_hub") return store(unsigned_int<uint32_t>(v, "u32"), r.usb2_hub);
        if (k == "usb3_hub") return store(unsigned_int<uint32_t>(v, "u32"), r.usb3_hub);
        return store(unsigned_int<uint8_t>(v, "u8"), r.port);
      },
      Keys(RECOVERY_KEYS));
  if (fault) return Unexpected(std::move(*fault));
  return r;
}

// Reads one port table. Settings such as eol, pacing, prompt and reset are stored as written,
// since PortSettings::compile decides what they may be: `eol = "tab"` is read without a fault here
// and refused there.
Read<PortConfig> read_port(const toml::node& node) {
  auto t = table(node, "struct PortConfig");
  if (!t) return Unexpected(std::move(t.error()));
  PortConfig p;
  auto fault = each_field(
      **t, Keys(PORT_KEYS),
      [&](std::string_view k, const toml::node& v) -> Out {
        if (k == "match") return store(read_match(v), p.match);
        if (k == "description") return store(string(v), p.description);
        if (k == "baud") return store(unsigned_int<uint32_t>(v, "u32"), p.baud);
        if (k == "autostart") return store(boolean(v), p.autostart);
        if (k == "eol") return store(string(v), p.eol);
        if (k == "prompt") return store(string(v), p.prompt);
        if (k == "pacing") return store(string(v), p.pacing);
        if (k == "reset") return store(string(v), p.reset);
        if (k == "bootloader") return store(string(v), p.bootloader);
        if (k == "usb_recovery") return store(read_usb_recovery(v), p.usb_recovery);
        if (k == "redact") return store(strings(v), p.redact);
        return store(read_policy(v), p.policy);
      },
      Keys(PORT_REQUIRED));
  if (fault) return Unexpected(std::move(*fault));
  return p;
}

// A table whose every key is a name and whose every value is read by `read_value`.
template <class Map, class F>
Read<Map> read_map(const toml::node& node, F&& read_value) {
  auto t = table(node, "a map");
  if (!t) return Unexpected(std::move(t.error()));
  Map out;
  // A toml::table iterates in key order, so file order is asked for explicitly. With two bad
  // entries, the fault returned is then the one written first.
  for (auto [key, value] : in_file_order(**t)) {
    auto v = read_value(*value);
    if (!v) return Unexpected(std::move(v.error()));
    // A table cannot hold the same key twice, so no earlier entry is replaced.
    out.insert_or_assign(std::string(key->str()), std::move(*v));
  }
  return out;
}

// Listeners the daemon could not all bind, refused by the same rule as the remote-access
// settings editor, at the value that breaks them: the web port, the RFC 2217 entries in file
// order, then the bind address. Runs once the whole file is read, since `http_port` may come
// after them and the ports they name may come after the table.
Out listener_fault(const toml::table& t, const RemoteConfig& r, const Ports& ports) {
  // The lambda refers to the caller's ports, and the object that holds it does not outlive this
  // call.
  ListenerPorts listeners(r.http_port, [&ports](std::string_view name) { return ports.contains(name); });
  // The position is taken from the key's node, so a refusal here presumes that `http_port` is
  // written in the file.
  if (auto refused = listeners.web()) return Fault{std::move(*refused), t.get("http_port")->source()};
  if (const auto* entries = t.get_as<toml::table>("rfc2217")) {
    for (auto [key, value] : in_file_order(*entries)) {
      auto port = r.rfc2217.find(key->str());
      // read_remote filled this map from the same table, so a lookup should succeed; the test
      // keeps end() from being dereferenced.
      if (port == r.rfc2217.end()) continue;
      if (auto refused = listeners.add(port->first, port->second)) return Fault{std::move(*refused), value->source()};
    }
  }
  // The optional is set only when the key was read, so the node looked up for the position exists.
  if (r.rfc2217_bind) {
    if (auto refused = bind_refusal(*r.rfc2217_bind))
      return Fault{std::move(*refused), t.get("rfc2217_bind")->source()};
  }
  return std::nullopt;
}

// Reads the remote-access table, checking each value by itself. Clashes between listeners and
// unknown port names have to wait for listener_fault.
Read<RemoteConfig> read_remote(const toml::node& node) {
  auto t = table(node, "struct RemoteConfig");
  if (!t) return Unexpected(std::move(t.error()));
  RemoteConfig r;
  auto fault = each_field(**t, Keys(REMOTE_KEYS), [&](std::string_view k, const toml::node& v) -> Out {
    if (k == "http_port") return store(unsigned_int<uint16_t>(v, "u16"), r.http_port);
    if (k == "owners") return store(strings(v), r.owners);
    if (k == "viewers") return store(strings(v), r.viewers);
    if (k == "rfc2217") {
      // Taking the map type from the field keeps the reader in step if that field changes.
      return store(read_map<decltype(r.rfc2217)>(
                       v, [](const toml::node& n) { return unsigned_int<uint16_t>(n, "u16"); }),
                   r.rfc2217);
    }
    if (k == "rfc2217_bind") return store(string(v), r.rfc2217_bind);
    return store(unsigned_int<uint16_t>(v, "u16"), r.sessions_per_token);
  });
  if (fault) return Unexpected(std::move(*fault));
  return r;
}

}  // namespace

// Reads the whole document. A table that is absent leaves its part of Config at the defaults, so
// an empty document gives a default Config.
toml_reader::Read<Config> read_config(const toml::table& document) {
  Config c;
  auto fault = each_field(document, Keys(CONFIG_KEYS), [&](std::string_view k, const toml::node& v) -> Out {
    if (k == "defaults") return store(read_defaults(v), c.defaults);
    if (k == "policy") return store(read_policy(v), c.policy);
    if (k == "remote") return store(read_remote(v), c.remote);
    // The key of each subtable becomes the port's name, so `[ports.gps]` is stored under "gps".
    if (k == "ports") return store(read_map<Ports>(v, read_port), c.ports);
    return store(read_map<zarv_policy::Agents>(v, read_agent), c.agents);
  });
  // Skipped after a fault, because the ports may then be only partly read and a valid name could
  // look unknown. Without a `remote` table there is nothing to check.
  if (!fault) {
    if (const auto* remote = document.get_as<toml::table>("remote")) fault = listener_fault(*remote, c.remote, c.ports);
  }
  if (fault) return Unexpected(std::move(*fault));
  return c;
}

}  // namespace zarv_daemon::config
