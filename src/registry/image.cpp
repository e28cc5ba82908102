#include "registry/image.h"

#include "bounds/bounds.h"

namespace depotsync::registry {

std::int64_t Image::Size() const {
  std::int64_t total = Manifest.Config.Size;
  for (const manifest::Layer& layer : Manifest.Layers) total = bounds::AddSizes(total, layer.Size);
  return total;
}

}  // namespace depotsync::registry
