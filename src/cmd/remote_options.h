// Turning the options of a remote command into the run's mirror Config.
#pragma once

#include <functional>

#include "cmd/command.h"
#include "context/context.h"
#include "mirror/config.h"

namespace depotsync::cmd {

// Builds the mirror Config from the remote-access and filter options that the
// running command carries (read through the registry), then adds the certificate
// and registry data (ParseCertFlags). Throws:
//   "--cadence is a required flag when using the --release flag",
//   "the --deployment-assets flag can not be used in conjunction with the --cadence
//    and/or --release flags",
//   "please specify either --cacert and --cert or --deployment-data to provide
//    authentication information" (no certificate path and no certificate block),
//   and the errors of the deployment-assets and deployment-data readers unchanged.
mirror::Config processRemoteAccessOptions(const Command& cmd);

// Fills the certificate paths (through DefaultIfExists), and from the
// deployment-data archive, when there is one, the certificate blocks, the source
// registry and the signing key.
void ParseCertFlags(mirror::Config& cfg);

// The value of the Int option `key`; a negative one is refused with
// "invalid value <n> for --<key>: it must be 0 or more"; one past the range of
// int is taken as its largest value.
int NonNegativeOption(const std::string& key);
// The value of "in-flight"; throws unless it is from 1 to http::kMaxInFlight.
int InFlightOption();

using RemoteOperation = std::function<void(const context::Context&, const mirror::Mirror&)>;

// The shared shape of the remote listings: the Config from the options, a
// cancellable context, the run lock of the mirror directory as the command's
// row asks, the operation (which prints), then the interrupt check.
void RunRemote(const Command& cmd, const RemoteOperation& operation);
// The same with the command's own fields set by `adjust` before the operation runs.
void RunRemote(const Command& cmd, const std::function<void(mirror::Config&)>& adjust,
               const RemoteOperation& operation);

}  // namespace depotsync::cmd
