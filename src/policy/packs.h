#pragma once
// The five built-in rule packs. Their patterns guard devices that may be production routers:
// every character matters, so they are kept exactly as written in packs.cpp.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "policy/settings.h"
#include "proto/setup.h"

namespace zarv_policy::packs {

struct Pack {
  std::vector<Rule> rules;  // in pack order; messages number them from 1
  Action verdict;           // the compiled list the rules go to (allow or deny)
};

// The built-in pack names, in the order they are enabled when `packs` is unset.
inline constexpr std::array<std::string_view, 5> BUILTIN = {
    "linux-readonly", "linux-destructive", "uboot-readonly", "uboot-destructive", "ctrl-c"};

// The pack of that exact name, built afresh, or nothing.
std::optional<Pack> pack(std::string_view name);

// A read-only rule: kind "exec", the given context and payload, nothing else.
Rule r(std::string_view context, std::string_view payload);

// The title and one-line summary shown to a person, or nothing for a name that is not built in.
struct Description {
  std::string_view name;
  Action verdict;
  std::string_view title;
  std::string_view summary;
};
std::optional<Description> describe(std::string_view name);

// The pack as the policy request shows it (every built-in pack is on by default), or nothing.
std::optional<zarv_proto::setup::PackInfo> pack_info(std::string_view name);

// A rule as the protocol carries it; unset fields stay unset.
zarv_proto::setup::RuleFields rule_fields(const Rule& rule);

}  // namespace zarv_policy::packs
