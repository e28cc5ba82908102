// Parsing a synthetic apt Packages file of 60,000 paragraphs (every field of a
// real index, multi-line descriptions, realistic digests and sizes) into the
// apt metadata object, through the streaming deb822 parser. Prints the time per
// parse, MB/s of Packages text and the heap kept per package.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <malloc.h>

#include <random>
#include <string>

#include "repository/apt/apt.h"

namespace {

using depotsync::io::StringReader;
using depotsync::repository::File;
using depotsync::repository::apt::NewMetadata;

// Each digit takes one draw from the caller's generator, so a call moves the shared sequence on by
// `chars` steps.
std::string hex(std::mt19937_64& rng, int chars) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < chars; ++i) out += kDigits[rng() % 16];
  return out;
}

// The fixed seed gives the same text on each run of a build, so timings can be compared between
// runs.
std::string MakePackagesFile(int paragraphs) {
  std::mt19937_64 rng(42);
  static const char* kSections[] = {"admin", "libs", "net", "utils", "devel", "python"};
  static const char* kArches[] = {"amd64", "all", "i386"};
  std::string out;
  for (int i = 0; i < paragraphs; ++i) {
    // Names stay distinct because five neighbours share i / 5 but differ in i % 7: paragraphs 5 to
    // 9 become lib1-component5, 6, 0, 1 and 2.
    std::string name = "lib" + std::to_string(i / 5) + "-component" + std::to_string(i % 7);
    std::string version = fmt::format("{}:{}.{}.{}-{}+deb12u{}", i % 3, rng() % 10, rng() % 40,
                                      rng() % 300, rng() % 9 + 1, rng() % 4);
    const char* arch = kArches[rng() % 3];
    // Debian file names leave out the epoch, so 1:4.17.203-6+deb12u2 gives 4.17.203-6+deb12u2. The
    // colon is always found because the format above writes it.
    std::string file_version = version.substr(version.find(':') + 1);
    // The blank line at the end closes the paragraph. Inside the description a lone dot stands for
    // an empty line, since a real one would split the package in two.
    out += fmt::format(
        "Package: {0}\nVersion: {1}\nArchitecture: {2}\n"
        "Maintainer: Debian Team <team+{0}@lists.example.org>\n"
        "Installed-Size: {3}\n"
        "Depends: libc6 (>= 2.36), libssl3 (>= 3.0.0), zlib1g (>= 1:1.2.0), lib{4}-common (= "
        "{1})\n"
        "Recommends: ca-certificates\nSuggests: {0}-doc\nBreaks: {0}-old (<< {1})\n"
        "Homepage: https://www.example.org/projects/{0}\n"
        "Description: component {0} of the example suite\n"
        " This package provides the {0} component. It is part of a synthetic\n"
        " index used to measure the parser.\n .\n * first feature\n * second feature\n"
        "Multi-Arch: same\nSection: {5}\nPriority: optional\n"
        "Filename: pool/main/{6}/{0}/{0}_{7}_{2}.deb\n"
        "Size: {8}\nMD5sum: {9}\nSHA256: {10}\n\n",
        name, version, arch, rng() % 100000, i % 50, kSections[rng() % 6], name.substr(0, 4),
        file_version, rng() % 50000000, hex(rng, 32), hex(rng, 64));
  }
  return out;
}

void BM_ParsePackages(benchmark::State& state) {
  const int paragraphs = static_cast<int>(state.range(0));
  const std::string text = MakePackagesFile(paragraphs);
  File file;
  file.Path = "dists/stable/main/binary-amd64/Packages";
  std::size_t kept = 0;
  for (auto _ : state) {
    // Heap in use before the parse; the second reading must come while md is still alive, or its
    // packages would not count. Each iteration overwrites the result, so the last one is reported.
    std::size_t before = mallinfo2().uordblks;
    // Destroyed at the end of the loop body, inside the timed region, so the time includes freeing
    // the packages.
    auto md = NewMetadata();
    StringReader in(text);
    md->ParsePrimary(file, in);
    kept = mallinfo2().uordblks - before;
    if (md->Packages().size() != static_cast<std::size_t>(paragraphs)) {
      state.SkipWithError("lost packages");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["paragraphs"] = paragraphs;
  state.counters["MB_text"] = static_cast<double>(text.size()) / 1e6;
  state.counters["heap_B_per_pkg"] = static_cast<double>(kept) / paragraphs;
}

BENCHMARK(BM_ParsePackages)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
