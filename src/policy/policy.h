#pragma once
// The compiled policy of one port (or of the global scope) and the judging of agent writes.
// Compilation builds every expression once; judging is a pure function of the compiled policy,
// the attempted write and the agent's trust level, safe to run from any number of threads.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/regex.h"
#include "proto/control.h"
#include "policy/settings.h"

namespace zarv_policy {

// The kind of a write. Rules may name the first five.
enum class Kind : uint8_t { Exec, SendLine, SendRaw, Ctrl, Reset, Floor, Secret };

inline constexpr std::array<std::string_view, 7> KIND_NAMES = {"exec", "send_line", "send_raw", "ctrl",
                                                               "reset", "floor",    "secret"};
std::string_view name(Kind k);
std::optional<Kind> parse_kind(std::string_view word);

// One write to be judged.
struct Attempt {
  std::string principal;  // the connection's principal; the agent's name is the part before '#'
  // What is written: the command line (exec, send_line); the escaped input as the agent wrote
  // it (send_raw); the control key's letter (ctrl); the caller's text (reset); unused otherwise.
  std::string text;
  // What the console shows at the time of the write; rules name it by its wire name.
  zarv_proto::control::Context context = zarv_proto::control::Context::Unknown;
  Kind kind = Kind::Exec;
};

struct Verdict {
  Action action = Action::Ask;
  std::string reason;  // one line

  bool operator==(const Verdict&) const = default;
};

// An agent's name: the principal up to, not including, its first '#'.
std::string_view agent_name(std::string_view principal);

// The memory budget of every compiled rule expression (built-in and the person's alike).
inline constexpr int64_t RULE_PATTERN_MAX_MEM = 8 << 20;

// A rule expression. A person's is compiled when its rule is made, so that a bad one is
// refused then; a built-in pack's, a constant, is compiled the first time a write is judged
// against it, once per process: most processes that read a configuration judge no write.
// Copies share the expression. Safe from any thread.
class RulePattern {
 public:
  RulePattern() = default;  // unset
  explicit RulePattern(zarv_base::Regex compiled);
  // A constant pattern that is known to compile (the built-in packs, which tests compile).
  static RulePattern deferred(std::string pattern);

  explicit operator bool() const { return cell_ != nullptr; }
  // The compiled expression (compiling it now if it was deferred); null when unset.
  const re2::RE2* get() const;
  const re2::RE2& operator*() const { return *get(); }
  const re2::RE2* operator->() const { return get(); }

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

// One compiled rule. Unset fields place no condition.
struct Compiled {
  std::string origin;                  // "pack NAME rule N" or "allow|ask|deny rule N"
  std::optional<std::string> kind;     // one of the five rule kinds
  std::optional<std::string> context;  // copied as written; an unknown name never matches
  RulePattern principal;               // anchored glob; unset when the rule has none
  RulePattern payload;
  RulePattern unless;

  // Compiles one rule; errors are one line, prefixed with the origin where the text says so.
  static zarv_base::Result<Compiled> make(const Rule& rule, std::string origin);
  // A rule of a built-in pack: the same, with its expressions compiled on first use.
  static Compiled builtin(const Rule& rule, std::string origin);

  // Whether the rule is about this attempt at all (principal, kind, context).
  bool applies(const Attempt& attempt) const;
  // The same test with the attempt's kind replaced.
  bool applies_as(const Attempt& attempt, Kind kind) const;
  // Whether the rule hits one candidate text (payload found, unless not found).
  bool hits(std::string_view text) const;

 private:
  std::optional<Kind> kind_;  // parsed form of `kind`, for cheap matching
};

// The glob of a principal as an anchored expression ("^...$"; '*' is ".*", '?' is ".").
std::string glob_to_pattern(std::string_view glob);

// A port's starting write mode.
enum class Mode : uint8_t { Shared, Observe };

struct Policy {
  std::vector<Compiled> allow;  // packs first (in `packs` order), then the person's rules
  std::vector<Compiled> ask;
  std::vector<Compiled> deny;
  uint32_t txn_per_min = 30;
  uint32_t bytes_per_min = 8192;
  Mode mode = Mode::Shared;
  Action default_ = Action::Ask;
  Action lines = Action::Ask;
  Unattended unattended = Unattended::Policy;

  // Compiles one scope's settings. The error is one line; the caller adds where it came from.
  static zarv_base::Result<Policy> compile(const PolicyConfig& settings);

  // The rule evaluation alone.
  Verdict decide(const Attempt& attempt) const;
  // The verdict with the agent's trust level applied.
  Verdict judge(const Attempt& attempt, Trust trust) const;
};

}  // namespace zarv_policy
