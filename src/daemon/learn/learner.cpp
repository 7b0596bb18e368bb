/*
 * Learns facts about a device from its console log. A scan resumes at the saved position, shapes
 * the bytes into lines and feeds each to the rules, the prompt detector and a bounded window of
 * recent entries; then it tries the unfinished last line as a prompt and recomputes the chatter
 * from the window. The context carried from line to line steers how prompts are judged, so lines
 * must arrive in log order.
 */
#include "daemon/learn/learner.h"

#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "daemon/learn/patterns.h"
#include "text/context.h"
#include "text/line.h"

namespace zarv_daemon::learn {

namespace {

constexpr int64_t MINUTE = 60'000'000'000;
constexpr size_t SOURCE_MAX = 80;
constexpr size_t RECENT_TEXT_MAX = 60;

bool is_bare(std::string_view p) { return p == "#" || p == "$"; }

// The most frequent keys, most frequent first and equal counts by name; of the first three,
// those that make up at least one entry in `share` of `total`.
std::vector<std::string> top(const std::map<std::string, size_t>& counts, size_t share, size_t total) {
  // The map hands its keys over sorted by name and the sort is stable, which gives equal counts
  // their name order. With share 20 and total 200 a key needs a count of at least 10.
  std::vector<std::pair<std::string, size_t>> order(counts.begin(), counts.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < order.size() && i < 3; ++i)
    if (order[i].second * share >= total) out.push_back(order[i].first);
  return out;
}

}  // namespace

Learner Learner::resume(Facts facts, uint64_t next) {
  Learner l;
  l.facts_ = std::move(facts);
  l.next_ = next;
  return l;
}

zarv_base::Status Learner::scan(const zarv_store::LogReader& reader) {
  auto segments = reader.segments();
  if (!segments) return std::unexpected(std::move(segments.error()));
  uint64_t head = segments->empty() ? 0 : segments->back().end();
  uint64_t oldest = segments->empty() ? 0 : segments->front().start;
  uint64_t pos = std::max(next_, oldest);

  uint64_t floor = head > LEARN_FLOOR ? head - LEARN_FLOOR : 0;
  if (pos < floor) {
    pos = floor;
    facts_.history_limited = true;
    // The lines before and after the skipped stretch are not neighbours, so state built from
    // consecutive lines starts over; facts already learned stay.
    table_.reset();
    proc_rows_.clear();
    last_lines_.clear();
  }
  if (pos >= head) return {};

  zarv_text::LineShaper shaper(pos);
  std::vector<zarv_text::Line> lines;
  // On a failure the lines fed so far stay learned; the next scan starts with the line that
  // was being shaped, so none of them is learned twice.
  auto keep_progress = [&](zarv_base::Error e) -> zarv_base::Status {
    next_ = shaper.start();
    return std::unexpected(std::move(e));
  };
  while (pos < head) {
    auto chunk = reader.read(pos, std::min(LEARN_READ, head - pos));
    if (!chunk) return keep_progress(std::move(chunk.error()));
    if (chunk->bytes.empty()) break;
    // Older bytes were rotated away: the unfinished line lost its beginning.
    if (chunk->start > pos) shaper = zarv_text::LineShaper(chunk->start);
    uint64_t end = chunk->start + chunk->bytes.size();
    auto index = reader.index(chunk->start >= 4096 ? chunk->start - 4096 : 0, end);
    if (!index) return keep_progress(std::move(index.error()));
    lines.clear();
    shaper.push(chunk->bytes, *index, lines);
    for (const zarv_text::Line& l : lines) line(l.text, l.time);
    pos = end;
  }
  // The saved position is the start of the unfinished line, not the head: if the head is 1000 and
  // that line began at 980, the next scan reads from 980 and learns the line whole. Until then it
  // is only tried as a prompt and not counted.
  next_ = shaper.start();
  if (auto partial = shaper.partial_text()) prompt(zarv_base::trim_end(*partial), true);
  refresh_chatter();
  return {};
}

void Learner::line(std::string_view text, std::optional<Time> time) {
  if (time) {
    // Output the device replayed faster than the line could carry it teaches nothing.
    std::string copy(text);
    copy += "\r\n";
    uint64_t phantom = replays_.phantom(copy, *time, rate_);
    (void)replays_.take_report(false);
    // Only a line that is phantom to its last byte, line ending included, is dropped, and this
    // happens before it is counted or can change the context.
    if (phantom == copy.size()) return;
  }
  const P& p = patterns();
  if (facts_.lines < UINT64_MAX) ++facts_.lines;
  if (auto c = zarv_text::context::classify(text, true, context_)) context_ = *c;

  std::string_view whole = zarv_base::trim_end(text);
  std::string_view t = text;
  Groups<1> stamp;
  if (find(p.timestamp, t, stamp)) t.remove_prefix(stamp[0]->size());
  t = zarv_base::trim_end(t);
  // Both views are trimmed at the end, so a shorter one can only mean that a timestamp was cut
  // from the front.
  bool stamped = t.size() < whole.size();

  apply_rules(t, stamped, time);
  prompt(whole, false);

  std::optional<std::string> source;
  Groups<2> sys;
  if (find(p.syslog, text, sys) && sys[1])
    source = clip(*sys[1], SOURCE_MAX);
  else if (stamped)
    source = "kernel";
  recent_.push_back(Recent{time, clip(t, RECENT_TEXT_MAX), std::move(source)});
  if (recent_.size() > WINDOW) recent_.pop_front();
  // Added after prompt() has run, so a login prompt searches the two non-empty lines before it and
  // never itself.
  if (!t.empty()) {
    last_lines_.emplace_back(t);
    if (last_lines_.size() > 2) last_lines_.pop_front();
  }
}

void Learner::prompt(std::string_view text, bool partial) {
  if (text.size() > PROMPT_MAX) return;
  const P& p = patterns();
  text = zarv_base::trim_start(text);
  Groups<1> g;
  if (!find(p.prompt, text, g)) return;
  std::string_view pm = zarv_base::trim_end(*g[0]);
  std::string_view rest = zarv_base::trim(text.substr(g[0]->size()));
  // A bare "#" or "$" is weak evidence: it never replaces a known shell prompt, and a finished
  // line such as "# text" is taken for ordinary output. On an unfinished line, text after it is
  // accepted.
  if (is_bare(pm) && (facts_.shell_prompt || (!partial && !rest.empty()))) return;

  // A boot loader prompt of a name the classifier does not know ("Vendor>").
  bool lookalike = false;
  if (context_ == Context::Uboot && pm.ends_with('>')) {
    std::string_view before = zarv_base::trim_end(pm.substr(0, pm.size() - 1));
    Groups<1> run;
    lookalike = before.empty() || (find(p.name_run, before, run) && run[0]->size() == before.size());
  }
  // The classifier's verdict comes first and the lookalike counts only when it has none. The
  // trimmed prompt gets exactly one space back, however many followed it.
  auto judged = zarv_text::context::classify(std::string(pm) + " ", false, context_);
  Context answer;
  if (judged)
    answer = *judged;
  else if (lookalike)
    answer = Context::Uboot;
  else
    return;

  switch (answer) {
    case Context::Unknown: return;
    case Context::Linux:
      if (size_t at = pm.find('@'); at != std::string_view::npos) {
        Groups<1> run;
        if (find(p.name_run, pm.substr(at + 1), run) && !run[0]->empty()) facts_.hostname = std::string(*run[0]);
      }
      facts_.shell_prompt = std::string(pm);
      break;
    case Context::Login:
      facts_.login_prompt = std::string(pm);
      if (pm.ends_with("login:")) {
        // Six is the length of "login:", so "cam login:" leaves "cam". The newest earlier line
        // naming the same host supplies the issue text; without one the old value stays.
        std::string_view host = zarv_base::trim(pm.substr(0, pm.size() - 6));
        if (!host.empty()) {
          facts_.hostname = std::string(host);
          for (auto it = last_lines_.rbegin(); it != last_lines_.rend(); ++it) {
            Groups<4> issue;
            if (find(p.getty, *it, issue) && issue[2] == host) {
              facts_.os_issue = std::string(*issue[1]);
              break;
            }
          }
        }
      }
      break;
    case Context::Password:
      // A password prompt counts only once a login prompt is known.
      if (facts_.login_prompt) facts_.password_prompt = true;
      break;
    case Context::Uboot: facts_.uboot_prompt = std::string(pm); break;
    case Context::Booting:
    case Context::Zephyr:
    case Context::Nuttx:
    case Context::Micropython: break;
  }
  // Reached by the kinds that record no fact too, so the prompt still sets the context for later
  // lines; an Unknown verdict returns before this.
  context_ = answer;
}

void Learner::refresh_chatter() {
  std::vector<Time> times;
  times.reserve(recent_.size());
  for (const Recent& r : recent_)
    if (r.time) times.push_back(*r.time);
  // Too few entries, or none with a time, leave the earlier chatter as it was instead of clearing
  // it.
  if (times.empty() || recent_.size() < CHATTER_MIN_ENTRIES) return;
  auto [lo, hi] = std::minmax_element(times.begin(), times.end());
  Time min = *lo, max = *hi;
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  // The extra one covers the last, partial minute: a span of 150 seconds gives 3 buckets, and the
  // newest entry falls in index 2, the last.
  uint64_t minutes = span / MINUTE + 1;
  // The window holds at most WINDOW entries, so a longer span means less than one a minute;
  // returning here also bounds the bucket vector below.
  if (minutes > WINDOW) {
    facts_.chatter.reset();
    return;
  }
  uint64_t rate;
  if (span >= 2 * static_cast<uint64_t>(MINUTE)) {
    // The upper median over every minute of the span, silent minutes included.
    std::vector<uint32_t> counts(minutes, 0);
    for (Time t : times) ++counts[(static_cast<uint64_t>(t) - static_cast<uint64_t>(min)) / MINUTE];
    std::sort(counts.begin(), counts.end());
    // Sorted counts of 0, 10, 30 and 40 give index 2, a rate of 30, so one burst among quiet
    // minutes does not count as chatter.
    rate = counts[minutes / 2];
  } else {
    // A short span counts only when the window is full.
    if (recent_.size() != WINDOW || max <= min) return;
    rate = std::min<uint64_t>(times.size() * static_cast<uint64_t>(MINUTE) / span, UINT32_MAX);
  }
  if (rate < 20) {
    facts_.chatter.reset();
    return;
  }
  std::map<std::string, size_t> sources, texts;
  for (const Recent& r : recent_) {
    if (r.source) ++sources[*r.source];
    if (!r.text.empty()) ++texts[r.text];
  }
  // Shares are taken of all entries, those without a source or text included: a source needs a
  // twentieth, a text a fifth.
  facts_.chatter = Chatter{static_cast<uint32_t>(rate), top(sources, 20, recent_.size()),
                           top(texts, 5, recent_.size()), max};
}

}  // namespace zarv_daemon::learn
