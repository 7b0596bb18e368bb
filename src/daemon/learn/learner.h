#pragma once
// One port's learning state: reads the port's recording from where it stopped, feeds each
// completed console line through the fact rules and prompt learning, and keeps the console
// chatter statistics. A plain single-threaded value; the skills service holds each one
// behind its own mutex and runs `scan` on the blocking pool.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/actor/replay.h"
#include "proto/control.h"
#include "skills/facts.h"
#include "store/log_reader.h"

namespace zarv_daemon::learn {

using zarv_proto::control::Context;

// Learning never reads more than this much behind a recording's head in one catch-up.
inline constexpr uint64_t LEARN_FLOOR = 2ull << 20;
inline constexpr uint64_t LEARN_READ = 256ull << 10;
inline constexpr size_t WINDOW = 4000;
inline constexpr size_t CHATTER_MIN_ENTRIES = 200;
inline constexpr size_t PROMPT_MAX = 300;
// The line rate a resumed learner assumes until its creator sets the port's (115,200 baud).
inline constexpr uint32_t DEFAULT_RATE = 11520;

// One line of the chatter window.
struct Recent {
  std::optional<Time> time;
  std::string text;  // kernel timestamp and trailing white space removed, clipped to 60
  std::optional<std::string> source;
};

// A boot-time MTD partition table being collected.
struct Table {
  std::string device;
  std::vector<Partition> parts;
  uint32_t expected = 1;  // 1 to 256
  uint8_t misses = 0;
};

class Learner {
 public:
  Learner() = default;
  // A fresh learner carrying stored facts and position; everything else starts afresh.
  static Learner resume(Facts facts, uint64_t next);

  // Learns from the recording's output since `next`. On a reader error what was learned so
  // far stays, and `next` keeps that progress: it moves to the start of the line being
  // shaped when the error came, so no line is learned twice.
  zarv_base::Status scan(const zarv_store::LogReader& reader);
  // One complete console line (shaped: no escapes, no line ending) and its time, if known.
  void line(std::string_view text, std::optional<Time> time);
  // Prompts from one text: the unfinished last line (partial) or a complete line.
  void prompt(std::string_view text, bool partial);

  const Facts& facts() const { return facts_; }
  uint64_t next() const { return next_; }
  uint32_t rate() const { return rate_; }
  void set_rate(uint32_t bytes_per_second) { rate_ = bytes_per_second; }
  Context context() const { return context_; }

 private:
  // The console fact rules for one line (t: timestamp and trailing white space removed).
  void apply_rules(std::string_view t, bool stamped, std::optional<Time> time);
  void collect_table(std::string_view t);
  void collect_proc_mtd(std::string_view t);
  bool device_rules(std::string_view t, bool stamped);
  void count_trouble(std::string_view t, std::optional<Time> time);
  void count_boot(std::optional<Time> time);
  void refresh_chatter();

  Facts facts_;
  uint64_t next_ = 0;
  uint32_t rate_ = DEFAULT_RATE;
  replay::Replays replays_;
  Context context_ = Context::Unknown;
  std::deque<Recent> recent_;
  std::deque<std::string> last_lines_;
  std::optional<uint64_t> boot_line_;
  // Rule state.
  std::optional<Table> table_;
  std::vector<Partition> proc_rows_;
  uint8_t memory_wait_ = 0;
};

}  // namespace zarv_daemon::learn
