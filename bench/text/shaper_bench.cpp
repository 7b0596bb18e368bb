// LineShaper throughput over a mixed console corpus (goal: at least 200 MB/s).
#include <benchmark/benchmark.h>

#include "corpus.h"
#include "text/line.h"
#include "text/queries.h"

namespace {

// Built on first use, which both benchmarks do ahead of their timed loops, so generating the text
// is not measured.
const std::string& corpus() {
  static const std::string c = zarv_bench::console_corpus(32 << 20);
  return c;
}

void BM_LineShaper(benchmark::State& state) {
  const std::string& c = corpus();
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<zarv_text::Line> out;
  size_t lines = 0;
  for (auto _ : state) {
    // A new shaper for each pass, so a line left unfinished at the end of the corpus does not run
    // into the next pass.
    zarv_text::LineShaper shaper(0);
    for (size_t i = 0; i < c.size(); i += chunk) {
      // Clearing keeps the vector's capacity, so later chunks mostly reuse its memory. The last
      // substr is clamped to what remains.
      out.clear();
      shaper.push(std::string_view(c).substr(i, chunk), {}, out);
      lines += out.size();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size()));
}
BENCHMARK(BM_LineShaper)->Arg(4096)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

void BM_QueryFilter(benchmark::State& state) {
  const std::string& c = corpus();
  size_t n = 0;
  for (auto _ : state) {
    zarv_text::queries::QueryFilter f;
    // Adding up the output sizes gives the loop a result to hand to DoNotOptimize.
    for (size_t i = 0; i < c.size(); i += 4096) n += f.push(std::string_view(c).substr(i, 4096)).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size()));
}
BENCHMARK(BM_QueryFilter)->Unit(benchmark::kMillisecond);

}  // namespace
