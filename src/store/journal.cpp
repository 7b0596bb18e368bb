// The event journal of a port: one compact JSON object per line in "events.jsonl" (and the
// journal files that continue it).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/utf8.h"
#include "proto/json.h"
#include "store/file_context.h"
#include "store/log_reader.h"
#include "store/files.h"
#include "store/port_log.h"

namespace zarv_store {

namespace json = zarv_proto::json;
using zarv_base::ErrorKind;
using zarv_base::fail;

// Kind and detail pass through lossy_utf8 because JSON text has to be UTF-8, so invalid bytes do
// not read back unchanged. An event without detail gets no such member, which parse_event_line
// reads as none.
std::string encode_event_line(const Event& e) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("t", e.t);
  w.member("cursor", e.cursor);
  w.member("kind", zarv_base::lossy_utf8(e.kind));
  if (e.detail) w.member("detail", zarv_base::lossy_utf8(*e.detail));
  w.end_object();
  out.push_back('\n');
  return out;
}

namespace {

// Tries the signed reading first, then takes an unsigned one only up to INT64_MAX, so the cast
// cannot turn a large number into a negative time: 9223372036854775808 gives nothing.
std::optional<int64_t> as_time(const json::Value& v) {
  if (auto i = v.as_i64()) return *i;
  if (auto u = v.as_u64(); u && *u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

// "detail": a string, or null for none; anything else makes the line unreadable.
bool read_detail(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (auto s = v.as_string()) {
    out = *s;
    return true;
  }
  return false;
}

}  // namespace

// Accepts an object, or an array in the order t, cursor, kind and optional detail, such as
// [5,120,"open"]. A wrong type, a repeated known key or a missing required one rejects the whole
// line, so no half-filled event comes back. Unknown keys are ignored.
std::optional<Event> parse_event_line(std::string_view line) {
  auto v = json::parse_value(line);
  if (!v) return std::nullopt;
  Event e;
  if (auto obj = v->as_object()) {
    bool seen_t = false, seen_cursor = false, seen_kind = false, seen_detail = false;
    for (const auto& [key, val] : *obj) {
      if (key == "t") {
        auto t = as_time(val);
        if (seen_t || !t) return std::nullopt;
        e.t = *t;
        seen_t = true;
      } else if (key == "cursor") {
        auto c = val.as_u64();
        if (seen_cursor || !c) return std::nullopt;
        e.cursor = *c;
        seen_cursor = true;
      } else if (key == "kind") {
        auto k = val.as_string();
        if (seen_kind || !k) return std::nullopt;
        e.kind = *k;
        seen_kind = true;
      } else if (key == "detail") {
        if (seen_detail || !read_detail(val, e.detail)) return std::nullopt;
        seen_detail = true;
      }
    }
    if (!seen_t || !seen_cursor || !seen_kind) return std::nullopt;
    return e;
  }
  if (auto arr = v->as_array()) {
    if (arr->size() != 3 && arr->size() != 4) return std::nullopt;
    auto t = as_time((*arr)[0]);
    auto c = (*arr)[1].as_u64();
    auto k = (*arr)[2].as_string();
    if (!t || !c || !k) return std::nullopt;
    e.t = *t;
    e.cursor = *c;
    e.kind = *k;
    if (arr->size() == 4 && !read_detail((*arr)[3], e.detail)) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

// Fails without writing when events_ is empty or check_journal refuses. The event returned carries
// kind and detail as given, not the UTF-8 text that encode_event_line puts in the file.
Result<Event> PortLog::event(std::string_view kind, std::optional<std::string_view> detail) {
  Event e;
  e.t = now_ns();
  e.cursor = cursor_;
  e.kind = std::string(kind);
  if (detail) e.detail = std::string(*detail);
  if (!events_) return fail(ErrorKind::Other, why_);
  if (auto j = check_journal(); !j) return fail(j.error());
  // One buffer per record: with O_APPEND a reader never sees two records interleaved.
  dirty_ = true;
  // dirty_ is already set here, so it stays set when write_all fails after writing part of the
  // record.
  if (auto w = write_all(events_.get(), encode_event_line(e)); !w) return fail(w.error());
  return e;
}

// Goes through the journal files in number order and hands their lines to take. Without a limit
// all readable events are returned; with one, only the newest, held in a deque meanwhile. Lines
// that do not parse are skipped, but a failed read discards what was gathered and returns the
// error.
Result<std::vector<Event>> LogReader::read_events(std::optional<size_t> limit) const {
  std::vector<Event> all;
  auto about = [&](zarv_base::Error e, const std::filesystem::path& path) {
    return fail(std::move(e).add_context(port_file_context("reading the journal", dir_, path)));
  };
  if (auto dir = port_dir(dir_, ErrorKind::InvalidData); !dir) {
    if (dir.error().kind() == ErrorKind::NotFound) return all;
    return about(std::move(dir.error()), dir_ / std::string(EVENTS_FILE));
  }
  // Oldest first: each journal file was begun when the one before could not be written.
  std::vector<uint64_t> numbers;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return all;
    return about(zarv_base::Error::from_errno(errno), dir_);
  }
  while (struct dirent* ent = ::readdir(d))
    if (auto n = parse_journal_name(ent->d_name)) numbers.push_back(*n);
  ::closedir(d);
  // readdir promises no order, and both the oldest-first result and dropping from the front of
  // kept depend on it.
  std::sort(numbers.begin(), numbers.end());

  std::deque<std::pair<Event, uint64_t>> kept;
  uint64_t total = 0;
  auto take = [&](std::string_view line) {
    auto e = parse_event_line(line);
    if (!e) return;
    if (!limit) {
      all.push_back(std::move(*e));
      return;
    }
    uint64_t len = line.size();
    kept.emplace_back(std::move(*e), len);
    total = total > UINT64_MAX - len ? UINT64_MAX : total + len;
    // Drops from the oldest end until both bounds hold. With a limit of 2 and lines of 40, 50 and
    // 60 bytes, the third makes total 150; the first is dropped and 110 remain. A limit of 0
    // leaves nothing.
    while (!kept.empty() && (kept.size() > *limit || total > EVENTS_LIMITED_BYTES)) {
      total = total > kept.front().second ? total - kept.front().second : 0;
      kept.pop_front();
    }
  };

  for (uint64_t number : numbers) {
    const auto path = dir_ / journal_name(number);
    // A link or a FIFO in a journal's place holds no journal of ours, and reading it could
    // show another file or never end.
    if (is_unreadable_entry(path)) {
      warn_odd_entry(path);
      continue;
    }
    auto file = open_recording(path);
    if (!file) {
      if (file.error().kind() == ErrorKind::NotFound) continue;
      return about(std::move(file.error()), path);
    }
    // Begun anew for each file, so an unfinished last line is not joined to the first line of the
    // next journal.
    std::string line;
    bool oversized = false;  // dropping the rest of a line longer than 1 MiB
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(file->get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return about(zarv_base::Error::from_errno(errno), path);
      }
      if (n == 0) break;
      std::string_view rest(buf, static_cast<size_t>(n));
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view part = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(part.size());
        bool ends = part.back() == '\n';
        if (!oversized) {
          // Tested before appending, so line stays within EVENT_LINE_MAX, newline included,
          // however long the run without one.
          if (line.size() + part.size() > EVENT_LINE_MAX) {
            line.clear();
            oversized = true;
          } else {
            line.append(part);
          }
        }
        if (ends) {
          if (!oversized) take(line);
          line.clear();
          oversized = false;
        }
      }
    }
    // A last line without its newline still counts if it parses; a record cut short does not parse
    // and is dropped.
    if (!oversized && !line.empty()) take(line);
  }

  if (limit) {
    all.reserve(kept.size());
    for (auto& [e, len] : kept) all.push_back(std::move(e));
  }
  return all;
}

}  // namespace zarv_store
