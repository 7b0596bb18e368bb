// Writer throughput: 4 KiB chunks of console text (goal: at least 300 MB/s, far above any
// serial line).
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
