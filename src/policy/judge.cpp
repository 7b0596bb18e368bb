/*
 * Turns one attempted write into an allow, ask or deny verdict with a one-line reason. The text is
 * broken into candidate strings, then the deny, ask and allow rules are tried in that order: one
 * hit settles deny or ask, while allow needs every one of its candidates covered. judge() wraps
 * decide() with the agent's trust level.
 */
#include "policy/policy.h"

#include <algorithm>
#include <re2/re2.h>

#include "base/fmt.h"
#include "policy/candidates.h"
#include "policy/raw.h"
#include "policy/segment.h"

namespace zarv_policy {
namespace {

constexpr std::string_view kFloorReason = "handing over the console is always the human's call";
constexpr std::string_view kSecretReason = "only the human types secrets";
constexpr std::string_view kLinesReason = "control-line operations follow the `lines` setting";
constexpr std::string_view kUnsupportedReason =
    "redirection, expansion or unsupported shell syntax is never auto-allowed";

bool search(const RulePattern& re, std::string_view text) {
  // Finds the expression anywhere in the text, so a payload must carry its own ^ and $ to be
  // anchored; principals use FullMatch instead.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

const std::string* first_hit(const Compiled& rule, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (rule.hits(c)) return &c;
  return nullptr;
}

Verdict not_listed(const Policy& p, const Attempt& a) {
  return {p.default_, fmt::format("not allow-listed in context {}", zarv_proto::control::name(a.context))};
}

}  // namespace

std::string_view agent_name(std::string_view principal) {
  // Without a '#', find() gives npos and the whole principal is the name; "bot#7" gives "bot". The
  // result is a view into the argument.
  return principal.substr(0, principal.find('#'));
}

bool Compiled::applies_as(const Attempt& attempt, Kind kind) const {
  if (kind_) {
    Kind k = *kind_;
    // A rule for exec also covers send_line and the reverse, since both carry a command line.
    bool line_like = (k == Kind::Exec && kind == Kind::SendLine) || (k == Kind::SendLine && kind == Kind::Exec);
    if (k != kind && !line_like) return false;
  }
  if (context && *context != zarv_proto::control::name(attempt.context)) return false;
  if (principal && !RE2::FullMatch(re2::StringPiece(attempt.principal.data(), attempt.principal.size()), *principal))
    return false;
  return true;
}

bool Compiled::applies(const Attempt& attempt) const { return applies_as(attempt, attempt.kind); }

bool Compiled::hits(std::string_view text) const {
  if (payload && !search(payload, text)) return false;
  if (unless && search(unless, text)) return false;
  return true;
}

Verdict Policy::decide(const Attempt& a) const {
  if (a.kind == Kind::Floor) return {Action::Ask, std::string(kFloorReason)};
  if (a.kind == Kind::Secret) return {Action::Ask, std::string(kSecretReason)};

  const bool line = a.kind == Kind::Exec || a.kind == Kind::SendLine;
  Segments segs;
  if (line) segs = segments(a.text);
  else segs.list.push_back(a.text);  // the whole text, untouched

  detail::Candidates allow_list;
  bool every_literal = true;
  for (const auto& s : segs.list) allow_list.add(s);
  for (const auto& s : segs.list) {
    if (auto lit = literal_words(s)) allow_list.add(std::move(*lit));
    else every_literal = false;
  }
  // Copied before the extra readings are added: those can trigger a deny or ask rule, but need no
  // allow rule to cover them.
  detail::Candidates deny_list = allow_list;
  for (const auto& s : segs.list) deny_list.add(unquote_shell(s));
  // Only command lines are shell text; raw input is seen through on its raw reading below.
  if (line) {
    size_t room = MAX_DERIVED;
    for (const auto& s : segs.list) deny_list.add_unwrapped(s, room);
  }
  const auto& allow_c = allow_list.list();
  const auto& deny_c = deny_list.list();

  std::vector<std::string> raw_c;
  if (a.kind == Kind::SendRaw) raw_c = raw_candidates(a.text);

  for (const auto& rule : deny) {
    bool applies_now = rule.applies(a);
    if (applies_now && !deny_c.empty()) {
      if (auto* hit = first_hit(rule, deny_c))
        return {Action::Deny, fmt::format("denied by {} (`{}`)", rule.origin, *hit)};
    }
    // Raw input gets a second chance to be denied: a rule of kind exec, which applies() rejects
    // for send_raw, is still tried on the raw candidates.
    if (a.kind == Kind::SendRaw && !raw_c.empty() && (applies_now || rule.applies_as(a, Kind::Exec))) {
      if (auto* hit = first_hit(rule, raw_c))
        return {Action::Deny, fmt::format("denied by {} (`{}`)", rule.origin, *hit)};
    }
  }

  // Placed after the deny rules, so they can still refuse a reset, and before ask and allow, which
  // have no say in it.
  if (a.kind == Kind::Reset) return {lines, std::string(kLinesReason)};

  for (const auto& rule : ask) {
    if (!rule.applies(a)) continue;
    if (auto* hit = first_hit(rule, deny_c)) return {Action::Ask, fmt::format("{} asks for `{}`", rule.origin, *hit)};
  }

  if (line && (segs.unsupported || !every_literal)) return {default_, std::string(kUnsupportedReason)};
  // Needed before the loop below, which would run zero times for an empty list and fall through to
  // Allow.
  if (segs.list.empty() || allow.empty()) return not_listed(*this, a);

  // Different rules may cover different candidates, but one uncovered candidate is enough to lose
  // the allowance: `ls` beside an unlisted `reboot` yields default_.
  for (const auto& cand : allow_c) {
    bool covered = std::ranges::any_of(allow, [&](const Compiled& r) { return r.applies(a) && r.hits(cand); });
    if (!covered) return not_listed(*this, a);
  }
  return {Action::Allow, "allow-listed"};
}

Verdict Policy::judge(const Attempt& a, Trust trust) const {
  std::string_view agent = agent_name(a.principal);
  if (trust == Trust::ReadOnly) return {Action::Deny, fmt::format("{} may only read (its trust level)", agent)};
  Verdict v = decide(a);
  // Trust lifts an Ask whether it came from an ask rule, `lines` or `default_`. A Deny stays, and
  // so does the Ask of Floor and Secret.
  if (trust == Trust::Trusted && v.action == Action::Ask && a.kind != Kind::Floor && a.kind != Kind::Secret)
    return {Action::Allow, fmt::format("{} is trusted here", agent)};
  return v;
}

}  // namespace zarv_policy
