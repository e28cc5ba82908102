// Downloads 1,000 files of 100 KB from the mutual-TLS nginx fixture through one
// downloader on one thread, and the same URLs with the curl command in one
// process (a URL list given with -K, fetched one after another over a reused
// connection). Prints files/s and MB/s of both; rounds alternate between the
// two and the best round of each counts. Next to the wall-clock rates it prints
// the client's CPU time per round (user + system; nginx excluded), which a busy
// machine disturbs less.
#include <fmt/core.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "downloader/downloader.h"
#include "support/mtls_server.h"

namespace {

using namespace depotsync;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr std::size_t kFileSize = 100 * 1000;

struct Sample {
  double seconds = 1e9;
  double cpu = 1e9;
};

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct CountingWriter : io::Writer {
  std::uint64_t bytes = 0;
  void Write(const void*, std::size_t n) override { bytes += n; }
};

Sample Downloads(const testsupport::MtlsServer& server) {
  auto cfg =
      downloader::NewConfig(server.url(), server.certs().ca, server.certs().client_pem, false);
  downloader::Downloader d = downloader::New(cfg);
  CountingWriter w;
  double cpu = CpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) d.Get("/bench/" + std::to_string(i) + ".bin", w);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  if (w.bytes != kFiles * kFileSize) throw std::runtime_error("short download");
  return {seconds, cpu};
}

Sample Curl(const std::string& config_path) {
  double cpu = CpuSeconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  testsupport::RunCommand("curl -K '" + config_path + "'");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, CpuSeconds(RUSAGE_CHILDREN) - cpu};
}

std::string WriteCurlConfig(const testsupport::MtlsServer& server, const std::string& dir) {
  std::string path = dir + "/curl.conf";
  std::ofstream out(path);
  out << "silent\nshow-error\nfail\nhttp1.1\n"
      << "cacert = \"" << server.certs().ca << "\"\n"
      << "cert = \"" << server.certs().client_pem << "\"\n";
  for (int i = 0; i < kFiles; ++i) {
    out << "url = \"" << server.url() << "/bench/" << i << ".bin\"\noutput = \"/dev/null\"\n";
  }
  return path;
}

void Keep(Sample& best, const Sample& s) {
  best.seconds = std::min(best.seconds, s.seconds);
  best.cpu = std::min(best.cpu, s.cpu);
}

void Report(const char* name, const Sample& s) {
  double mb = static_cast<double>(kFiles * kFileSize) / 1e6;
  fmt::print("{:<12} {:8.3f} s  {:8.0f} files/s  {:8.1f} MB/s   client CPU {:.3f} s\n", name,
             s.seconds, kFiles / s.seconds, mb / s.seconds, s.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  testsupport::MtlsServer server;
  std::mt19937_64 rng(7);
  std::string content(kFileSize, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (auto& c : content) c = static_cast<char>(rng());
    server.AddFile("bench/" + std::to_string(i) + ".bin", content);
  }
  std::string dir = testsupport::MakeTempDir("ds-dlbench-");
  std::string config = WriteCurlConfig(server, dir);
  Downloads(server);  // warm the page cache and nginx
  Sample best_ds, best_curl;
  for (int r = 0; r < rounds; ++r) {
    Keep(best_ds, Downloads(server));
    Keep(best_curl, Curl(config));
  }
  fmt::print("{} files of {} bytes over one mutual-TLS connection, best of {} rounds\n", kFiles,
             kFileSize, rounds);
  Report("downloader", best_ds);
  Report("curl -K", best_curl);
  fmt::print("downloader rate / curl rate: {:.0f}% (wall clock), {:.0f}% (client CPU)\n",
             100.0 * best_curl.seconds / best_ds.seconds, 100.0 * best_curl.cpu / best_ds.cpu);
  std::filesystem::remove_all(dir);
  return 0;
}
