// Sorting a realistic package list by RPM version order: 100,000 NEVRAs of a
// few thousand package names, each with several versions and releases.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "rpmver/rpmver.h"

namespace {

using depotsync::rpmver::NEVRA;
using depotsync::rpmver::NEVRASlice;

NEVRASlice MakePackages(std::size_t count) {
  static const char* kDists[] = {"el8", "el9", "el9_2", "el9_3", "fc39"};
  static const char* kArches[] = {"x86_64", "noarch", "i686", "aarch64"};
  static const char* kSuffixes[] = {"", "~rc1", "~beta2", "a", "^20230101git1a2b3c"};
  std::mt19937 rng(7);
  // Returns 0 to n - 1, so n must be positive and must match the array length where the result is
  // an index. The generator is captured by reference to keep all draws on one sequence.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  NEVRASlice out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    NEVRA n;
    n.Name = "package-" + std::to_string(pick(3000));
    // One package in ten draws an epoch, and that draw can be 0 too, so about one in fifteen ends
    // up with a nonzero epoch.
    n.Epoch = pick(10) == 0 ? std::to_string(pick(3)) : "0";
    // The suffixes exercise the special cases of the order: a tilde sorts 1.2.3~rc1 before 1.2.3,
    // a caret sorts after it.
    n.Version = std::to_string(pick(6)) + "." + std::to_string(pick(30)) + "." +
                std::to_string(pick(200)) + kSuffixes[pick(5)];
    n.Release = std::to_string(pick(600)) + "." + kDists[pick(5)];
    if (pick(4) == 0) n.Release += "." + std::to_string(pick(9));
    n.Arch = kArches[pick(4)];
    out.push_back(std::move(n));
  }
  return out;
}

void BM_SortNEVRASlice(benchmark::State& state) {
  const NEVRASlice base = MakePackages(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Sort works in place, so each iteration needs a fresh unsorted copy, made while the clock is
    // stopped.
    state.PauseTiming();
    NEVRASlice work = base;
    state.ResumeTiming();
    work.Sort();
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortNEVRASlice)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Vercmp(benchmark::State& state) {
  const NEVRASlice base = MakePackages(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    // The two indexes never meet, because they differ by 6i + 3, which is odd, while 1024 is even.
    // The first pairs are 0 with 3 and 1 with 10.
    const auto& a = base[i % 1024];
    const auto& b = base[(i * 7 + 3) % 1024];
    benchmark::DoNotOptimize(depotsync::rpmver::Vercmp(a.Version, b.Version));
    ++i;
  }
}
BENCHMARK(BM_Vercmp);

}  // namespace

BENCHMARK_MAIN();
