/*
 * Builds a `Policy` from its settings: the rules of the chosen built-in packs first, then the
 * settings' own rules, each put in the list of its verdict. The two kinds of rule are compiled at
 * different times. Rules from the settings are compiled at once, so that a bad expression is
 * reported as an error; built-in ones keep their source and are compiled on first use through
 * `RulePattern::get`. Copies of a pattern share one cell, so policies made from the same pack also
 * share its compiled expressions.
 */
#include "policy/policy.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/fmt.h"
#include "policy/packs.h"
#include "policy/pattern_cache.h"

namespace zarv_policy {
namespace {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;

// Characters with a meaning in the expression syntax.
bool is_meta(char c) {
  // Other punctuation, such as `-` or `/`, is literal outside brackets and needs no escape.
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
    case '[': case ']': case '{': case '}': case '^': case '$':
      return true;
    default:
      return false;
  }
}

Result<zarv_base::Regex> compile_pattern(std::string_view pattern) { return shared_rule_pattern(pattern); }

std::string builtin_names() {
  std::string out;
  for (auto n : packs::BUILTIN) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The built-in packs' rules, made once per process and shared by every policy, so that each
// of their expressions is compiled at most once.
struct BuiltinPack {
  std::vector<Compiled> rules;
  Action verdict;
};

// The result points into a table that lives as long as the process, so it may be kept. An unknown
// name gives null, which `Policy::compile` reports.
const BuiltinPack* builtin_pack(std::string_view name) {
  // A static local is initialized once even when several threads come here first; the others wait
  // for it.
  static const std::vector<std::pair<std::string_view, BuiltinPack>>* table = [] {
    auto* t = new std::vector<std::pair<std::string_view, BuiltinPack>>;  // never destroyed
    for (auto n : packs::BUILTIN) {
      // Used without a check, so each name in `BUILTIN` must have a pack behind it.
      auto pack = packs::pack(n);
      BuiltinPack b{{}, pack->verdict};
      for (size_t i = 0; i < pack->rules.size(); ++i)
        b.rules.push_back(Compiled::builtin(pack->rules[i], fmt::format("pack {} rule {}", n, i + 1)));
      t->emplace_back(n, std::move(b));
    }
    return t;
  }();
  for (const auto& [n, pack] : *table)
    if (n == name) return &pack;
  return nullptr;
}

// Stops at the first bad rule and leaves those before it in `to`; the caller then returns the
// error and discards the unfinished policy. Rules are numbered from 1 in messages, so index 0 of
// the ask list is "ask rule 1".
zarv_base::Status append_rules(std::vector<Compiled>& to, const std::vector<Rule>& rules,
                               std::string_view origin_prefix) {
  for (size_t i = 0; i < rules.size(); ++i) {
    auto c = Compiled::make(rules[i], fmt::format("{} rule {}", origin_prefix, i + 1));
    if (!c) return fail(std::move(c.error()));
    to.push_back(std::move(*c));
  }
  return {};
}

}  // namespace

// The enum value is the index, so `KIND_NAMES` must list the names in the order of `Kind`.
// `parse_kind` relies on the same order the other way round.
std::string_view name(Kind k) { return KIND_NAMES[static_cast<size_t>(k)]; }

std::optional<Kind> parse_kind(std::string_view word) {
  for (size_t i = 0; i < KIND_NAMES.size(); ++i)
    if (KIND_NAMES[i] == word) return static_cast<Kind>(i);
  return std::nullopt;
}

// The anchors make the glob cover the whole text and not just a part of it. For example `a.b*?`
// becomes `^a\.b.*.$`: the dot is escaped, the star becomes `.*` and the question mark a single
// dot. A glob has no escape of its own, so a literal star cannot be asked for.
std::string glob_to_pattern(std::string_view glob) {
  std::string out = "^";
  for (char c : glob) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      if (is_meta(c)) out += '\\';
      out += c;  // bytes of multi-byte characters are copied as they are
    }
  }
  out += '$';
  return out;
}

// Held by shared pointer because a `once_flag` can be neither copied nor moved, while rules are
// copied from the packs into each policy.
struct RulePattern::Cell {
  std::string source;  // set while deferred
  std::once_flag once;
  zarv_base::Regex re;
};

RulePattern::RulePattern(zarv_base::Regex compiled) : cell_(std::make_shared<Cell>()) { cell_->re = std::move(compiled); }

// Nothing is checked here: a bad expression shows only at the first `get`, which ends the process.
// Text from the settings must therefore go through `Compiled::make`.
RulePattern RulePattern::deferred(std::string pattern) {
  RulePattern p;
  p.cell_ = std::make_shared<Cell>();
  p.cell_->source = std::move(pattern);
  return p;
}

// Null means that the rule sets no such pattern. Threads that arrive together wait for one
// compilation, after which the expression is only read. The cell owns the result, which is valid
// as long as some copy of the pattern lives.
const re2::RE2* RulePattern::get() const {
  if (!cell_) return nullptr;
  Cell& c = *cell_;
  std::call_once(c.once, [&c] {
    // Set already when the pattern was made from a compiled expression; such a cell has no source
    // to compile.
    if (c.re) return;
    auto re = compile_pattern(c.source);
    if (!re) {
      // Only constants are deferred, and the tests compile every one of them.
      std::fprintf(stderr, "zarv: a built-in rule does not compile: %s: %s\n", c.source.c_str(),
                   re.error().display().c_str());
      // Returning null instead would read as a rule without this pattern, and so change what the
      // rule matches.
      std::abort();
    }
    c.re = std::move(*re);
  });
  return c.re.get();
}

Result<Compiled> Compiled::make(const Rule& rule, std::string origin) {
  Compiled c;
  if (rule.kind) {
    auto k = parse_kind(*rule.kind);
    // `Floor` and `Secret` are names `parse_kind` knows, but a rule in the settings may not use
    // them; they get the same error as an unknown word.
    if (!k || *k == Kind::Floor || *k == Kind::Secret)
      return fail(ErrorKind::InvalidInput, fmt::format("{}: unknown kind `{}`", origin, *rule.kind));
    c.kind_ = k;
  }
  if (rule.principal) {
    // The principal is a glob and is translated first, while `payload` and `unless` are compiled
    // as the expressions they are.
    auto re = compile_pattern(glob_to_pattern(*rule.principal));
    if (!re) return fail(ErrorKind::InvalidInput, re.error().root());
    c.principal = RulePattern(std::move(*re));
  }
  c.kind = rule.kind;
  c.context = rule.context;
  if (rule.payload) {
    auto re = compile_pattern(*rule.payload);
    if (!re) return fail(ErrorKind::InvalidInput, fmt::format("{}: bad payload regex: {}", origin, re.error().root()));
    c.payload = RulePattern(std::move(*re));
  }
  if (rule.unless) {
    auto re = compile_pattern(*rule.unless);
    if (!re) return fail(ErrorKind::InvalidInput, fmt::format("{}: bad unless regex: {}", origin, re.error().root()));
    c.unless = RulePattern(std::move(*re));
  }
  // Moved last, since the error messages above still need it.
  c.origin = std::move(origin);
  return c;
}

Compiled Compiled::builtin(const Rule& rule, std::string origin) {
  Compiled c;
  // Taken without the checks of `make`: a misspelt kind in a pack would leave `kind_` empty, just
  // as in a rule that names no kind.
  if (rule.kind) c.kind_ = parse_kind(*rule.kind);
  if (rule.principal) c.principal = RulePattern::deferred(glob_to_pattern(*rule.principal));
  c.kind = rule.kind;
  c.context = rule.context;
  if (rule.payload) c.payload = RulePattern::deferred(*rule.payload);
  if (rule.unless) c.unless = RulePattern::deferred(*rule.unless);
  c.origin = std::move(origin);
  return c;
}

Result<Policy> Policy::compile(const PolicyConfig& settings) {
  Policy p;
  std::vector<std::string> names;
  // Absent means every built-in pack; a list that is present but empty means none.
  if (settings.packs) names = *settings.packs;
  else names.assign(packs::BUILTIN.begin(), packs::BUILTIN.end());

  for (const auto& n : names) {
    const BuiltinPack* pack = builtin_pack(n);
    if (!pack)
      return fail(ErrorKind::InvalidInput, fmt::format("unknown rule pack `{}` (known: {})", n, builtin_names()));
    // The verdict belongs to the pack, so all its rules go to one list; anything but Allow or Ask
    // goes to `deny`.
    auto& to = pack->verdict == Action::Allow ? p.allow : pack->verdict == Action::Ask ? p.ask : p.deny;
    // Copies the rules but not their expressions, which stay shared with the table.
    to.insert(to.end(), pack->rules.begin(), pack->rules.end());
  }
  if (auto st = append_rules(p.allow, settings.allow, "allow"); !st) return fail(std::move(st.error()));
  if (auto st = append_rules(p.ask, settings.ask, "ask"); !st) return fail(std::move(st.error()));
  if (auto st = append_rules(p.deny, settings.deny, "deny"); !st) return fail(std::move(st.error()));

  // Without a mode the policy keeps the default it was constructed with; an unknown word is an
  // error and not a fallback. The rate limits below keep their defaults in the same way.
  if (settings.mode) {
    if (*settings.mode == "shared") p.mode = Mode::Shared;
    else if (*settings.mode == "observe") p.mode = Mode::Observe;
    else return fail(ErrorKind::InvalidInput, fmt::format("policy mode `{}`: use shared or observe", *settings.mode));
  }
  if (settings.rate) {
    p.txn_per_min = settings.rate->txn_per_min;
    p.bytes_per_min = settings.rate->bytes_per_min;
  }
  // Where the settings are silent, both of these actions are Ask, so leaving them out never
  // amounts to Allow.
  p.default_ = settings.default_.value_or(Action::Ask);
  p.lines = settings.lines.value_or(Action::Ask);
  p.unattended = settings.unattended.value_or(Unattended::Policy);
  return p;
}

}  // namespace zarv_policy
