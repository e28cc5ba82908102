// Downloads 1,000 files of 100 KB from the mutual-TLS nginx fixture through one
// downloader on one thread, and the same URLs with the curl command in one
// process (a URL list given with -K, fetched one after another over a reused
// connection). Prints files/s and MB/s of both; rounds alternate between the
// two and the best round of each counts.
#include <fmt/core.h>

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

struct CountingWriter : io::Writer {
  std::uint64_t bytes = 0;
  void Write(const void*, std::size_t n) override { bytes += n; }
};

double Downloads(const testsupport::MtlsServer& server) {
  auto cfg =
      downloader::NewConfig(server.url(), server.certs().ca, server.certs().client_pem, false);
  downloader::Downloader d = downloader::New(cfg);
  CountingWriter w;
  auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) d.Get("/bench/" + std::to_string(i) + ".bin", w);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (w.bytes != kFiles * kFileSize) throw std::runtime_error("short download");
  return seconds;
}

double Curl(const std::string& config_path) {
  auto start = Clock::now();
  testsupport::RunCommand("curl -K '" + config_path + "'");
  return std::chrono::duration<double>(Clock::now() - start).count();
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

void Report(const char* name, double seconds) {
  double mb = static_cast<double>(kFiles * kFileSize) / 1e6;
  fmt::print("{:<12} {:8.3f} s  {:8.0f} files/s  {:8.1f} MB/s\n", name, seconds, kFiles / seconds,
             mb / seconds);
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
  double best_ds = 1e9, best_curl = 1e9;
  for (int r = 0; r < rounds; ++r) {
    best_ds = std::min(best_ds, Downloads(server));
    best_curl = std::min(best_curl, Curl(config));
  }
  fmt::print("{} files of {} bytes over one mutual-TLS connection, best of {} rounds\n", kFiles,
             kFileSize, rounds);
  Report("downloader", best_ds);
  Report("curl -K", best_curl);
  fmt::print("downloader rate / curl rate: {:.0f}%\n", 100.0 * best_curl / best_ds);
  std::filesystem::remove_all(dir);
  return 0;
}
