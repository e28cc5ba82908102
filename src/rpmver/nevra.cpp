// Text form of a NEVRA record and its inverse.
#include <string>

#include "rpmver/rpmver.h"

namespace depotsync::rpmver {

std::string NEVRA::String() const {
  std::string out;
  // The 8 covers the fixed text: four separators and the four characters of ".rpm".
  out.reserve(Name.size() + Epoch.size() + Version.size() + Release.size() + Arch.size() + 8);
  out.append(Name).append("-").append(Epoch).append(":").append(Version);
  out.append("-").append(Release).append(".").append(Arch).append(".rpm");
  return out;
}

// Cuts from the right, because a name may itself hold dashes.
// "python3-libs-0:3.9-1.el9.x86_64.rpm" loses its suffix, then gives arch x86_64, release 1.el9,
// and at the next dash from the right name python3-libs and "0:3.9".
std::optional<NEVRA> ParseNEVRA(std::string_view text) {
  constexpr std::string_view kSuffix = ".rpm";
  if (text.size() >= kSuffix.size() && text.substr(text.size() - kSuffix.size()) == kSuffix) {
    text.remove_suffix(kSuffix.size());
  }
  NEVRA out;
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == text.size()) return std::nullopt;
  out.Arch = text.substr(dot + 1);
  text = text.substr(0, dot);
  const auto rel_dash = text.rfind('-');
  if (rel_dash == std::string_view::npos || rel_dash + 1 == text.size()) return std::nullopt;
  out.Release = text.substr(rel_dash + 1);
  text = text.substr(0, rel_dash);
  const auto ver_dash = text.rfind('-');
  if (ver_dash == std::string_view::npos || ver_dash == 0) return std::nullopt;
  out.Name = text.substr(0, ver_dash);
  std::string_view ev = text.substr(ver_dash + 1);
  // Without a colon Epoch stays empty, which Vercmp ranks below "0".
  if (const auto colon = ev.find(':'); colon != std::string_view::npos) {
    out.Epoch = ev.substr(0, colon);
    ev.remove_prefix(colon + 1);
  }
  // Catches a missing version, both after a dash and after a colon, as in "bash-0:-2.x86_64".
  if (ev.empty()) return std::nullopt;
  out.Version = ev;
  return out;
}

}  // namespace depotsync::rpmver
