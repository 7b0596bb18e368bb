/*
 * Maps what a user types after `zarv log` onto recordings and positions. A port name is stripped
 * of its device prefixes, checked, then compared with the names port_dirs lists, so resolve hands
 * back only paths that came from the listing. The duration and cursor parsers touch no files: they
 * turn text into a time in nanoseconds or a byte position, and report malformed and oversized
 * input as InvalidInput.
 */
#include "zarv/log/names.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/digits.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "store/port_log.h"

namespace zarv::log {

namespace fs = std::filesystem;
using zarv_base::ErrorKind;
using zarv_base::fail;

std::vector<std::pair<std::string, fs::path>> port_dirs(const fs::path& ports_dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(ports_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step ends the listing but keeps the entries gathered before it.
    if (ec) break;
    std::error_code st;
    if (!it->is_directory(st) || st) continue;  // follows symbolic links
    out.emplace_back(zarv_base::lossy_utf8(it->path().filename().native()), it->path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

namespace {

// At most one of "cu." and "tty." goes, after "/dev/": "/dev/cu.board" becomes "board", and
// "cu.tty.x" becomes "tty.x".
std::string_view normalise(std::string_view name) {
  if (name.starts_with("/dev/")) name.remove_prefix(5);
  if (name.starts_with("cu.")) name.remove_prefix(3);
  else if (name.starts_with("tty.")) name.remove_prefix(4);
  return name;
}

bool valid_port_name(std::string_view n) {
  // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
  return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

zarv_base::Result<fs::path> resolve(const fs::path& ports_dir, std::string_view name) {
  std::string_view n = normalise(name);
  if (!valid_port_name(n)) return fail(ErrorKind::InvalidInput, fmt::format("invalid port name `{}`", name));
  auto dirs = port_dirs(ports_dir);
  for (const auto& [port, dir] : dirs)
    if (port == n) return dir;
  if (dirs.empty())
    return fail(ErrorKind::NotFound, "nothing recorded yet — attach to a port first (`zarv attach PORT`)");
  std::string names;
  for (const auto& [port, dir] : dirs) {
    if (!names.empty()) names += ", ";
    names += port;
  }
  return fail(ErrorKind::NotFound, fmt::format("no recording for `{}`; recorded ports: {}", name, names));
}

zarv_base::Result<int64_t> ago_ns(std::string_view text, int64_t now_ns) {
  auto bad = [&] {
    return fail(ErrorKind::InvalidInput, fmt::format("bad --since `{}` (try 30s, 10m, 2h, start, c:1234)", text));
  };
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At least one digit and at most one character after the digits: "10m" passes, "m" and "10ms" do
  // not. Without a unit the number counts seconds.
  if (digits == 0 || text.size() - digits > 1) return bad();
  uint64_t unit = 1;
  if (digits < text.size()) {
    switch (text[digits]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return bad();
    }
  }
  auto n = zarv_base::parse_digits<uint64_t>(text.substr(0, digits));
  if (!n) return bad();
  constexpr uint64_t MAX_SECONDS = 9223372036;
  // Dividing the limit instead of multiplying the input keeps this check itself from overflowing.
  // For days the limit is 9223372036 / 86400 = 106751, so "106751d" passes and "106752d" is
  // refused.
  if (*n > MAX_SECONDS / unit)
    return fail(ErrorKind::InvalidInput, fmt::format("--since duration `{}` is too large", text));
  int64_t span = static_cast<int64_t>(*n * unit) * 1'000'000'000;
  return now_ns - span;  // now_ns >= 0 and span < 2^63: no overflow
}

zarv_base::Result<int64_t> ago_ns(std::string_view text) { return ago_ns(text, zarv_store::now_ns()); }

zarv_base::Result<uint64_t> parse_cursor(std::string_view digits) {
  if (digits.empty()) return fail(ErrorKind::InvalidInput, "cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(ErrorKind::InvalidInput, "invalid digit found in string");
  auto n = zarv_base::parse_digits<uint64_t>(digits);
  // Overflow gets its own message; the other parse failures share the one below.
  if (!n && n.error() == zarv_base::DigitsError::TooLarge)
    return fail(ErrorKind::InvalidInput, "number too large to fit in target type");
  if (!n) return fail(ErrorKind::InvalidInput, "invalid digit found in string");
  return *n;
}

}  // namespace zarv::log
