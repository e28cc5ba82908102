// A primary file's packages as one text, every field and dependency included,
// for comparing two parses of the same document.
#pragma once

#include <string>

#include "repomd/primary.h"

namespace testsupport {

inline std::string DumpPrimary(const depotsync::repomd::Primary& primary) {
  using depotsync::repomd::Entry;
  std::string out = "count " + std::to_string(primary.PackageCount) + "\n";
  auto add = [&out](std::string_view s) {
    out.append(s);
    out.push_back('|');
  };
  for (const depotsync::repomd::Package& p : primary.Packages()) {
    for (std::string_view s :
         {p.Type(), p.Name(), p.Arch(), p.Version().Epoch, p.Version().Version, p.Version().Release,
          p.Version().Text, p.CheckSum().Type, p.Summary(), p.Size().Archive, p.Location(),
          p.Revision(), p.Release()}) {
      add(s);
    }
    add(p.CheckSum().Value);
    add(std::to_string(p.Size().Package));
    add(std::to_string(p.Size().Installed));
    for (const auto& list : {primary.Requires(p), primary.Provides(p)}) {
      out += "[";
      for (const Entry& e : list) out += e.Name + "," + e.Sign + "," + e.Version + ";";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

}  // namespace testsupport
