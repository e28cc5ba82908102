// Parsing a synthetic primary file of 100,000 packages, written the way
// createrepo_c writes one (every element of a real index: description,
// packager, times, header range, provides and requires lists, files), into the
// yum metadata object and then its package list, once per compression of the
// file: gzip (level 6, createrepo_c's own), zstd (level 3, the zstd tool's and
// library's default), xz (level 6) and bzip2 (level 9). Prints the time per parse,
// MB/s of uncompressed XML, the peak RSS growth per package (VmHWM after the
// parse minus VmRSS before it, with the peak reset first), the heap kept, and
// the CPU time of all parse threads (inflating and cutting into pieces on the
// calling thread, expat on one thread per processor).
//   yum_bench --benchmark_filter='ParsePrimary/(gzip|zstd)'  the two that matter
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "repomd/decompress.h"
#include "repository/yum/yum.h"
#include "support/compress.h"

namespace {

using depotsync::io::StringReader;
using depotsync::repository::File;
using depotsync::repository::yum::NewMetadata;

constexpr int kPackages = 100000;

const std::vector<std::string> kWords = {
    "acl",  "attr", "bash", "bind",    "bzip",   "cairo", "curl", "dbus", "expat", "file",
    "gawk", "gcc",  "glib", "gmp",     "gnutls", "grep",  "gzip", "json", "krb",   "less",
    "lua",  "lz",   "mpfr", "ncurses", "nss",    "pam",   "pcre", "perl", "popt",  "python",
    "qt",   "rpm",  "sed",  "sqlite",  "sys",    "tar",   "tcl",  "util", "xml",   "xz",
    "yaml", "zlib", "zstd", "audit",   "avahi",  "boost", "cups", "flex", "gdbm",  "gpg"};
const std::vector<std::string> kSuffixes = {"", "-libs", "-devel", "-doc", "-common", "-tools"};

std::string hex(std::mt19937_64& rng, int chars) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < chars; ++i) out += kDigits[rng() % 16];
  return out;
}

// About 3,000 distinct requirements shared across the distribution.
std::vector<std::string> commonRequires(std::mt19937_64& rng) {
  std::vector<std::string> out = {"/bin/sh", "rtld(GNU_HASH)", "/usr/bin/python3", "/usr/bin/perl"};
  for (int i = 0; out.size() < 3000; ++i) {
    const std::string& w = kWords[rng() % kWords.size()];
    switch (i % 3) {
      case 0:
        out.push_back(fmt::format("lib{}.so.{}()(64bit)", w + std::to_string(i % 97), i % 7));
        break;
      case 1:
        out.push_back(fmt::format("libc.so.6(GLIBC_2.{})(64bit)", 2 + i % 33));
        break;
      default:
        out.push_back(fmt::format("{}(x86-64)", w + kSuffixes[i % kSuffixes.size()]));
    }
  }
  return out;
}

std::string makePrimaryXML() {
  std::mt19937_64 rng(7);
  std::vector<std::string> common = commonRequires(rng);
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata "
      "xmlns=\"http://linux.duke.edu/metadata/common\" "
      "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" packages=\"{}\">\n",
      kPackages);
  for (int i = 0; i < kPackages; ++i) {
    // Names repeat in about five versions each.
    int base = i / 5;
    std::string name = kWords[base % kWords.size()] + kWords[(base / 50) % kWords.size()] +
                       std::to_string(base / 2500) + kSuffixes[base % kSuffixes.size()];
    std::string ver = fmt::format("{}.{}.{}", rng() % 10, rng() % 30, i % 5);
    std::string rel = fmt::format("{}.el9", rng() % 20 + 1);
    std::string nvr = name + "-" + ver + "-" + rel;
    out += fmt::format(
        "<package type=\"rpm\">\n  <name>{0}</name>\n  <arch>x86_64</arch>\n"
        "  <version epoch=\"0\" ver=\"{1}\" rel=\"{2}\"/>\n"
        "  <checksum type=\"sha256\" pkgid=\"YES\">{3}</checksum>\n"
        "  <summary>The {0} component of the example distribution</summary>\n"
        "  <description>This package provides {0}, a component of the example distribution\n"
        "used to measure the primary reader. It is built from the upstream sources\nwith the "
        "distribution's default options.</description>\n"
        "  <packager>Example Build System &lt;build@example.org&gt;</packager>\n"
        "  <url>https://www.example.org/projects/{0}</url>\n"
        "  <time file=\"{4}\" build=\"{5}\"/>\n"
        "  <size package=\"{6}\" installed=\"{7}\" archive=\"{8}\"/>\n"
        "  <location href=\"Packages/{9}/{10}.x86_64.rpm\"/>\n  <format>\n"
        "    <rpm:license>GPL-2.0-or-later</rpm:license>\n    <rpm:vendor>Example</rpm:vendor>\n"
        "    <rpm:group>Unspecified</rpm:group>\n"
        "    <rpm:buildhost>builder-{11}.example.org</rpm:buildhost>\n"
        "    <rpm:sourcerpm>{10}.src.rpm</rpm:sourcerpm>\n"
        "    <rpm:header-range start=\"4504\" end=\"{12}\"/>\n    <rpm:provides>\n"
        "      <rpm:entry name=\"{0}\" flags=\"EQ\" epoch=\"0\" ver=\"{1}\" rel=\"{2}\"/>\n"
        "      <rpm:entry name=\"{0}(x86-64)\" flags=\"EQ\" epoch=\"0\" ver=\"{1}\" "
        "rel=\"{2}\"/>\n",
        name, ver, rel, hex(rng, 64), 1700000000 + i, 1699990000 + i, rng() % 20000000 + 5000,
        rng() % 80000000 + 10000, rng() % 80000000 + 12000, name.substr(0, 1), nvr, rng() % 64,
        rng() % 60000 + 5000);
    if (i % 3 == 0) {
      out += fmt::format("      <rpm:entry name=\"lib{}.so.{}()(64bit)\"/>\n", name, i % 4);
    }
    out += "    </rpm:provides>\n    <rpm:requires>\n";
    int n_requires = 5 + static_cast<int>(rng() % 16);
    for (int r = 0; r < n_requires; ++r) {
      out += fmt::format("      <rpm:entry name=\"{}\"/>\n", common[rng() % common.size()]);
    }
    out += fmt::format(
        "      <rpm:entry name=\"{0}-libs(x86-64)\" flags=\"EQ\" epoch=\"0\" ver=\"{1}\" "
        "rel=\"{2}\"/>\n    </rpm:requires>\n"
        "    <file>/usr/bin/{0}</file>\n  </format>\n</package>\n",
        name, ver, rel);
  }
  out += "</metadata>\n";
  return out;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
long statusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

// User plus system CPU time of the whole process (both parse threads), in ms.
double processCPUms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

const testsupport::Compression kFormats[] = {
    testsupport::Compression::kGzip, testsupport::Compression::kZstd, testsupport::Compression::kXz,
    testsupport::Compression::kBzip2};

void BM_ParsePrimary(benchmark::State& state) {
  const testsupport::Compression format = kFormats[state.range(0)];
  const std::string name(depotsync::repomd::CompressionName(format));
  state.SetLabel(name);
  std::size_t xml_bytes;
  std::string gz;
  {
    std::string xml = makePrimaryXML();
    xml_bytes = xml.size();
    testsupport::EncoderOptions options;
    if (format == testsupport::Compression::kZstd) options.level = 3;
    gz = testsupport::Compress(xml, format, options);
  }
  // YUM_BENCH_DUMP=<path> keeps a copy of the synthetic file for other tools.
  if (const char* dump = std::getenv("YUM_BENCH_DUMP")) {
    std::ofstream(std::string(dump) + "." + name) << gz;
  }
  malloc_trim(0);
  File file;
  file.Primary = true;
  file.Path = "repodata/primary.xml";
  double rss_per_pkg = 0, heap_per_pkg = 0, cpu_ms = 0;
  bool first = true;
  for (auto _ : state) {
    resetPeakRSS();
    double cpu_before = processCPUms();
    long rss_before = statusBytes("VmRSS");
    std::size_t heap_before = mallinfo2().uordblks;
    auto md = NewMetadata();
    StringReader in(gz);
    md->ParsePrimary(file, in);
    auto packages = md->Packages();
    if (packages.size() != static_cast<std::size_t>(kPackages))
      state.SkipWithError("lost packages");
    cpu_ms += processCPUms() - cpu_before;
    if (first) {
      rss_per_pkg = static_cast<double>(statusBytes("VmHWM") - rss_before) / kPackages;
      heap_per_pkg = static_cast<double>(mallinfo2().uordblks - heap_before) / kPackages;
      first = false;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml_bytes));
  state.counters["packages"] = kPackages;
  state.counters["MB_xml"] = static_cast<double>(xml_bytes) / 1e6;
  state.counters["MB_compressed"] = static_cast<double>(gz.size()) / 1e6;
  state.counters["peak_rss_B_per_pkg"] = rss_per_pkg;
  state.counters["heap_B_per_pkg"] = heap_per_pkg;
  state.counters["process_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ParsePrimary)
    ->ArgName("format")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The part that differs between the formats: the same file only decompressed
// (on the calling thread, as the parse does before cutting it into pieces).
void BM_Decompress(benchmark::State& state) {
  const testsupport::Compression format = kFormats[state.range(0)];
  state.SetLabel(std::string(depotsync::repomd::CompressionName(format)));
  std::string packed;
  std::size_t xml_bytes;
  {
    std::string xml = makePrimaryXML();
    xml_bytes = xml.size();
    testsupport::EncoderOptions options;
    if (format == testsupport::Compression::kZstd) options.level = 3;
    packed = testsupport::Compress(xml, format, options);
  }
  std::unique_ptr<char[]> block(new char[std::size_t{1} << 16]);
  for (auto _ : state) {
    StringReader in(packed);
    std::unique_ptr<depotsync::io::Reader> text = depotsync::repomd::Decompress(in);
    std::size_t total = 0;
    for (std::size_t n; (n = text->Read(block.get(), std::size_t{1} << 16)) > 0;) total += n;
    if (total != xml_bytes) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml_bytes));
}

BENCHMARK(BM_Decompress)
    ->ArgName("format")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
