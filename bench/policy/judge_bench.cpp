// Judging speed against the default policy (all five built-in packs). Goal: at least 200,000
// typical attempts per second on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "policy/policy.h"
#include "policy/rate.h"

namespace {

using namespace zarv_policy;

// A mix of what agents typically send: read-only commands, pipelines, lines that go to the
// person, destructive lines, raw input and control keys.
std::vector<Attempt> typical_attempts() {
  const std::vector<std::pair<Kind, const char*>> lines = {
      {Kind::Exec, "ls -la /tmp"},
      {Kind::Exec, "cat /etc/os-release"},
      {Kind::Exec, "dmesg | tail -n 50"},
      {Kind::Exec, "ip -4 addr show"},
      {Kind::Exec, "uci show network"},
      {Kind::Exec, "ps w | grep dropbear"},
      {Kind::Exec, "logread -e kernel"},
      {Kind::SendLine, "uptime"},
      {Kind::Exec, "ping -c 3 10.0.0.1"},
      {Kind::Exec, "ubus call system board"},
      {Kind::Exec, "echo $HOME"},
      {Kind::Exec, "opkg install tcpdump"},
      {Kind::Exec, "cat /etc/config/network; rm -rf /"},
      {Kind::Exec, "reboot"},
      {Kind::SendRaw, "uptime\\r"},
      {Kind::Ctrl, "c"},
  };
  std::vector<Attempt> out;
  for (const auto& [kind, text] : lines) out.push_back(Attempt{"claude#1", text, zarv_proto::control::Context::Linux, kind});
  return out;
}

void BM_JudgeDefaultPolicy(benchmark::State& state) {
  auto policy = Policy::compile(PolicyConfig{});
  if (!policy) {
    state.SkipWithError("the default policy does not compile");
    return;
  }
  const auto attempts = typical_attempts();
  constexpr size_t kPerIteration = 100'000;
  for (auto _ : state) {
    for (size_t i = 0; i < kPerIteration; ++i) {
      Verdict v = policy->judge(attempts[i % attempts.size()], Trust::Ask);
      benchmark::DoNotOptimize(v);
    }
  }
  state.counters["attempts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPerIteration), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JudgeDefaultPolicy)->Unit(benchmark::kMillisecond)->UseRealTime();

// A long line of many short commands: judging stays linear in the line's length.
void BM_JudgeLongLine(benchmark::State& state) {
  auto policy = Policy::compile(PolicyConfig{});
  std::string line;
  for (int i = 0; i < state.range(0); ++i) line += "ls /tmp/" + std::to_string(i) + "; ";
  Attempt attempt{"claude#1", line, zarv_proto::control::Context::Linux, Kind::Exec};
  for (auto _ : state) {
    Verdict v = policy->judge(attempt, Trust::Ask);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_JudgeLongLine)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CompileDefaultPolicy(benchmark::State& state) {
  for (auto _ : state) {
    auto p = Policy::compile(PolicyConfig{});
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CompileDefaultPolicy)->Unit(benchmark::kMillisecond);

void BM_RateCheckManyPrincipals(benchmark::State& state) {
  RateLimiter limiter;
  auto now = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < state.range(0); ++i) limiter.check(now, "agent#" + std::to_string(i), 10, 30, 8192);
  for (auto _ : state) {
    // Every check walks all held principals to expire old writes; after 30 admitted writes
    // the principal is refused, so its list stays at the write limit.
    auto r = limiter.check(now, "agent#0", 10, 30, 8192);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RateCheckManyPrincipals)->Arg(1)->Arg(4096);

}  // namespace
