#include "policy/unwrap.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "policy/segment.h"

namespace zarv_policy {
namespace {

using Words = std::vector<std::string>;

// A command that runs the rest of its words as another command: its options, the short
// options among them that take the next word as their value, and what else it takes before
// the command.
struct Wrapper {
  std::string_view name;
  std::string_view options_with_value;
  bool assignments = false;  // env: NAME=VALUE words before the command
  bool duration = false;     // timeout: one word before the command
};

constexpr std::array<Wrapper, 12> WRAPPERS = {{
    {"sudo", "ugCDhprtTU"},
    {"doas", "uC"},
    {"env", "uC", true},
    {"nice", "n"},
    {"ionice", "cnp"},
    {"nohup", ""},
    {"setsid", ""},
    {"timeout", "sk", false, true},
    {"stdbuf", "ioe"},
    {"exec", "a"},
    {"command", ""},
    {"busybox", ""},
}};

constexpr std::array<std::string_view, 8> KEYWORDS = {"if", "then", "else", "elif", "do", "while", "until", "time"};
constexpr std::array<std::string_view, 6> SHELLS = {"sh", "bash", "ash", "dash", "zsh", "ksh"};
constexpr std::array<std::string_view, 3> COPIERS = {"cp", "mv", "install"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

const Wrapper* wrapper(std::string_view word) {
  auto it = std::ranges::find(WRAPPERS, word, &Wrapper::name);
  return it == WRAPPERS.end() ? nullptr : &*it;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0 || !is_name_start(word[0])) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), is_name_char);
}

bool is_option(std::string_view word) { return !word.empty() && word[0] == '-'; }

// The index of the command a wrapper at `at` runs, past the wrapper's options and whatever it
// takes before the command; nothing when the wrapper runs nothing (`command -v` only prints).
std::optional<size_t> past_wrapper(const Wrapper& w, const Words& words, size_t at, size_t end) {
  size_t j = at + 1;
  while (j < end && is_option(words[j])) {
    std::string_view opt = words[j++];
    if (opt == "--") break;
    if (opt.starts_with("--")) continue;
    if (w.name == "command" && opt.find_first_of("vV") != std::string_view::npos) return std::nullopt;
    // A short option that takes a value takes the rest of its word, or the next word.
    for (size_t p = 1; p < opt.size(); ++p) {
      if (w.options_with_value.find(opt[p]) == std::string_view::npos) continue;
      if (p + 1 == opt.size() && j < end) ++j;
      break;
    }
  }
  if (w.assignments)
    while (j < end && is_assignment(words[j])) ++j;
  if (w.duration && j < end) ++j;
  return j;
}

// The script of `sh -c SCRIPT` (any of the usual shells, any option word holding c): the
// first word after the options.
std::optional<std::string_view> shell_script(std::span<const std::string> cmd) {
  if (!one_of(SHELLS, cmd[0])) return std::nullopt;
  bool script = false;
  size_t j = 1;
  while (j < cmd.size() && !cmd[j].empty() && (cmd[j][0] == '-' || cmd[j][0] == '+')) {
    std::string_view opt = cmd[j++];
    if (opt == "--" || opt == "-") break;
    if (opt.starts_with("--")) continue;
    if (opt[0] == '-' && opt.find('c') != std::string_view::npos) script = true;
    if ((opt.back() == 'o' || opt.back() == 'O') && j < cmd.size()) ++j;  // -o NAME, -O NAME
  }
  if (!script || j >= cmd.size()) return std::nullopt;
  return std::string_view(cmd[j]);
}

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

class Unwrapper {
 public:
  explicit Unwrapper(size_t limit) : limit_(limit) {}

  void read(std::string_view segment, int depth) {
    Words words = shell_words(segment);
    size_t begin = 0, end = words.size();
    bool changed = strip_closing(words, begin, end);
    changed |= strip_front(words, begin, end);
    if (begin >= end) return;
    std::span<const std::string> cmd(words.data() + begin, end - begin);
    // A segment that only stands for itself is already a candidate as its unquoted form;
    // a script's segment is not.
    if (changed || depth > 0) emit(joined(cmd));
    file_targets(cmd);
    if (depth < MAX_SHELL_DEPTH)
      if (auto script = shell_script(cmd))
        for (const auto& seg : segments(*script).list) {
          if (full()) return;
          read(seg, depth + 1);
        }
  }

  std::vector<std::string> take() { return std::move(out_); }

 private:
  bool full() const { return out_.size() >= limit_; }
  void emit(std::string text) {
    if (!text.empty() && !full()) out_.push_back(std::move(text));
  }

  // The end of a group or subshell: a `}` word, or `)` on its own or ending the last word.
  static bool strip_closing(Words& words, size_t begin, size_t& end) {
    bool changed = false;
    while (end > begin) {
      std::string& w = words[end - 1];
      if (w == "}") {
        --end;
        changed = true;
        continue;
      }
      size_t n = w.find_last_not_of(')');
      n = n == std::string::npos ? 0 : n + 1;
      if (n == w.size()) break;
      changed = true;
      if (n > 0) {
        w.resize(n);
        break;
      }
      --end;
    }
    return changed;
  }

  // Everything before the command that does not change which command runs.
  static bool strip_front(Words& words, size_t& begin, size_t end) {
    bool changed = false;
    while (begin < end) {
      std::string& w = words[begin];
      size_t marks = w.find_first_not_of("({!");
      if (marks != 0) {
        changed = true;
        if (marks == std::string::npos) {
          ++begin;
          continue;
        }
        w.erase(0, marks);
      }
      if (one_of(KEYWORDS, w) || is_assignment(w)) {
        ++begin;
        changed = true;
        continue;
      }
      if (size_t slash = w.rfind('/'); slash != std::string::npos && slash + 1 < w.size()) {
        w.erase(0, slash + 1);
        changed = true;
      }
      const Wrapper* wr = wrapper(w);
      if (!wr) break;
      auto next = past_wrapper(*wr, words, begin, end);
      if (!next) break;
      begin = *next;
      changed = true;
    }
    return changed;
  }

  // Files written without a redirection, shown as one.
  void file_targets(std::span<const std::string> cmd) {
    auto args = cmd.subspan(1);
    if (cmd[0] == "tee") {
      for (const auto& a : args)
        if (!a.empty() && !is_option(a)) emit("> " + a);
    } else if (one_of(COPIERS, cmd[0])) {
      if (!args.empty() && !args.back().empty() && !is_option(args.back())) emit("> " + args.back());
    } else if (cmd[0] == "dd") {
      for (const auto& a : args)
        if (a.starts_with("of=") && a.size() > 3) emit("> " + a.substr(3));
    }
  }

  size_t limit_;
  std::vector<std::string> out_;
};

// Most segments are a plain command: a first word without quotes, escapes, marks, an
// assignment or a path, naming nothing unwrapped here, and no closing mark at the end. Such a
// segment derives nothing, which this tells without splitting it into words.
bool plainly_itself(std::string_view segment) {
  if (segment.empty() || std::string_view(")}'\"\\").find(segment.back()) != std::string_view::npos) return false;
  std::string_view first = segment.substr(0, segment.find_first_of(" \t"));
  if (first.find_first_of("'\"\\({!=/") != std::string_view::npos) return false;
  return !one_of(KEYWORDS, first) && !wrapper(first) && !one_of(SHELLS, first) && !one_of(COPIERS, first) &&
         first != "tee" && first != "dd";
}

}  // namespace

std::vector<std::string> unwrap(std::string_view segment, size_t limit) {
  if (limit == 0 || plainly_itself(segment)) return {};
  Unwrapper u(limit);
  u.read(segment, 0);
  return u.take();
}

}  // namespace zarv_policy
