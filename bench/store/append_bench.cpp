// Writer throughput: 4 KiB chunks of console text (goal: at least 300 MB/s, far above any
// serial line), and the writer with rotation next to dd writing to the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/port_log.h"

namespace {

std::string console_chunk(size_t n) {
  static const std::string lines =
      "[    1.234567] usb 1-1: new high-speed USB device number 2 using ehci-platform\n"
      "root@board:~# ls -la /sys/class/tty\n"
      "\x1b[1;32mOK\x1b[0m Started Network Manager.\n"
      "eth0: link up, 1000Mbps, full-duplex\n";
  std::string out;
  while (out.size() < n) out += lines;
  out.resize(n);
  return out;
}

void BM_Append4K(benchmark::State& state) {
  char tmpl[] = "/tmp/zarv-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    // Default segment size; 256 MiB kept, so pruning runs as it would on a busy port.
    // state.range(1): the segment limit in MiB (64 as the daemon uses: rotations flush each
    // full segment to disk; 0: no rotation during the run, the plain append path).
    uint64_t seg = state.range(1) ? static_cast<uint64_t>(state.range(1)) << 20 : 1ull << 40;
    auto log = zarv_store::PortLog::open_with(dir / "port", seg, 256ull << 20);
    if (!log) {
      state.SkipWithError(log.error().display().c_str());
      return;
    }
    const std::string chunk = console_chunk(static_cast<size_t>(state.range(0)));
    int64_t t = zarv_store::now_ns();
    for (auto _ : state) {
      auto c = log->append(chunk, t++);
      if (!c) {
        state.SkipWithError(c.error().display().c_str());
        break;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  }
  std::filesystem::remove_all(dir);
}
// Wall-clock time: the flushes at rotation wait for the disk.
BENCHMARK(BM_Append4K)->Args({4096, 64})->Args({4096, 0})->Args({256, 64})->MinTime(2.0)->UseRealTime();

}  // namespace

namespace {

// The writer with rotation against `dd conv=fsync` writing as much in blocks of the same size
// (goal: at least half of dd's rate), in 4 KiB and in 64 KiB blocks (a flooded device's reads
// are that large). Both end with everything on the disk; rounds alternate the two, as the
// disk is shared with whatever else the machine does.
constexpr uint64_t PAIR_BYTES = 256ull << 20;
constexpr size_t PAIR_BLOCKS[] = {4096, 65536};
constexpr int PAIR_ROUNDS = 3;
double writer_rates[2][PAIR_ROUNDS];

std::filesystem::path make_temp_dir() {
  char tmpl[] = "/tmp/zarv-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

void writer_round(benchmark::State& state, int block, int round) {
  const size_t PAIR_BLOCK = PAIR_BLOCKS[block];
  const std::string chunk = console_chunk(PAIR_BLOCK);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::path dir = make_temp_dir();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    {
      auto log = zarv_store::PortLog::open_with(dir / "port", zarv_store::SEGMENT_LIMIT, zarv_store::TOTAL_LIMIT);
      if (!log) {
        state.SkipWithError(log.error().display().c_str());
        return;
      }
      int64_t t = zarv_store::now_ns();
      for (uint64_t done = 0; done < PAIR_BYTES; done += PAIR_BLOCK) {
        if (auto c = log->append(chunk, t++); !c) {
          state.SkipWithError(c.error().display().c_str());
          return;
        }
      }
      if (auto s = log->sync(); !s) {
        state.SkipWithError(s.error().display().c_str());
        return;
      }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    writer_rates[block][round] = static_cast<double>(PAIR_BYTES) / took.count();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAIR_BYTES));
}

void dd_round(benchmark::State& state, int block, int round) {
  const size_t PAIR_BLOCK = PAIR_BLOCKS[block];
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::path dir = make_temp_dir();
    std::string cmd = "dd if=/dev/zero of=" + (dir / "out").string() + " bs=" + std::to_string(PAIR_BLOCK) +
                      " count=" + std::to_string(PAIR_BYTES / PAIR_BLOCK) + " conv=fsync status=none";
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    double rate = static_cast<double>(PAIR_BYTES) / took.count();
    if (writer_rates[block][round] > 0) state.counters["writer_vs_dd"] = writer_rates[block][round] / rate;
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAIR_BYTES));
}

const bool registered = [] {
  for (int b = 0; b < 2; ++b) {
    const std::string bs = "/bs:" + std::to_string(PAIR_BLOCKS[b] >> 10) + "KiB";
    for (int r = 0; r < PAIR_ROUNDS; ++r) {
      benchmark::RegisterBenchmark(("BM_Writer64MiBRotation256MiB" + bs + "/round:" + std::to_string(r)).c_str(),
                                   writer_round, b, r)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_DdFsync256MiB" + bs + "/round:" + std::to_string(r)).c_str(), dd_round, b, r)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
