// newest_matches over a 256 MiB recording. Anchor: `grep -c` over the same segment files in
// the same run, with LC_ALL pinned to C.UTF-8 (the recordings are UTF-8 text, and grep's speed
// and its idea of a word depend on the locale). Goal: within 2x of grep, for a literal, a
// case-insensitive word and a pattern with a digit class. Rounds alternate the two, the order
// rotating, since the machine is shared; after the runs a table sets grep and the search side
// by side: the median of the rounds, their range, and the ratio of the medians.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr int ROUNDS = 5;
constexpr const char* GREP_LOCALE = "C.UTF-8";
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
  std::string cmd = "LC_ALL=" + std::string(GREP_LOCALE) + " grep -c " + std::string(CASES[c].grep) + " " + (r.dir / "seg-*.raw").string() + " > " + out;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError("grep failed");
      break;
    }
    grep_seconds[c][round] = took;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.head));
}

// The rounds that ran, sorted; empty when none did.
std::vector<double> ran(const double (&rounds)[ROUNDS]) {
  std::vector<double> out;
  for (double s : rounds)
    if (s > 0) out.push_back(s);
  std::sort(out.begin(), out.end());
  return out;
}

double median(const std::vector<double>& sorted) {
  size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

void print_side_by_side() {
  bool header = false;
  for (size_t c = 0; c < std::size(CASES); ++c) {
    auto g = ran(grep_seconds[c]), s = ran(search_seconds[c]);
    if (g.empty() || s.empty()) continue;
    if (!header) {
      std::printf("\nms, median (min-max) of the rounds; grep with LC_ALL=%s\n", GREP_LOCALE);
      std::printf("%-20s %-26s %-26s %s\n", "case", "grep -c", "search", "search/grep");
      header = true;
    }
    auto cell = [](const std::vector<double>& v) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.0f (%.0f-%.0f)", 1000 * median(v), 1000 * v.front(), 1000 * v.back());
      return std::string(buf);
    };
    double ratio = median(s) / median(g);
    std::printf("%-20s %-26s %-26s %.2f (goal <= 2: %s), %zu rounds\n", CASES[c].name, cell(g).c_str(),
                cell(s).c_str(), ratio, ratio <= 2 ? "met" : "MISSED", std::min(g.size(), s.size()));
  }
}

const bool registered = [] {
  for (size_t c = 0; c < std::size(CASES); ++c) {
    for (int r = 0; r < ROUNDS; ++r) {
      std::string suffix = std::string(CASES[c].name) + "/round:" + std::to_string(r);
      auto search = [&] {
        benchmark::RegisterBenchmark(("BM_Search256MiB/" + suffix).c_str(), search_round, c, r)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      };
      // Wall-clock time: grep runs in a child process.
      auto grep = [&] {
        benchmark::RegisterBenchmark(("BM_GrepCount256MiB/" + suffix).c_str(), grep_round, c, r)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      };
      // Benchmarks run in the order they were registered: rotate who goes first.
      if (r % 2 == 0) {
        grep();
        search();
      } else {
        search();
        grep();
      }
    }
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("grep_locale", GREP_LOCALE);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_side_by_side();
  return 0;
}
