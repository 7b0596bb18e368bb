// One search over a recording, for profiling: `text_search_once DIR PATTERN [RUNS]` writes the
// bench corpus (256 MiB) into DIR first when DIR holds no recording yet.
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/regex.h"
#include "corpus.h"
#include "store/port_log.h"
#include "text/search.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: text_search_once DIR PATTERN [RUNS]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  if (!std::filesystem::exists(dir)) {
    auto log = zarv_store::PortLog::open(dir);
    if (!log) return 1;
    const std::string corpus = zarv_bench::console_corpus(32 << 20);
    int64_t t = 0;
    for (int round = 0; round < 8; ++round)
      for (size_t i = 0; i < corpus.size(); i += 4096) (void)log->append(std::string_view(corpus).substr(i, 4096), t++);
  }
  auto re = zarv_base::compile_regex(argv[2]);
  if (!re) return 1;
  zarv_store::LogReader reader(dir);
  int runs = argc > 3 ? std::atoi(argv[3]) : 1;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto m = zarv_text::search_log(reader, 0, **re, 100, 2);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!m) return 1;
    std::printf("%zu hits in %.3f s\n", m->hits.size(), took);
  }
}
