// Compares the two halves of arbitrary bytes (split at the first NUL) as
// versions: the result must be -1, 0 or 1 and flip with the arguments. Also
// parses the bytes as a NEVRA text and sorts a few records built from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpmver/rpmver.h"

using depotsync::rpmver::NEVRA;
using depotsync::rpmver::NEVRASlice;
using depotsync::rpmver::Vercmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nul = text.find('\0');
  const std::string_view a = text.substr(0, nul);
  const std::string_view b =
      nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  const int ab = Vercmp(a, b);
  if (ab < -1 || ab > 1 || ab != -Vercmp(b, a) || Vercmp(a, a) != 0) std::abort();
  if (auto n = depotsync::rpmver::ParseNEVRA(text)) (void)n->String();
  NEVRASlice s;
  for (std::size_t i = 0; i + 3 <= a.size() && s.size() < 64; i += 3) {
    s.push_back(NEVRA{"p", std::string(a.substr(i, 1)), std::string(a.substr(i, 3)),
                      std::string(b.substr(0, i % 7)), ""});
  }
  s.Sort();
  return 0;
}
