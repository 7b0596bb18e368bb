#pragma once
// Regular expressions: RE2 (linear time) with Unicode meanings for the Perl classes.
// \d is any decimal digit (Nd), \s Unicode white space, \w letters, marks, decimal digits and
// connector punctuation. Every pattern, fixed or user-given, goes through translate_pattern.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace zarv_base {

// Rewrites \d \D \s \S \w \W (inside and outside brackets) into RE2 Unicode classes.
std::string translate_pattern(std::string_view pattern);

struct RegexOptions {
  bool case_insensitive = false;
  // Memory budget of the compiled program (RE2's max_mem).
  int64_t max_mem = 8 << 20;
};

// A compiled, shareable expression. The error text is RE2's own description.
using Regex = std::shared_ptr<const re2::RE2>;
Result<Regex> compile_regex(std::string_view pattern, RegexOptions options = {});

// A convenience wrapper.
bool regex_search(const re2::RE2& re, std::string_view text);

}  // namespace zarv_base
