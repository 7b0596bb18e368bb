/*
 * Defines how learned facts are stored as JSON and derives short texts from them. Two codecs
 * handle the shapes that need their own rules, times and the autoboot pair, and the record
 * descriptions bind them and the plain members to JSON names. On top of that, digest condenses the
 * identifying members into one comparable string and learned tells whether any identifying member
 * is present. The size and clipping helpers at the end stand apart and use no Facts.
 */
#include "skills/facts.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "proto/fields.h"

namespace zarv_proto::detail {

using namespace zarv_daemon::learn;

// A signed 64-bit time, or null.
struct TimeCodec {
  // Null becomes an empty optional, and any other value must be an integer in the signed 64-bit
  // range, so times before 1970 are accepted as negative numbers.
  static JsonResult<std::optional<int64_t>> read(Value&& v) {
    if (v.is_null()) return std::optional<int64_t>();
    auto r = read_signed(v, INT64_MIN, INT64_MAX, "i64");
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<int64_t>(*r);
  }
  static void write(Writer& w, const std::optional<int64_t>& t) {
    if (t)
      w.i64(*t);
    else
      w.null();
  }
  static void debug(std::string& out, const std::optional<int64_t>& t) {
    out += t ? "Some(" + std::to_string(*t) + ")" : std::string("None");
  }
};

// The autoboot pair: a two-element array of the phrase and the delay (or null), or null.
struct AutobootCodec {
  // ["Hit any key", 3] yields the phrase with delay 3, and ["Hit any key", null] the phrase with
  // no delay. The length is checked before the elements are moved out, so a one-element array is
  // an error and not an out-of-range access.
  static JsonResult<std::optional<Autoboot>> read(Value&& v) {
    if (v.is_null()) return std::optional<Autoboot>();
    auto* arr = v.as_array();
    if (!arr) return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
    if (arr->size() != 2) return std::unexpected(json::invalid_length(arr->size(), "a tuple of size 2"));
    auto phrase = Codec<std::string>::read(std::move((*arr)[0]));
    if (!phrase) return std::unexpected(std::move(phrase.error()));
    auto delay = Codec<std::optional<uint32_t>>::read(std::move((*arr)[1]));
    if (!delay) return std::unexpected(std::move(delay.error()));
    return std::optional<Autoboot>(Autoboot{std::move(*phrase), *delay});
  }
  static void write(Writer& w, const std::optional<Autoboot>& a) {
    if (!a) {
      w.null();
      return;
    }
    w.begin_array();
    w.string(a->first);
    // An unknown delay still takes its place in the array, because read accepts exactly two
    // elements.
    Codec<std::optional<uint32_t>>::write(w, a->second);
    w.end_array();
  }
  static void debug(std::string& out, const std::optional<Autoboot>& a) {
    if (!a) {
      out += "None";
      return;
    }
    out += "Some((";
    debug_string(out, a->first);
    out += ", ";
    Codec<std::optional<uint32_t>>::debug(out, a->second);
    out += "))";
  }
};

// In the descriptions below, entries keep the member order of the structs, which is the stored
// order. Times and the autoboot pair name their codec explicitly.
ZARV_DESC(Partition, "Partition", "struct Partition",  //
          opt("id", &Partition::id), req("name", &Partition::name), opt("start", &Partition::start),
          req("size", &Partition::size))
ZARV_DESC(Trouble, "Trouble", "struct Trouble",  //
          req("count", &Trouble::count), req("example", &Trouble::example), opt<TimeCodec>("last", &Trouble::last))
ZARV_DESC(Chatter, "Chatter", "struct Chatter",  //
          req("per_minute", &Chatter::per_minute), req("sources", &Chatter::sources),
          opt("repeats", &Chatter::repeats), opt<TimeCodec>("as_of", &Chatter::as_of))
ZARV_DESC(Facts, "Facts", "struct Facts",  //
          def("bootloader", &Facts::bootloader), def<AutobootCodec>("autoboot", &Facts::autoboot),
          def("default_env", &Facts::default_env), def("kernel", &Facts::kernel),
          def("kernel_built", &Facts::kernel_built), def("cmdline", &Facts::cmdline), def("model", &Facts::model),
          def("soc", &Facts::soc), def("memory", &Facts::memory), def("storage", &Facts::storage),
          def("os", &Facts::os), def("os_issue", &Facts::os_issue), def("init", &Facts::init),
          def("busybox", &Facts::busybox), def("hostname", &Facts::hostname),
          def("login_prompt", &Facts::login_prompt), def("password_prompt", &Facts::password_prompt),
          def("shell_prompt", &Facts::shell_prompt), def("uboot_prompt", &Facts::uboot_prompt),
          def("mtd", &Facts::mtd), def("proc_mtd", &Facts::proc_mtd), def("boots", &Facts::boots),
          def<TimeCodec>("last_boot", &Facts::last_boot), def("trouble", &Facts::trouble), def("lines", &Facts::lines),
          def("history_limited", &Facts::history_limited), def("chatter", &Facts::chatter))

}  // namespace zarv_proto::detail

namespace zarv_daemon::learn {

ZARV_RECORD_IMPL(Partition)
ZARV_RECORD_IMPL(Trouble)
ZARV_RECORD_IMPL(Chatter)
ZARV_RECORD_IMPL(Facts)

namespace {

// The static string outlives the call, so the returned reference stays valid for an absent value
// too.
const std::string& or_empty(const std::optional<std::string>& s) {
  static const std::string empty;
  return s ? *s : empty;
}

}  // namespace

// Absent members add an empty item instead of being skipped. Otherwise a lone boot loader "x" and
// a lone kernel "x" would give the same digest. Adding, removing or reordering items changes the
// digest of unchanged devices too, which makes their published skills count as outdated.
std::string Facts::digest() const {
  std::vector<std::string> items;
  items.push_back(or_empty(bootloader));
  items.push_back(or_empty(kernel));
  items.push_back(or_empty(cmdline));
  items.push_back(or_empty(model));
  items.push_back(or_empty(soc));
  items.push_back(or_empty(memory));
  // os_issue stands in only while os is absent; once os is known, a different os_issue leaves the
  // digest alone.
  items.push_back(os ? *os : or_empty(os_issue));
  items.push_back(or_empty(login_prompt));
  items.push_back(or_empty(shell_prompt));
  items.push_back(or_empty(uboot_prompt));
  // The phrase and delay are joined directly: "Hit any key" with delay 3 becomes "Hit any
  // keySome(3)", and with no known delay "Hit any keyNone".
  if (autoboot)
    items.push_back(autoboot->first +
                    (autoboot->second ? "Some(" + std::to_string(*autoboot->second) + ")" : std::string("None")));
  else
    items.emplace_back();
  // Maps iterate in key order, so the order in which storage was learned does not affect the
  // digest.
  for (const auto& [kind, value] : storage) items.push_back(kind + "=" + value);
  for (const auto& [device, parts] : mtd) {
    // Only names enter, as in "nand0:boot,rootfs"; a changed size or offset goes unnoticed.
    std::string item = device + ":";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) item += ',';
      item += parts[i].name;
    }
    items.push_back(std::move(item));
  }
  std::string rows;
  for (size_t i = 0; i < proc_mtd.size(); ++i) {
    if (i) rows += ',';
    rows += proc_mtd[i].name;
  }
  items.push_back(std::move(rows));

  // Facts with nothing learned still have twelve empty items, so their digest is eleven separators
  // and not an empty string.
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += DIGEST_SEPARATOR;
    out += items[i];
  }
  return out;
}

// Presence counts, not content. A command line, memory size, hostname or autoboot phrase alone is
// not enough, though the digest includes three of these.
bool Facts::learned() const {
  return bootloader || kernel || model || soc || os || os_issue || login_prompt || shell_prompt || uboot_prompt ||
         !storage.empty() || !mtd.empty() || !proc_mtd.empty();
}

std::string human_size(uint64_t n) {
  constexpr uint64_t KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024;
  // Must come first: zero is a multiple of every unit and would otherwise print as "0 GiB".
  if (n < KIB) return fmt::format("{} B", n);
  // Exact multiples print without a fraction in the largest unit that divides them, so 1572864 is
  // "1536 KiB" and not "1.5 MiB". Other counts are rounded to one decimal: 1000000 / 1024 gives
  // "976.6 KiB".
  if (n % GIB == 0) return fmt::format("{} GiB", n / GIB);
  if (n % MIB == 0) return fmt::format("{} MiB", n / MIB);
  if (n % KIB == 0) return fmt::format("{} KiB", n / KIB);
  uint64_t unit = n >= GIB ? GIB : n >= MIB ? MIB : KIB;
  std::string_view name = n >= GIB ? "GiB" : n >= MIB ? "MiB" : "KiB";
  return fmt::format("{:.1f} {}", static_cast<double>(n) / static_cast<double>(unit), name);
}

std::string clip(std::string_view text, size_t max) {
  std::string_view head = zarv_base::cut_at_chars(text, max);
  // Equal byte sizes mean nothing was cut. Otherwise the ellipsis is added on top of max, so a
  // limit of 160 can return 161 characters.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "…";
  return out;
}

}  // namespace zarv_daemon::learn
