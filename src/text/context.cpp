#include "text/context.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/regex.h"
#include "base/utf8.h"
#include "text/line.h"

namespace zarv_text::context {

namespace {

enum Pattern {
  PASSWORD,
  LOGIN,
  SHELL,
  UBOOT,
  NAME_HASH,
  NAME_GT,
  ZEPHYR,
  NUTTX,
  MICROPYTHON,
  UBOOT_BANNER,
  KERNEL_BOOT,
  PATTERN_COUNT,
};

constexpr std::array<const char*, PATTERN_COUNT> PATTERNS = {
    R"((?i)(password|passphrase|passcode|pin)( for [^:]*)?:\s*$)",
    R"((?i)(^|\s)(login|username|user name):\s*$)",
    R"(^(\([^)]*\)\s*)?(\S+@\S+?(:\S*)?|[~/]\S*|\[[^\]]*@[^\]]*\])?\s?[#$]\s*$)",
    R"(^(=>|U-Boot>|uboot>|ath>|ar7240>|Marvell>>|ZynqMP>|Zynq>)\s*$)",
    R"(^[A-Za-z][A-Za-z0-9_.-]*\s?#\s*$)",
    R"(^[A-Za-z][A-Za-z0-9_.-]*>\s*$)",
    R"(^uart:~\$\s*$)",
    R"(^nsh>\s*$)",
    R"(^>>>\s*$)",
    R"(^U-Boot( SPL)? \d{4}\.\d{2}|Hit any key to stop autoboot|autoboot in \d+ seconds)",
    R"(Starting kernel|^\[\s*0\.0+\] |Linux version \d|Booting Linux|Uncompressing Linux)",
};

// Compiled once, on first use, and shared read-only by every thread.
const std::array<zarv_base::Regex, PATTERN_COUNT>& table() {
  static const std::array<zarv_base::Regex, PATTERN_COUNT> compiled = [] {
    std::array<zarv_base::Regex, PATTERN_COUNT> out;
    for (size_t i = 0; i < PATTERN_COUNT; ++i) {
      auto r = zarv_base::compile_regex(PATTERNS[i]);
      if (!r) {
        std::fputs("static regex\n", stderr);
        std::abort();
      }
      out[i] = std::move(*r);
    }
    return out;
  }();
  return compiled;
}

bool found(Pattern p, std::string_view text) { return re2::RE2::PartialMatch(text, *table()[p]); }

Context after_name_hash(Context previous) {
  switch (previous) {
    case Context::Linux:
    case Context::Login:
    case Context::Password:
    case Context::Booting: return Context::Linux;
    case Context::Uboot: return Context::Uboot;
    default: return Context::Unknown;
  }
}

// Cheap tests that rule the expressions out for most of a flood's lines; each holds whenever
// its expressions can match, so results are those of the expressions alone.

// Every boot message names one of these or starts with "[".
constexpr std::array<std::string_view, 4> BOOT_WORDS = {"U-Boot", "autoboot", "Linux", "Starting kernel"};

// Whether one of the boot words starts at `i`, or, with `line_starts`, a line starting with
// "[" does (the byte before `i` a newline).
bool hint_at(std::string_view text, size_t i, bool line_starts) {
  if (line_starts && text[i] == '[' && i > 0 && text[i - 1] == '\n') return true;
  std::string_view rest = text.substr(i);
  for (std::string_view word : BOOT_WORDS)
    if (rest.starts_with(word)) return true;
  return false;
}

// Whether `text` holds a boot word, or, with `line_starts`, "\n[". One pass over the text:
// the first two bytes of each word pick out the few places worth a closer look (finding
// each word in turn stops at every byte equal to its first, which in a flood of text is
// every few dozen bytes).
bool holds_boot_hint(std::string_view text, bool line_starts) {
  const size_t n = text.size();
  size_t i = 0;
#ifdef __SSE2__
  const char* p = text.data();
  // Two loads a byte apart: lane k holds the byte at i + k and the one after it.
  for (; i + 17 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    auto pair = [&](char x, char y) {
      return _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(x)), _mm_cmpeq_epi8(b, _mm_set1_epi8(y)));
    };
    __m128i hit = _mm_or_si128(_mm_or_si128(pair('U', '-'), pair('a', 'u')), _mm_or_si128(pair('L', 'i'), pair('S', 't')));
    if (line_starts) hit = _mm_or_si128(hit, pair('\n', '['));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (text[at] == '\n' ? hint_at(text, at + 1, true) : hint_at(text, at, false)) return true;
    }
  }
#endif
  for (; i < n; ++i)
    if (hint_at(text, i, line_starts)) return true;
  return false;
}

bool names_boot_word(std::string_view text) { return holds_boot_hint(text, false); }

bool may_be_boot_message(std::string_view text) { return text.starts_with('[') || names_boot_word(text); }

// Every prompt ends in one of ":#$>" followed only by white space. White space is ASCII
// blanks and controls or non-ASCII characters, so the byte before the last run of those must
// be one of the four.
bool may_be_prompt(std::string_view text) {
  size_t i = text.size();
  while (i > 0) {
    auto b = static_cast<unsigned char>(text[i - 1]);
    if (b > 0x20 && b < 0x7f) break;
    --i;
  }
  if (i == 0) return false;
  char last = text[i - 1];
  return last == ':' || last == '#' || last == '$' || last == '>';
}

}  // namespace

std::optional<Context> classify(std::string_view text, bool complete, Context previous) {
  if (complete) {
    if (!may_be_boot_message(text)) return std::nullopt;
    if (found(UBOOT_BANNER, text)) return Context::Uboot;
    if (found(KERNEL_BOOT, text)) return Context::Booting;
    return std::nullopt;
  }
  if (!may_be_prompt(text)) return std::nullopt;
  std::string_view t = zarv_base::trim_start(text);
  if (found(PASSWORD, t)) return Context::Password;
  if (found(LOGIN, t)) return Context::Login;
  if (found(ZEPHYR, t)) return Context::Zephyr;
  if (found(NUTTX, t)) return Context::Nuttx;
  if (found(MICROPYTHON, t)) return Context::Micropython;
  if (found(UBOOT, t)) return Context::Uboot;
  if (found(NAME_HASH, t)) return after_name_hash(previous);
  if (found(NAME_GT, t)) return previous == Context::Uboot ? Context::Uboot : Context::Unknown;
  if (found(SHELL, t)) return Context::Linux;
  return std::nullopt;
}

bool may_hold_boot_message(std::string_view lines) {
  return lines.starts_with('[') || holds_boot_hint(lines, true);
}

zarv_base::Result<Context> context_of(const zarv_store::LogReader& reader, uint64_t from, uint64_t to) {
  auto ls = lines(reader, from, to);
  if (!ls) return zarv_base::fail(ls.error());
  Context current = Context::Unknown;
  for (const Line& l : *ls) {
    if (auto c = classify(l.text, l.complete, current)) current = *c;
  }
  return current;
}

}  // namespace zarv_text::context
