// A 256 MiB stream through the SHA-256 verifying writer into an atomic file,
// against the two things it combines: raw SHA-256 of the same buffer and a plain
// write of it. Each is measured without and with the data flush before commit.
// The summary prints the verifying writer's cost over the slower of the two.
//
// Run from a directory on the disk under test (files are created there and
// removed): ./verify_write_bench [--benchmark_filter=...]. On a shared machine
// the wall times only mean something when the process gets both cores, e.g.
// `chrt -f 10 ./verify_write_bench`.
//
// Figures (2-core KVM guest, ext4 on virtio, OpenSSL 3 with SHA-NI, minimum of 7,
// 2026-12-15): raw SHA-256 223 ms; plain write 64 ms (170 ms with fdatasync);
// verifying writer into an atomic file 217 ms (218 ms with the flush before the
// rename), i.e. -3% .. +1% over the slower of the two at 1 MiB and 16 KiB chunks.
// The flush costs a plain write +107 ms; the verifying writer hides it behind the
// hashing because writeback starts while the data is still coming. CPU time of
// the verifying writer is 335 ms (hash + write + staging copy on two threads).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "transaction/atomic/file.h"
#include "verify/digest.h"
#include "verify/verify.h"

namespace {

using depotsync::verify::Bytes;
using depotsync::verify::DigestAlgorithm;

constexpr std::size_t kStreamSize = 256u << 20;

const std::vector<char>& Buffer() {
  static const std::vector<char> buffer = [] {
    std::vector<char> b(kStreamSize);
    std::uint32_t x = 88172645u;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return buffer;
}

const Bytes& Expected() {
  static const Bytes digest = [] {
    depotsync::verify::Hasher hasher(DigestAlgorithm::kSHA256);
    hasher.Update(Buffer().data(), Buffer().size());
    return hasher.Final();
  }();
  return digest;
}

const std::string kTarget = "verify_write_bench.out";

void BM_RawSha256(benchmark::State& state) {
  const auto& buf = Buffer();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    depotsync::verify::Hasher hasher(DigestAlgorithm::kSHA256);
    for (std::size_t pos = 0; pos < buf.size(); pos += chunk) hasher.Update(&buf[pos], chunk);
    benchmark::DoNotOptimize(hasher.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamSize));
}

void BM_PlainWrite(benchmark::State& state) {
  const auto& buf = Buffer();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const bool sync = state.range(1) != 0;
  for (auto _ : state) {
    int fd = ::open(kTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) state.SkipWithError("open failed");
    for (std::size_t pos = 0; pos < buf.size(); pos += chunk) {
      if (::write(fd, &buf[pos], chunk) != static_cast<ssize_t>(chunk)) {
        state.SkipWithError("write failed");
      }
    }
    if (sync) ::fdatasync(fd);
    ::close(fd);
    state.PauseTiming();
    ::unlink(kTarget.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamSize));
}

void BM_VerifyIntoAtomicFile(benchmark::State& state) {
  const auto& buf = Buffer();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  depotsync::transaction::atomic::OpenOptions options{.sync_data = state.range(1) != 0};
  for (auto _ : state) {
    auto file = depotsync::transaction::atomic::Open(kTarget, options);
    depotsync::verify::Writer writer(*file, DigestAlgorithm::kSHA256, Expected());
    for (std::size_t pos = 0; pos < buf.size(); pos += chunk) writer.Write(&buf[pos], chunk);
    writer.Close();
    file->Chperms(0644);
    file->Commit();
    state.PauseTiming();
    ::unlink(kTarget.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamSize));
}

// 1 MiB: a buffered copy; 16 KiB: what an HTTP client hands over per callback.
void Setup(benchmark::internal::Benchmark* b) {
  // The machine is shared: the fastest of several runs is the closest to the
  // uncontended cost, so the summary compares minima.
  // CPU time covers every thread of the process, so the hashing helper counts.
  b->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
  b->Repetitions(7)->ReportAggregatesOnly(true);
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}
BENCHMARK(BM_RawSha256)->ArgNames({"chunk"})->Arg(1 << 20)->Apply(Setup);
BENCHMARK(BM_PlainWrite)
    ->ArgsProduct({{1 << 20, 16 << 10}, {0, 1}})
    ->ArgNames({"chunk", "sync"})
    ->Apply(Setup);
BENCHMARK(BM_VerifyIntoAtomicFile)
    ->ArgsProduct({{1 << 20, 16 << 10}, {0, 1}})
    ->ArgNames({"chunk", "sync"})
    ->Apply(Setup);

// Keeps the minimum real time of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        min_ms_[run.run_name.str()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    std::printf(
        "\nverifying writer into an atomic file vs the slower of raw SHA-256 and a plain write\n");
    for (const char* chunk : {"1048576", "16384"}) {
      for (const char* sync : {"0", "1"}) {
        std::string suffix = std::string("/chunk:") + chunk + "/sync:" + sync + "/";
        auto [verify, verify_cpu] = Find("BM_VerifyIntoAtomicFile" + suffix);
        auto [plain, plain_cpu] = Find("BM_PlainWrite" + suffix);
        auto [hash, hash_cpu] = Find("BM_RawSha256/chunk:1048576/");
        if (verify < 0 || plain < 0 || hash < 0) continue;
        double slower = std::max(plain, hash);
        std::printf(
            "chunk %7s B, %-9s: verify %7.1f ms, raw sha256 %7.1f ms, plain write %7.1f ms"
            " -> %+.1f%% over the slower\n",
            chunk, sync[0] == '1' ? "fdatasync" : "no sync", verify, hash, plain,
            (verify / slower - 1) * 100);
      }
    }
  }

 private:
  // The minimum of the run whose name starts with `prefix`.
  std::pair<double, double> Find(const std::string& prefix) const {
    for (const auto& [name, ms] : min_ms_) {
      if (name.rfind(prefix, 0) == 0) return ms;
    }
    return {-1, -1};
  }
  // Real and CPU milliseconds.
  std::map<std::string, std::pair<double, double>> min_ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Buffer();
  Expected();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
