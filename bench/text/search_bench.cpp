// newest_matches over a 256 MiB recording, timed next to `grep -c` over the same segment
// files in the same run (goal: within 2x of grep), for a literal, a case-insensitive word and
// a pattern with a digit class. Rounds alternate the two, since the machine is shared; each
// grep round reports the search's time over grep's as `search_vs_grep`, and the last row,
// BM_SearchVsGrep, puts the three ratios side by side (median search over median grep).
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/regex.h"
#include "corpus.h"
#include "store/port_log.h"
#include "text/search.h"

namespace {

struct Recording {
  std::filesystem::path dir;
  uint64_t head = 0;
  Recording() {
    char tmpl[] = "/tmp/zarv-bench-XXXXXX";
    dir = std::filesystem::path(::mkdtemp(tmpl)) / "port";
    auto log = zarv_store::PortLog::open(dir);
    if (!log) return;
    const std::string corpus = zarv_bench::console_corpus(32 << 20);
    int64_t t = 0;
    for (int round = 0; round < 8; ++round)
      for (size_t i = 0; i < corpus.size(); i += 4096) (void)log->append(std::string_view(corpus).substr(i, 4096), t++);
    head = log->cursor();
  }
  ~Recording() { std::filesystem::remove_all(dir.parent_path()); }
};

const Recording& recording() {
  static Recording r;
  return r;
}

struct Case {
  const char* name;
  const char* pattern;  // ours
  const char* grep;     // grep's options and the same pattern in its syntax
};
constexpr Case CASES[] = {
    {"Literal", "link up, 1000Mbps", "-F 'link up, 1000Mbps'"},
    {"CaseInsensitiveWord", "(?i)\\bmodel\\b", "-i -w 'model'"},
    {"DigitClass", "number \\d+ using", "-E 'number [0-9]+ using'"},
};
constexpr int ROUNDS = 3;
double search_seconds[std::size(CASES)][ROUNDS];
double grep_seconds[std::size(CASES)][ROUNDS];

void search_round(benchmark::State& state, size_t c, int round) {
  const Recording& r = recording();
  auto re = zarv_base::compile_regex(CASES[c].pattern);
  zarv_store::LogReader reader(r.dir);
  size_t hits = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto m = zarv_text::search_log(reader, 0, **re, 100, 2);
    search_seconds[c][round] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!m) {
      state.SkipWithError(m.error().display().c_str());
      break;
    }
    hits = m->hits.size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.head));
}

void grep_round(benchmark::State& state, size_t c, int round) {
  const Recording& r = recording();
  // Output to a file: with /dev/null GNU grep stops at the first match.
  const std::string out = (r.dir.parent_path() / "grep.out").string();
  std::string cmd = "grep -c " + std::string(CASES[c].grep) + " " + (r.dir / "seg-*.raw").string() + " > " + out;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError("grep failed");
      break;
    }
    grep_seconds[c][round] = took;
    if (search_seconds[c][round] > 0) state.counters["search_vs_grep"] = search_seconds[c][round] / took;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.head));
}

// The median of the rounds that ran; 0 when none did.
double median(const double (&rounds)[ROUNDS]) {
  std::vector<double> ran;
  for (double s : rounds)
    if (s > 0) ran.push_back(s);
  if (ran.empty()) return 0;
  std::sort(ran.begin(), ran.end());
  return ran[ran.size() / 2];
}

void summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (size_t c = 0; c < std::size(CASES); ++c) {
    double s = median(search_seconds[c]), g = median(grep_seconds[c]);
    if (s > 0 && g > 0) state.counters[CASES[c].name] = s / g;
  }
}

const bool registered = [] {
  for (size_t c = 0; c < std::size(CASES); ++c) {
    for (int r = 0; r < ROUNDS; ++r) {
      std::string suffix = std::string(CASES[c].name) + "/round:" + std::to_string(r);
      benchmark::RegisterBenchmark(("BM_Search256MiB/" + suffix).c_str(), search_round, c, r)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      // Wall-clock time: grep runs in a child process.
      benchmark::RegisterBenchmark(("BM_GrepCount256MiB/" + suffix).c_str(), grep_round, c, r)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("BM_SearchVsGrep", summary)->Iterations(1)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
