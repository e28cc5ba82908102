// Container signature checks: a signature manifest found through an image's
// referrers names a simple-signing payload blob; its first layer's annotation
// "dev.cosignproject.cosign/signature" holds the base64 signature over the
// payload's exact bytes (SHA-256), made with the order's key. No transparency
// log is consulted.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "context/context.h"

namespace depotsync::registry::signature {

// A loaded PEM public key (ECDSA P-256, RSA or Ed25519) that checks
// signatures over SHA-256.
class Verifier {
 public:
  // Throws an Error naming why `pem` is not a usable public key.
  static std::unique_ptr<Verifier> Load(std::string_view pem);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // True when `signature` (raw bytes) holds over `payload` with this key.
  bool Verify(std::string_view payload, std::string_view signature) const;

 private:
  struct Key;
  explicit Verifier(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// Checks the signature manifest at `manifest_path` and its payload blob at
// `payload_path` against the image digest (algorithm, hex). Returns true or
// throws: the file or parse error; a manifest without layers; a timestamp
// annotation (no timestamp roots are configured); a signature that does not
// verify; "invalid or missing digest in claim: %s"; an expired attached
// signing certificate.
// `layer` selects the layer whose descriptor holds the signature (the signing
// tool's tag keeps one signature per layer); the first by default.
bool verifySignature(const context::Context& ctx, const Verifier& verifier,
                     const std::pair<std::string, std::string>& image_digest,
                     const std::string& manifest_path, const std::string& payload_path,
                     std::size_t layer = 0);

}  // namespace depotsync::registry::signature
