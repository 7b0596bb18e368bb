// Learning from recordings: the learner's throughput over a recorded boot log (MiB/s), and the
// person's skills list over 16 ports whose learners are each 2 MiB behind (every port is
// learned before the list answers).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "daemon/learn/learner.h"
#include "daemon/skills/skills.h"
#include "daemon/skills/summary.h"
#include "store/log_reader.h"
#include "store/port_log.h"

namespace {

namespace fs = std::filesystem;

// One boot of a typical board and some shell work, as its console prints it.
const std::string& boot_log() {
  // Built on the first call and shared afterwards, so record() can append it repeatedly without
  // composing it again.
  static const std::string text = [] {
    std::string s =
        "U-Boot SPL 2024.01 (Jan 02 2024 - 00:00:00 +0000)\r\n"
        "U-Boot 2024.01 (Jan 02 2024 - 00:00:00 +0000)\r\n"
        "Model: Zarv Simulated Board\r\nDRAM:  256 MiB\r\n"
        "Hit any key to stop autoboot:  3 \r\n"
        "[    0.000000] Booting Linux on physical CPU 0x0\r\n"
        "[    0.000000] Linux version 6.1.0-zarv (builder@zarv) (gcc 12.2.0) #1 SMP PREEMPT Tue Jan 2 00:00:00 UTC "
        "2024\r\n"
        "[    0.000000] OF: fdt: Machine model: Zarv Simulated Board\r\n"
        "[    0.000000] Kernel command line: console=ttyS0,115200 root=/dev/mtdblock3 rootfstype=squashfs\r\n"
        "[    0.512000] spi-nor spi0.0: w25q128 (16384 Kbytes)\r\n"
        "[    0.513000] 4 fixed-partitions partitions found on MTD device spi0.0\r\n"
        "[    0.514000] Creating 4 MTD partitions on \"spi0.0\":\r\n"
        "[    0.515000] 0x000000000000-0x000000040000 : \"u-boot\"\r\n"
        "[    0.516000] 0x000000040000-0x000000050000 : \"u-boot-env\"\r\n"
        "[    0.517000] 0x000000050000-0x000000350000 : \"kernel\"\r\n"
        "[    0.518000] 0x000000350000-0x000001000000 : \"rootfs\"\r\n"
        "Welcome to \x1b[1mDebian GNU/Linux 12 (bookworm)\x1b[0m!\r\n"
        "Debian GNU/Linux 12 zboard ttyS0\r\n\r\nzboard login: root\r\n"
        "root@zboard:~# cat /proc/mtd\r\ndev:    size   erasesize  name\r\n"
        "mtd0: 00040000 00010000 \"u-boot\"\r\nmtd1: 00010000 00010000 \"u-boot-env\"\r\n"
        "root@zboard:~# ";
    // Forty link messages, stamped 100 to 139 seconds, follow the last prompt, so that part of
    // each log is repetitive kernel output.
    for (int i = 0; i < 40; ++i)
      s += "[  " + std::to_string(100 + i) + ".000000] eth0: link up, 1000Mbps, full-duplex, lpa 0x45E1\r\n";
    return s;
  }();
  return text;
}

// A recording of `bytes` bytes of boot logs, one chunk per line's worth of time.
fs::path record(const fs::path& dir, uint64_t bytes) {
  auto log = zarv_store::PortLog::open(dir);
  int64_t t = 1'700'000'000'000'000'000;
  uint64_t written = 0;
  // Whole boot logs are appended, so the recording ends at or past `bytes` by less than one log,
  // and the last log is never cut short. The writer is a local, so it is gone before a caller
  // opens a reader on the directory.
  while (written < bytes) {
    const std::string& chunk = boot_log();
    (void)log->append(chunk, t);
    // Timestamps are in nanoseconds: each boot log is stamped 2 seconds after the one before.
    t += 2'000'000'000;
    written += chunk.size();
  }
  return dir;
}

void BM_LearnBootLog(benchmark::State& state) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array, not a pointer
  // to a literal.
  char tmpl[] = "/tmp/zarv-bench-XXXXXX";
  fs::path tmp = ::mkdtemp(tmpl);
  fs::path dir = record(tmp / "port", 2ull << 20);
  zarv_store::LogReader reader(dir);
  // The real length of the recording, a little over 2 MiB as whole logs are written; the
  // throughput below is computed from it.
  uint64_t head = *reader.head();
  for (auto _ : state) {
    // A new learner for each iteration, so no pass profits from what an earlier one has learned.
    zarv_daemon::learn::Learner learner;
    auto st = learner.scan(reader);
    if (!st) state.SkipWithError(st.error().display().c_str());
    benchmark::DoNotOptimize(learner.facts().lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head));
  fs::remove_all(tmp);
}
BENCHMARK(BM_LearnBootLog)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkillsList16PortsBehind(benchmark::State& state) {
  char tmpl[] = "/tmp/zarv-bench-XXXXXX";
  fs::path tmp = ::mkdtemp(tmpl);
  auto paths = zarv_proto::Paths::under(tmp);
  zarv_daemon::config::Config config;
  // One name serves as the recording's directory, the key in the config and the serial to match,
  // which ties each recording to its configured port.
  for (int i = 0; i < 16; ++i) {
    std::string name = "port" + std::to_string(i);
    record(paths.ports / name, 2ull << 20);
    config.ports[name].match.serial = name;
  }
  // A lookup that finds nothing, whatever name it is asked for.
  auto none = [](std::string_view) { return std::optional<std::string>(); };
  for (auto _ : state) {
    state.PauseTiming();
    // Clears what an earlier iteration left under skills, with the clock stopped. Without this and
    // the new Skills object, later iterations could find their ports already learned and measure
    // far less work.
    fs::remove_all(tmp / "skills");
    zarv_daemon::skills::Skills skills(paths, none);  // fresh learners, 2 MiB behind each
    state.ResumeTiming();
    auto targets = skills.targets();
    size_t learned = 0;
    // Each port is learned before its summary is taken, since info() gets the facts that learn()
    // returned. The targets are fetched once for all ports, within the measured time.
    for (const std::string& port : zarv_daemon::skills::ports(skills, config)) {
      auto facts = skills.learn(port, zarv_daemon::skills::learn_rate(config, port));
      learned += zarv_daemon::skills::info(skills, config, port, facts, targets).learned;
    }
    // The sum reaches 16 when each port contributes one, so a port that learned nothing fails the
    // run instead of making it look fast.
    if (learned != 16) state.SkipWithError("a port learned nothing");
  }
  fs::remove_all(tmp);
}
// Five iterations are set by hand, so the library does not repeat the costly setup to find a count
// of its own.
BENCHMARK(BM_SkillsList16PortsBehind)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
