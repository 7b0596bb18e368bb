// newest_matches over a 256 MiB recording, timed next to `grep -c` over the same segment
// files in the same run (goal: within 2x of grep).
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/regex.h"
#include "corpus.h"
#include "store/port_log.h"
#include "text/search.h"

namespace {

constexpr const char* PATTERN = "link up, 1000Mbps.*0x00";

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

void BM_NewestMatches256MiB(benchmark::State& state) {
  const Recording& r = recording();
  auto re = zarv_base::compile_regex(PATTERN);
  zarv_store::LogReader reader(r.dir);
  size_t hits = 0;
  for (auto _ : state) {
    auto m = zarv_text::search_log(reader, 0, **re, 100, 2);
    if (!m) {
      state.SkipWithError(m.error().display().c_str());
      break;
    }
    hits = m->hits.size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.head));
}
BENCHMARK(BM_NewestMatches256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_GrepCount256MiB(benchmark::State& state) {
  const Recording& r = recording();
  std::string cmd = "grep -c -E '" + std::string(PATTERN) + "' " + (r.dir / "seg-*.raw").string() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("grep failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.head));
}
// Wall-clock time: grep runs in a child process.
BENCHMARK(BM_GrepCount256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
