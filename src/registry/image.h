// One image of a mirroring run: the manifest the source serves, where the image
// comes from and where it goes, and the context its transfers run in (the run's
// cancellation plus the image's progress items).
#pragma once

#include <cstdint>
#include <optional>

#include "context/context.h"
#include "registry/location/location.h"
#include "registry/manifest/manifest.h"

namespace depotsync::registry {

struct Image {
  manifest::Manifest Manifest;
  location::Location SourceLoc;
  std::optional<location::Location> TargetLoc;  // none without a destination registry
  context::Context Ctx;

  bool HasPush() const { return TargetLoc.has_value(); }
  // The layer sizes plus the configuration size, as the manifest states them
  // (held at the 64-bit limit rather than wrapping).
  std::int64_t Size() const;
};

}  // namespace depotsync::registry
