// Handlers of the container commands built on the image operations: mirror
// registry, mirror registry image and verify registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "mirror/config.h"

namespace depotsync::cmd {

// The destination as the mirroring run takes it: every "http://", then every
// "https://" removed, wherever they stand.
std::string CleanDestination(std::string destination);

// The Config of mirror registry, or of mirror registry image when
// `named_images`: the remote-access options, then the destination (cleaned)
// and its credentials, the source credentials of the hidden options (and on
// mirror registry the source location), removal after upload (on mirror
// registry also through the deprecated remove-old), flatten, push-only,
// workers and no-progress; mirror registry image always takes the newest tags.
std::shared_ptr<mirror::Config> MirrorRegistryConfig(Command& cmd, bool named_images);

// mirror registry: every image of the order into the destination registry.
void RunMirrorRegistry(Command& cmd, const std::vector<std::string>& args);
// mirror registry image: the images named by the arguments, newest tags only.
void RunMirrorRegistryImage(Command& cmd, const std::vector<std::string>& args);
// verify registry: checks the image cache; one Info line per cached manifest,
// exit status 0 even when some failed.
void RunVerifyRegistry(Command& cmd, const std::vector<std::string>& args);

}  // namespace depotsync::cmd
