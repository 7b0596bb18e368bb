/*
 * Turns a reset or bootloader setting into a list of line, baud and wait steps. resolve replaces a
 * preset name by its steps and passes any other text on unchanged, so presets go through the same
 * parser and limits as steps written by hand. parse splits the text at bars, reads each step by
 * its first letter, and returns an error at the first bad step. Waits become whole nanoseconds
 * before they are summed, so the limit on the total is compared exactly.
 */
#include "config/sequence.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/digits.h"
#include "base/fmt.h"
#include "base/utf8.h"

namespace zarv_daemon::sequence {
namespace {

using Fail = std::unexpected<std::string>;

struct Preset {
  std::string_view name;
  std::string_view steps;
};

// In `U0,1|W0.1|U1,1` the first step turns DTR off and RTS on, and 0.1 s later both are on. Names
// may also occur in the other table with different steps.
constexpr std::array<Preset, 5> RESET_PRESETS = {{
    {"esp32", "U0,1|W0.1|U1,1"},
    {"rts-pulse", "U0,1|W0.1|U1,1"},
    {"arduino", "D0|W0.1|D1"},
    {"dtr-pulse", "D0|W0.1|D1"},
    {"esp32-usbjtag", "U0,0|U0,1|W0.1|U0,0|U1,1"},
}};

// The rates 1200 and 0, which a port's own baud setting may not use, are allowed as steps: here
// they make up the 1200 baud touch.
constexpr std::array<Preset, 4> BOOTLOADER_PRESETS = {{
    {"esp32", "U0,1|W0.1|U1,0|W0.05|U1,1"},
    {"esp32-usbjtag", "U0,0|W0.1|U1,0|W0.1|U0,1|W0.1|U0,0|U1,1"},
    {"rp2040", "B1200|W0.5|B0"},
    {"1200-baud", "B1200|W0.5|B0"},
}};

// Accepts exactly one character. Only whole steps are trimmed, so `U0, 1` fails on the space
// before the 1.
std::expected<bool, std::string> bit(std::string_view arg) {
  if (arg == "0") return false;
  if (arg == "1") return true;
  return Fail(fmt::format("`{}`: use 0 or 1", arg));
}

// An unsigned 32-bit decimal: optional "+", one or more digits, leading zeros allowed.
std::optional<uint32_t> baud_number(std::string_view arg) {
  if (!arg.empty() && arg.front() == '+') arg.remove_prefix(1);
  return zarv_base::digits_value<uint32_t>(arg);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number: optional sign; digits, a point, or both with at least one
// digit; an optional exponent (e or E, optional sign, digits); or the words inf, infinity and
// nan in any letter case after the optional sign.
std::optional<double> seconds_number(std::string_view arg) {
  bool negative = false;
  std::string_view body = arg;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // These words are read as numbers so that `Winf` gets the message about the allowed range, not
  // the one about missing seconds.
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (equals_ignoring_ascii_case(body, "nan")) return std::nan("");

  size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while a lone "." is refused.
  size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  // from_chars takes no leading "+" and reads this grammar's forms ("5.", ".5") as strtod does.
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large is beyond 10 s anyway; too small rounds to a zero wait.
    value = 0;
    // The error code does not tell too large from too small, so the text decides: 1e999 becomes
    // infinity, while 1e-999 and 0e999 stay zero.
    bool nonzero_digit = false;
    size_t mantissa_end = body.find_first_of("eE");
    for (char c : body.substr(0, mantissa_end)) nonzero_digit |= (c >= '1' && c <= '9');
    bool negative_exponent = mantissa_end != std::string_view::npos &&
                             body.substr(mantissa_end + 1).starts_with('-');
    if (nonzero_digit && !negative_exponent) value = INFINITY;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // "-0" gives negative zero, which is not less than 0 and so passes the range test in parse as a
  // zero wait.
  return negative ? -value : value;
}

// Seconds in 0..=10 as nanoseconds, rounded to the nearest (ties to even), computed exactly
// from the binary value so that 0.1 s is 100,000,000 ns.
std::chrono::nanoseconds to_nanoseconds(double seconds) {
  if (seconds == 0) return std::chrono::nanoseconds(0);
  int exponent = 0;
  double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent, fraction in [0.5, 1)
  // For 0.1 the fraction is 0.8 and the exponent -3, so the shift is -56 and the result rounds to
  // 100,000,000.
  auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));  // exact: 53 significant bits
  int shift = exponent - 53;                                          // seconds = mantissa * 2^shift
  // A 53-bit mantissa times a 30-bit factor needs at most 83 bits, so the product is exact in 128.
  unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
  // Not taken for waits up to 10 s, whose exponent is at most 4.
  if (shift >= 0) return std::chrono::nanoseconds(static_cast<int64_t>(scaled << shift));
  int right = -shift;
  // With at most 83 bits in the product, such a shift leaves far less than half a nanosecond.
  // Returning here also avoids shifting by 128 or more, which is undefined.
  if (right >= 127) return std::chrono::nanoseconds(0);
  unsigned __int128 whole = scaled >> right;
  unsigned __int128 rest = scaled - (whole << right);
  unsigned __int128 half = static_cast<unsigned __int128>(1) << (right - 1);
  // Rounds up above one half, and at exactly one half only when the result would otherwise be odd.
  if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
  return std::chrono::nanoseconds(static_cast<int64_t>(whole));
}

}  // namespace

std::optional<std::string_view> preset(std::string_view name, bool bootloader) {
  if (bootloader) {
    for (const auto& p : BOOTLOADER_PRESETS)
      if (p.name == name) return p.steps;
  } else {
    for (const auto& p : RESET_PRESETS)
      if (p.name == name) return p.steps;
  }
  return std::nullopt;
}

std::expected<Sequence, std::string> resolve(std::string_view text, bool bootloader) {
  // Only the table for this use is searched: `arduino` as a bootloader setting is parsed as steps
  // and fails as an unknown one.
  if (auto expansion = preset(text, bootloader)) return parse(*expansion);
  return parse(text);
}

std::expected<Sequence, std::string> parse(std::string_view text) {
  if (text.size() > MAX_TEXT_BYTES) return Fail("reset sequence exceeds 4096 bytes");

  Sequence steps;
  std::chrono::nanoseconds total_wait{0};
  size_t start = 0;
  // After the last piece, start is one past the size, which ends the loop. An empty text still
  // makes one pass and ends in the "empty sequence" error.
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    std::string_view step = zarv_base::trim(text.substr(start, bar - start));
    start = bar + 1;
    // Empty pieces do not count as steps, so `D0||D1|` has two.
    if (step.empty()) continue;

    // Tested before a step is added, so a sequence of exactly MAX_STEPS steps is accepted.
    if (steps.size() >= MAX_STEPS) return Fail("reset sequence exceeds 64 steps");
    auto lead = static_cast<unsigned char>(step.front());
    // Cutting one byte off the front would otherwise split a multi-byte character.
    if (lead >= 0x80) return Fail(fmt::format("`{}`: step must start with an ASCII operation", step));
    std::string_view arg = step.substr(1);
    switch (step.front()) {
      case 'D': {
        auto on = bit(arg);
        if (!on) return Fail(std::move(on.error()));
        // The empty second value means that this step does not name RTS, which differs from
        // turning it off.
        steps.emplace_back(Lines{*on, std::nullopt});
        break;
      }
      case 'R': {
        auto on = bit(arg);
        if (!on) return Fail(std::move(on.error()));
        steps.emplace_back(Lines{std::nullopt, *on});
        break;
      }
      case 'U': {
        size_t comma = arg.find(',');
        if (comma == std::string_view::npos) return Fail(fmt::format("`{}`: use U<dtr>,<rts>", step));
        auto dtr = bit(arg.substr(0, comma));
        if (!dtr) return Fail(std::move(dtr.error()));
        auto rts = bit(arg.substr(comma + 1));
        if (!rts) return Fail(std::move(rts.error()));
        steps.emplace_back(Lines{*dtr, *rts});
        break;
      }
      case 'B': {
        auto baud = baud_number(arg);
        if (!baud) return Fail(fmt::format("`{}`: baud needs a number", step));
        steps.emplace_back(Baud{*baud});
        break;
      }
      case 'W': {
        auto seconds = seconds_number(arg);
        if (!seconds) return Fail(fmt::format("`{}`: wait needs seconds", step));
        // NaN needs its own test because it compares false with both bounds.
        if (std::isnan(*seconds) || *seconds < 0 || *seconds > 10) {
          return Fail(fmt::format("`{}`: waits are 0\u201310 s", step));
        }
        auto duration = to_nanoseconds(*seconds);
        // Each wait may be in range while the sum is not: `W6|W6` is refused at the second step.
        if (total_wait + duration > MAX_TOTAL_WAIT) return Fail("reset sequence total wait exceeds 10 s");
        total_wait += duration;
        steps.emplace_back(Wait{duration});
        break;
      }
      default:
        return Fail(fmt::format("`{}`: unknown step (D, R, U, W, B)", step));
    }
  }
  if (steps.empty()) return Fail("empty sequence");
  return steps;
}

}  // namespace zarv_daemon::sequence
