/*
 * Translates setting words to enum values and back, lays a port's settings over the global ones,
 * and finds an agent's trust on a port. The enumerators serve as indexes into the word lists, so
 * the two must keep the same order. merged returns a new value and leaves both inputs as they
 * were.
 */
#include "policy/settings.h"

#include <algorithm>

namespace zarv_policy {
namespace {

template <class E, size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view word) {
  // `deny` is found at index 2 of ACTION_WORDS and so becomes Action::Deny.
  for (size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<E>(i);
  return std::nullopt;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string_view name(Trust t) { return TRUST_WORDS[static_cast<size_t>(t)]; }
std::string_view name(Action a) { return ACTION_WORDS[static_cast<size_t>(a)]; }
std::string_view name(Unattended u) { return UNATTENDED_WORDS[static_cast<size_t>(u)]; }

std::optional<Trust> parse_trust(std::string_view word) { return parse_word<Trust>(TRUST_WORDS, word); }
std::optional<Action> parse_action(std::string_view word) { return parse_word<Action>(ACTION_WORDS, word); }
std::optional<Unattended> parse_unattended(std::string_view word) {
  return parse_word<Unattended>(UNATTENDED_WORDS, word);
}

PolicyConfig PolicyConfig::merged(const std::optional<PolicyConfig>& port) const {
  if (!port) return *this;
  return merged(*port);
}

PolicyConfig PolicyConfig::merged(const PolicyConfig& port) const {
  PolicyConfig out = *this;
  if (port.default_) out.default_ = port.default_;
  if (port.packs) out.packs = port.packs;
  // Rule lists add up where the other settings replace, so a port can add rules but cannot remove
  // a global one.
  append(out.allow, port.allow);
  append(out.ask, port.ask);
  append(out.deny, port.deny);
  if (port.lines) out.lines = port.lines;
  if (port.unattended) out.unattended = port.unattended;
  if (port.mode) out.mode = port.mode;
  if (port.rate) out.rate = port.rate;
  return out;
}

bool PolicyConfig::eq(const PolicyConfig& a, const PolicyConfig& b) {
  // Fields are listed by hand here, unlike in the defaulted operator==, so a new field must be
  // added to this list too.
  return a.default_ == b.default_ && a.packs == b.packs && a.allow == b.allow && a.ask == b.ask &&
         a.deny == b.deny && a.lines == b.lines && a.unattended == b.unattended && a.mode == b.mode &&
         a.rate == b.rate;
}

Trust AgentPolicy::on_port(std::string_view port) const {
  // The port list only narrows `trusted`: with ports holding just `a`, a trusted agent gets Ask on
  // `b`, while a read-only agent stays read-only on both.
  if (trust != Trust::Trusted || ports.empty()) return trust;
  return std::ranges::find(ports, port) != ports.end() ? Trust::Trusted : Trust::Ask;
}

Trust trust_of(const Agents& agents, std::string_view agent, std::string_view port) {
  auto it = agents.find(agent);
  return it == agents.end() ? Trust::Ask : it->second.on_port(port);
}

}  // namespace zarv_policy
