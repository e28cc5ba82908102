// Latest over 100,000 apt packages: 20,000 names with five versions each, in
// shuffled order, compared by the Debian version order.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <random>

#include "repository/apt/package.h"

namespace {

using depotsync::repository::Latest;
using depotsync::repository::PackageList;

PackageList MakePackages(int names, int versions) {
  std::mt19937 rng(11);
  PackageList out;
  for (int n = 0; n < names; ++n) {
    for (int v = 0; v < versions; ++v) {
      depotsync::repository::apt::Package record;
      record.Package = "package-name-" + std::to_string(n);
      // Only the suffix depends on v, which keeps the versions of one name distinct even when the
      // random parts agree: 1.4.20-3~deb12u0 sorts below 1.4.20-3~deb12u1.
      record.Version =
          fmt::format("{}.{}.{}-{}~deb12u{}", rng() % 3, rng() % 20, rng() % 100, rng() % 5 + 1, v);
      record.Architecture = "amd64";
      record.Filename = "pool/main/p/" + record.Package + "/" + record.Package + "_" +
                        record.Version + "_amd64.deb";
      record.Sha256 = std::string(64, 'a');
      out.push_back(std::make_shared<depotsync::repository::apt::AptPackage>(record));
    }
  }
  // Without the shuffle the versions of a name would lie next to each other, in an order the input
  // of a real merge need not have.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

void BM_Latest(benchmark::State& state) {
  // The argument counts packages, not names: 100000 / 5 gives 20,000 names. A value that is no
  // multiple of five is rounded down, so 12 yields 10 packages.
  const PackageList packages = MakePackages(static_cast<int>(state.range(0)) / 5, 5);
  std::size_t kept = 0;
  for (auto _ : state) {
    PackageList latest = Latest(packages);
    kept = latest.size();
    benchmark::DoNotOptimize(latest.data());
  }
  state.counters["packages"] = static_cast<double>(packages.size());
  state.counters["latest"] = static_cast<double>(kept);
}

BENCHMARK(BM_Latest)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
