/*
 * Converts policy settings into protocol replies, predicts what would happen to one agent write,
 * and edits the policy and agent tables of the configuration. A prediction takes the rules'
 * verdict first and then lets the daemon's state tighten it. Edits are functions from
 * configuration text to new text or an error: they open the text as a document, change only the
 * keys concerned and finish it. The request coroutines at the end wrap those functions in a change
 * and hand it to the shared edit routine, so the text functions need no host.
 */
#include "daemon/edit/rules.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "daemon/edit/edit.h"
#include "policy/packs.h"
#include "toml_edit/document.h"
#include "toml_edit/value.h"

namespace zarv_daemon::rules {

using toml_edit::ItemKind;
using toml_edit::Path;
using toml_edit::Value;
using zarv_policy::Action;
using zarv_proto::Reply;
using zarv_proto::control::Context;
using zarv_proto::setup::PolicyFields;
using zarv_proto::setup::RuleFields;

// ---- showing -----------------------------------------------------------------------------

zarv_proto::setup::RuleFields rule_fields(const zarv_policy::Rule& rule) { return zarv_policy::packs::rule_fields(rule); }

// Optional settings that are absent stay absent here instead of being filled with defaults.
// set_policy_text compares rule lists with this same form, so a change in how rules are shown also
// changes which lists it regards as edited.
PolicyFields fields(const zarv_policy::PolicyConfig& p) {
  PolicyFields f;
  if (p.default_) f.default_action = std::string(zarv_policy::name(*p.default_));
  f.packs = p.packs;
  for (const auto& r : p.allow) f.allow.push_back(rule_fields(r));
  for (const auto& r : p.ask) f.ask.push_back(rule_fields(r));
  for (const auto& r : p.deny) f.deny.push_back(rule_fields(r));
  if (p.lines) f.lines = std::string(zarv_policy::name(*p.lines));
  if (p.unattended) f.unattended = std::string(zarv_policy::name(*p.unattended));
  f.mode = p.mode;
  if (p.rate) f.rate = zarv_proto::setup::RateFields{p.rate->txn_per_min, p.rate->bytes_per_min};
  return f;
}

zarv_proto::setup::AgentTrust trust_entry(const std::string& name, const zarv_policy::AgentPolicy& agent) {
  return zarv_proto::setup::AgentTrust{name, std::string(zarv_policy::name(agent.trust)), agent.ports};
}

Reply::Policy policy_reply(const config::Config& config, std::string path) {
  Reply::Policy r;
  r.path = std::move(path);
  r.global = fields(config.policy);
  for (const auto& [name, port] : config.ports) {
    if (port.policy) r.ports.emplace(name, fields(*port.policy));
  }
  for (const auto& [name, agent] : config.agents) r.agents.push_back(trust_entry(name, agent));
  // A built-in name for which pack_info gives nothing is left out of the reply without an error.
  for (auto name : zarv_policy::packs::BUILTIN) {
    if (auto info = zarv_policy::packs::pack_info(name)) r.packs.push_back(std::move(*info));
  }
  return r;
}

Reply get_policy(const setup::Host& host) { return policy_reply(host.config(), host.paths().config.string()); }

// ---- testing -----------------------------------------------------------------------------

namespace {

// Keeps the rules' own verdict visible when the daemon's state has overruled it. An Allow gives
// "By the rules alone it would run at once", followed by the rule's reason in brackets.
std::string rules_note(const zarv_policy::Verdict& v) {
  std::string_view would = v.action == Action::Allow ? "run at once" : v.action == Action::Ask ? "ask you" : "be refused";
  return fmt::format("By the rules alone it would {} ({}).", would, v.reason);
}

}  // namespace

// The state can only turn the verdict into a refusal, never loosen it. The first matching branch
// supplies the reason, so frozen comes before read-only mode, and both come before the settings
// for an unattended console. The notes added afterwards leave the action as it is.
Reply::PolicyTest decide(const TestState& s, zarv_policy::Kind kind, std::string_view agent, Context context,
                         const zarv_policy::Verdict& rules) {
  Reply::PolicyTest out;
  out.context = context;
  Action action = rules.action;
  std::string why = rules.reason;
  bool with_note = true;
  const bool observe = std::holds_alternative<zarv_proto::control::Mode::Observe>(s.mode.value);
  if (s.frozen) {
    action = Action::Deny;
    why = "Agents are frozen right now; it runs nothing until you unfreeze them.";
  } else if (observe) {
    action = Action::Deny;
    why = fmt::format("Agents may only read {} right now (Agents Read-Only is on).", s.port);
  } else if (rules.action != Action::Deny && !s.attached && s.unattended == zarv_policy::Unattended::Observe) {
    action = Action::Deny;
    why = "Nobody is at the console, and then agents may only read this port.";
  } else if (rules.action == Action::Ask && !s.attached && s.unattended == zarv_policy::Unattended::Allowlist) {
    action = Action::Deny;
    why = "Nobody is at the console, and then only allow-listed commands run here.";
  } else {
    // No state overruled the rules, so their reason is already the answer and a note would repeat
    // it.
    with_note = false;
  }
  if (with_note) out.notes.push_back(rules_note(rules));

  if (const auto* d = std::get_if<zarv_proto::control::Mode::Delegated>(&s.mode.value)) {
    auto holder = zarv_policy::agent_name(d->agent);
    // Another holder adds a note but doesn't change the action. The comparison needs `agent` to be
    // the bare name, without the suffix that test_policy adds to the principal.
    if (holder != agent) {
      out.notes.push_back(fmt::format("{} has the console right now: it would be told to wait its turn.", holder));
    }
  }
  // The login note is for whole lines only; raw bytes, control keys and resets don't get it.
  const bool line = kind == zarv_policy::Kind::Exec || kind == zarv_policy::Kind::SendLine;
  if (line && (context == Context::Login || context == Context::Password)) {
    out.notes.emplace_back("The console is at a login prompt: the agent would be told to ask you to log in.");
  } else if (context == Context::Unknown && rules.action == Action::Ask) {
    out.notes.push_back(fmt::format(
        "Zarv hasn't recognised what {} shows since it started, so commands allowed only in a Linux shell or U-Boot "
        "ask instead. Press Enter in its console, or judge it as a context here.",
        s.port));
  }
  // Looks at the final action, unlike the note above: once an unattended setting has turned Ask
  // into Deny, nothing would wait for an answer.
  if (!s.attached && action == Action::Ask) {
    // The answer is given in an attached console, with `zarv approvals` or on the web page.
    out.notes.emplace_back(
        "Nobody is at the console: it would wait for your answer in an attached console, `zarv approvals` or the "
        "web console.");
  }
  out.action = std::string(zarv_policy::name(action));
  out.why = std::move(why);
  return out;
}

// Gathers what decide needs: the port as it stands, its settings, the agent's trust and the
// verdict on a made-up attempt. From the lookup on it uses look->name, the port's own name, and
// not the text that was passed in.
Reply test_policy(const setup::Host& host, std::string_view port, std::string_view agent_text,
                  const std::optional<std::string>& kind_text, std::string_view command,
                  std::optional<Context> context) {
  auto look = host.existing(port);
  if (!look) return Reply::Error{look.error()};
  auto settings = host.settings(look->name);
  if (!settings) return Reply::Error{fmt::format("`{}` has no settings", look->name)};

  zarv_policy::Kind kind = zarv_policy::Kind::Exec;
  // A missing kind, "exec" and "send_line" all keep the default and are judged as Exec. An
  // unlisted word is an error, so a typing mistake isn't judged as a command.
  if (kind_text && *kind_text != "exec" && *kind_text != "send_line") {
    if (*kind_text == "send_raw") {
      kind = zarv_policy::Kind::SendRaw;
    } else if (*kind_text == "ctrl") {
      kind = zarv_policy::Kind::Ctrl;
    } else if (*kind_text == "reset") {
      kind = zarv_policy::Kind::Reset;
    } else {
      return Reply::Error{fmt::format("kind `{}`: use exec, send_raw, ctrl or reset", *kind_text)};
    }
  }
  std::string agent(zarv_base::trim(agent_text));
  if (agent.empty()) return Reply::Error{"which agent?"};

  // A context given by the caller replaces the port's current one, both for the verdict and for
  // the notes in decide.
  Context ctx = context.value_or(look->context);
  zarv_policy::Attempt attempt;
  // Trust and rules are looked up by principal, so "bot" is tried as "bot#0", while decide
  // receives plain "bot" to compare with the console's holder.
  attempt.principal = agent + "#0";
  attempt.text = std::string(command);
  attempt.context = ctx;
  attempt.kind = kind;
  auto trust = host.config().trust(attempt.principal, look->name);
  auto verdict = settings->policy.judge(attempt, trust);

  TestState state;
  state.port = look->name;
  state.frozen = host.frozen();
  state.mode = look->mode;
  state.attached = look->attached != 0;
  state.unattended = settings->policy.unattended;
  return decide(state, kind, agent, ctx, verdict);
}

// ---- editing agents ----------------------------------------------------------------------

namespace {

// The names an [agents.NAME] table may take here (stricter than the names agents say hello with).
bool valid_agent_table_name(std::string_view name) {
  if (name.empty()) return false;
  // Checks bytes against ASCII ranges, so the result doesn't depend on the locale and any
  // non-ASCII letter is refused. A dot is fine because the name is passed as one path element:
  // "a.b" is a single key, not two nested tables.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> fail_text(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<std::string, std::string> set_agent_text(std::string_view text, std::string_view name_text,
                                                       std::string_view trust, const std::vector<std::string>& ports) {
  std::string name(zarv_base::trim(name_text));
  if (!valid_agent_table_name(name)) {
    return fail_text(fmt::format("`{}`: an agent name is letters, digits, `-`, `_`, `.` and `@`", name));
  }
  auto level = zarv_policy::parse_trust(trust);
  if (!level) return fail_text(fmt::format("trust `{}`: use read-only, ask or trusted", trust));
  std::vector<std::string> listed;
  // Ports are collected only for a trusted agent. For read-only the list stays empty, so whatever
  // ports the caller sent are ignored and `ports` is set to no value below.
  if (*level == zarv_policy::Trust::Trusted) {
    for (const auto& p : ports) {
      auto t = zarv_base::trim(p);
      if (!t.empty()) listed.emplace_back(t);
    }
  }
  auto doc = setup::open(text);
  if (!doc) return std::unexpected(std::move(doc.error()));

  if (*level == zarv_policy::Trust::Ask) {
    // Ask is the default: it is written by leaving the agent out.
    if (doc->is_table_like({"agents"}) && doc->remove({"agents", name})) {
      if (doc->keys({"agents"}).empty()) doc->remove({"agents"});
    }
    return setup::finish(*doc);
  }

  auto agents = doc->kind({"agents"});
  // A missing `agents` is fine, since ensure_table below creates the path; only an existing value
  // of another type is refused, so it isn't overwritten.
  if (agents != ItemKind::None && !doc->is_table_like({"agents"})) {
    return fail_text("`agents` in the config isn't a table");
  }
  const Path entry{"agents", name};
  auto k = doc->kind(entry);
  // An existing entry is edited in place, so keys other than `trust` and `ports` are left alone.
  if (k == ItemKind::None) {
    if (auto s = doc->ensure_table(entry); !s) return fail_text(s.error().display());
  } else if (!doc->is_table_like(entry)) {
    return fail_text(fmt::format("`agents.{}` in the config isn't a table", name));
  }
  if (auto s = setup::set(*doc, entry, "trust", Value::string(zarv_policy::name(*level))); !s) {
    return fail_text(s.error());
  }
  std::optional<Value> list;
  if (!listed.empty()) list = Value::string_array(listed);
  if (auto s = setup::set(*doc, entry, "ports", std::move(list)); !s) return fail_text(s.error());
  return setup::finish(*doc);
}

// ---- editing the policy ------------------------------------------------------------------

std::string rule_value_text(std::string_view text) {
  // A literal string keeps backslashes as typed: ^ls\b is written as '^ls\b', where a basic string
  // would need the backslash doubled. Text such as it's\b can't be literal because of the quote,
  // so it falls back to the escaped form.
  bool backslash = false;
  bool literal_ok = true;
  for (unsigned char c : text) {
    if (c == '\\') backslash = true;
    // A literal string holds no single quote, no line break and no control character but tab.
    if (c == '\'' || (c < 0x20 && c != '\t') || c == 0x7f) literal_ok = false;
  }
  if (backslash && literal_ok) return fmt::format("'{}'", text);
  return toml_edit::basic_string(text);
}

// Puts one inline table on each line, with absent fields left out and the keys in a fixed order,
// for example { kind = "exec", payload = '^ls\b' }. The comma after the last rule is valid in a
// TOML array. An empty list gives an empty array, but set_policy_text never asks for that.
std::string rule_array_text(const std::vector<RuleFields>& rules) {
  std::string out = "[\n";
  for (const auto& r : rules) {
    std::vector<std::string> pairs;
    std::pair<std::string_view, const std::optional<std::string>*> items[] = {
        {"principal", &r.principal}, {"kind", &r.kind}, {"context", &r.context},
        {"payload", &r.payload},     {"unless", &r.unless},
    };
    for (const auto& [key, value] : items) {
      if (*value) pairs.push_back(fmt::format("{} = {}", key, rule_value_text(**value)));
    }
    out += fmt::format("    {{ {} }},\n", fmt::join(pairs, ", "));
  }
  out += "]";
  return out;
}

namespace {

std::optional<std::string> clean_word(const std::optional<std::string>& text) { return setup::trimmed(text); }

std::vector<RuleFields> clean_rules(const std::vector<RuleFields>& rules) {
  std::vector<RuleFields> out;
  for (const auto& r : rules) {
    RuleFields c{setup::trimmed(r.principal), setup::trimmed(r.kind), setup::trimmed(r.context),
                 setup::trimmed(r.payload), setup::trimmed(r.unless)};
    // A rule with no field left is dropped, so a blank row doesn't end up in the file as an empty
    // inline table.
    if (c.principal || c.kind || c.context || c.payload || c.unless) out.push_back(std::move(c));
  }
  return out;
}

std::optional<Value> string_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Value::string(*text);
}

}  // namespace

// Works on a document opened from the text, so an error halfway returns only the message and none
// of the edits made before it. Settings absent from `policy` are passed on as no value rather than
// skipped: the caller must send the full policy, not just the changed parts.
std::expected<std::string, std::string> set_policy_text(std::string_view text, const std::optional<std::string>& port,
                                                        const std::optional<PolicyFields>& policy) {
  auto doc = setup::open(text);
  if (!doc) return std::unexpected(std::move(doc.error()));

  // The settings as they stand, to leave rule lists that come back unchanged as they are.
  PolicyFields current;
  // If the text isn't a valid configuration, or the port has no policy of its own, `current` stays
  // empty and any non-empty list counts as changed.
  if (auto parsed = config::Config::parse(text)) {
    if (!port) {
      current = fields(parsed->policy);
    } else if (auto it = parsed->ports.find(*port); it != parsed->ports.end() && it->second.policy) {
      current = fields(*it->second.policy);
    }
  }

  Path target;
  if (port) {
    target = {"ports", *port};
    // The port must already be there, so that editing a policy can't create a port as a side
    // effect.
    if (doc->kind({"ports"}) != ItemKind::Table || !doc->is_table_like(target)) {
      return fail_text(fmt::format("no port named `{}`", *port));
    }
  }
  // With no port the target is empty and the path is just `policy`; for a port named usb0 it is
  // ports, usb0, policy.
  Path table = target;
  table.emplace_back("policy");

  // Runs before the type check below, so a `policy` that isn't a table can still be removed.
  if (!policy) {
    doc->remove(table);
    return setup::finish(*doc);
  }

  auto k = doc->kind(table);
  if (k != ItemKind::None && !doc->is_table_like(table)) return fail_text("`policy` in the config isn't a table");

  auto put = [&](std::string_view key, std::optional<Value> value) { return setup::set(*doc, table, key, std::move(value)); };

  if (auto s = put("default", string_value(clean_word(policy->default_action))); !s) return fail_text(s.error());
  std::optional<Value> packs;
  // An empty pack list is written as an empty array and stays distinct from an absent one. Rule
  // lists differ: for them, empty means the key goes away.
  if (policy->packs) packs = Value::string_array(*policy->packs);
  if (auto s = put("packs", std::move(packs)); !s) return fail_text(s.error());

  std::tuple<std::string_view, const std::vector<RuleFields>*, const std::vector<RuleFields>*> lists[] = {
      {"allow", &policy->allow, &current.allow},
      {"ask", &policy->ask, &current.ask},
      {"deny", &policy->deny, &current.deny},
  };
  for (const auto& [key, wanted, now] : lists) {
    auto rules = clean_rules(*wanted);
    Path at = table;
    at.emplace_back(key);
    bool present = doc->kind(at) != ItemKind::None;
    // Skipping an unchanged list keeps its layout and comments in the file. The presence test
    // covers an empty `allow = []`: the rules are equal, but the key is present while no rules are
    // wanted, so it is cleared. With no key and no rules, nothing happens.
    if (rules == *now && present == !rules.empty()) continue;
    if (rules.empty()) {
      if (auto s = put(key, std::nullopt); !s) return fail_text(s.error());
      continue;
    }
    auto value = Value::parse(rule_array_text(rules));
    if (!value) return fail_text(fmt::format("rules: {}", value.error().display()));
    if (auto s = put(key, std::move(*value)); !s) return fail_text(s.error());
  }

  if (auto s = put("lines", string_value(clean_word(policy->lines))); !s) return fail_text(s.error());
  if (auto s = put("unattended", string_value(clean_word(policy->unattended))); !s) return fail_text(s.error());
  if (auto s = put("mode", string_value(clean_word(policy->mode))); !s) return fail_text(s.error());
  std::optional<Value> rate;
  if (policy->rate) {
    // Both limits are written together as one inline table, such as { txn_per_min = 30,
    // bytes_per_min = 4096 }, replacing the earlier `rate` as a whole.
    auto v = Value::parse(fmt::format("{{ txn_per_min = {}, bytes_per_min = {} }}", policy->rate->txn_per_min,
                                      policy->rate->bytes_per_min));
    if (!v) return fail_text(fmt::format("rate: {}", v.error().display()));
    rate = std::move(*v);
  }
  if (auto s = put("rate", std::move(rate)); !s) return fail_text(s.error());

  // Runs after all keys are set, so clearing the last one leaves no empty policy table behind.
  if (doc->kind(table) != ItemKind::None && doc->keys(table).empty()) doc->remove(table);
  return setup::finish(*doc);
}

// ---- requests ----------------------------------------------------------------------------

boost::asio::awaitable<Reply> set_agent(setup::Host& host, std::string name, std::string trust,
                                        std::vector<std::string> ports) {
  // The closure owns copies of its arguments, so it doesn't depend on the caller's strings when
  // setup::edit runs it. It computes from the text it is handed and keeps no configuration text of
  // its own.
  setup::Change change = [name, trust, ports](std::string_view text) {
    return set_agent_text(text, name, trust, ports);
  };
  co_return co_await setup::edit(host, std::move(change));
}

boost::asio::awaitable<Reply> set_policy(setup::Host& host, std::optional<std::string> port,
                                         std::optional<PolicyFields> policy) {
  // `port` and `policy` keep their empty states in the capture: no port means the global policy,
  // and no policy means removal.
  setup::Change change = [port, policy](std::string_view text) { return set_policy_text(text, port, policy); };
  co_return co_await setup::edit(host, std::move(change));
}

}  // namespace zarv_daemon::rules
