/*
 * Decides whether a signature manifest and its payload blob vouch for one image digest.
 * verifySignature loads the chosen layer's annotations and the payload, then passes them through
 * four checks: no timestamp annotation, a signature that holds over the payload bytes, a claim
 * that names the image, and a certificate, if attached, that has not expired. The payload is
 * parsed only after its signature holds, and from the same string that was verified. A check that
 * fails throws, so the checks themselves return nothing.
 */
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "io/io.h"
#include "jsoncodec/bounded.h"
#include "jsoncodec/jsoncodec.h"
#include "oci/manifest.h"
#include "registry/signature/base64.h"
#include "registry/signature/openssl_util.h"
#include "registry/signature/signature.h"

namespace depotsync::registry::signature {

namespace {

using jsoncodec::DecodeObject;
using jsoncodec::OrderedJson;

constexpr std::string_view kSignatureAnnotation = "dev.cosignproject.cosign/signature";
constexpr std::string_view kCertificateAnnotation = "dev.sigstore.cosign/certificate";
constexpr std::string_view kTimestampAnnotation = "dev.sigstore.cosign/rfc3161timestamp";

// A simple-signing payload is a few hundred bytes of JSON; anything near this
// is not one, and it is held in memory whole to be verified.
constexpr std::size_t kMaxPayloadBytes = std::size_t{1} << 20;

using Annotations = std::map<std::string, std::string, std::less<>>;

// Annotation keys are names of their own, matched exactly, unlike record keys.
void decodeAnnotations(const OrderedJson& value, Annotations& out) {
  if (!value.is_object()) jsoncodec::TypeMismatch(value, "annotations", "map");
  for (const auto& [key, text] : value.items()) {
    if (!text.is_string()) jsoncodec::TypeMismatch(text, "annotations", "string");
    out[key] = text.get<std::string>();
  }
}

// The annotations of the signature manifest's first layer, the descriptor of
// the signed payload.
Annotations readPayloadAnnotations(const std::string& manifest_path, std::size_t layer) {
  io::FileReader file(manifest_path);
  const std::string text = bounds::NamingFile(manifest_path, [&file] {
    std::string read = jsoncodec::ReadBounded(file, oci::kMaxManifestBytes, "signature manifest");
    jsoncodec::CheckJSONValues(read, oci::kMaxManifestValues, "signature manifest");
    return read;
  });
  std::vector<Annotations> layers;
  DecodeObject(jsoncodec::ParseFirst(text), "signature manifest",
               {jsoncodec::IntoList<Annotations>(
                   "layers", layers, [](const OrderedJson& layer, Annotations& annotations) {
                     DecodeObject(layer, "layers",
                                  {{"annotations", [&annotations](const OrderedJson& value) {
                                      decodeAnnotations(value, annotations);
                                    }}});
                   })});
  if (layers.empty()) {
    throw Error("signature manifest " + manifest_path +
                " has no layers, so it names no signed payload");
  }
  // Layers count from 0: with two layers, 0 and 1 are accepted and 2 is refused. The empty list is
  // handled above with a message of its own, since even the default layer 0 would be out of range
  // there.
  if (layer >= layers.size()) {
    throw Error("signature manifest " + manifest_path + " has no layer " + std::to_string(layer));
  }
  // An element of a local vector is not moved implicitly on return, so without std::move the whole
  // map would be copied. The vector is discarded right after.
  return std::move(layers[layer]);
}

std::string readPayload(const std::string& payload_path) {
  io::FileReader file(payload_path);
  return bounds::NamingFile(payload_path, [&file] {
    return jsoncodec::ReadBounded(file, kMaxPayloadBytes, "signature payload");
  });
}

// Null means that the key is absent; an annotation with an empty value still gives a pointer. The
// pointer leads into `annotations` and is valid only while that map lives unchanged. The map's
// transparent comparator lets find take the string_view without building a string.
const std::string* annotation(const Annotations& annotations, std::string_view key) {
  auto it = annotations.find(key);
  return it == annotations.end() ? nullptr : &it->second;
}

// No timestamp-authority roots are configured, so a timestamp can never be
// checked; accepting the signature regardless would pretend it was.
void refuseTimestamp(const Annotations& annotations) {
  // Presence alone decides: even an empty timestamp annotation is refused.
  if (annotation(annotations, kTimestampAnnotation) != nullptr) {
    throw Error(
        "unable to verify RFC3161 timestamp bundle: no TSA root certificate(s) provided to "
        "verify timestamp");
  }
}

void verifyPayloadSignature(const Verifier& verifier, const Annotations& annotations,
                            const std::string& payload) {
  const std::string* encoded = annotation(annotations, kSignatureAnnotation);
  if (encoded == nullptr) {
    throw Error("signature manifest layer has no \"" + std::string(kSignatureAnnotation) +
                "\" annotation");
  }
  std::string raw;
  // The decoder's message gives only a byte offset, so the prefix tells which text it belongs to,
  // as in "decoding the payload signature: illegal base64 data at input byte 5".
  try {
    raw = DecodeBase64(*encoded);
  } catch (const Error& e) {
    throw Error("decoding the payload signature: " + std::string(e.what()));
  }
  if (!verifier.Verify(payload, raw)) {
    throw Error("invalid signature: the payload signature does not hold for the public key");
  }
}

// The payload must name the image whose referrers led to it; a signature that
// holds but was made for another image proves nothing about this one.
void checkClaim(const std::string& payload, const std::string& image_digest) {
  jsoncodec::CheckJSONValues(payload, oci::kMaxManifestValues, "signature payload");
  // Stays empty when the payload gives no digest under critical, image, docker-manifest-digest.
  // The expected text contains at least the ":" between algorithm and hex, so an empty claim
  // cannot match it.
  std::string claimed;
  DecodeObject(jsoncodec::ParseWhole(payload), "payload",
               {{"critical", [&claimed](const OrderedJson& critical) {
                   DecodeObject(critical, "critical",
                                {{"image", [&claimed](const OrderedJson& image) {
                                    DecodeObject(
                                        image, "image",
                                        {jsoncodec::Into("docker-manifest-digest", claimed)});
                                  }}});
                 }}});
  // An exact text comparison: the algorithm prefix must be there and the hex digits must agree in
  // case.
  if (claimed != image_digest) throw Error("invalid or missing digest in claim: " + claimed);
}

// The time as text for an error message. Failure to print it gives a placeholder instead of an
// exception, so that the caller's expiry error is still the one thrown.
std::string timeText(const ASN1_TIME* time) {
  OpenSSLPtr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || ASN1_TIME_print(out.get(), time) != 1) return "an unreadable time";
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  // The BIO's data is not NUL-terminated and is freed with the BIO on return, so it is copied by
  // its length.
  return std::string(data, static_cast<std::size_t>(len));
}

// The key comes from the order, not from the certificate; an attached
// certificate only limits how long the signature is taken as valid.
void refuseExpiredCertificate(const Annotations& annotations) {
  const std::string* pem = annotation(annotations, kCertificateAnnotation);
  if (pem == nullptr) return;
  OpenSSLPtr<BIO> bio = MemoryBIO(*pem, "reading the signing certificate");
  // Reads the first certificate in the text; the two null callback arguments matter only for
  // encrypted PEM.
  OpenSSLPtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw Error("reading the signing certificate: " + OpenSSLReason());
  // A borrowed pointer into `cert`, not to be freed here and valid only while `cert` lives.
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  // The result is negative when the expiry time is now or earlier, positive when it lies ahead,
  // and 0 on error rather than on equality. An expiry one minute ago therefore gives a negative
  // value and is refused.
  const int cmp = X509_cmp_current_time(not_after);
  if (cmp == 0) throw Error("reading the signing certificate: its expiry time is malformed");
  if (cmp < 0) throw Error("the signing certificate expired on " + timeText(not_after));
}

}  // namespace

bool verifySignature(const context::Context& ctx, const Verifier& verifier,
                     const std::pair<std::string, std::string>& image_digest,
                     const std::string& manifest_path, const std::string& payload_path,
                     std::size_t layer) {
  // Cancellation is looked at once, before either file is opened; the steps below do not consult
  // `ctx`.
  ctx.ThrowIfCancelled();
  const Annotations annotations = readPayloadAnnotations(manifest_path, layer);
  const std::string payload = readPayload(payload_path);
  // Comes before the signature check, so a layer with a timestamp is refused for that reason
  // whether or not its signature holds.
  refuseTimestamp(annotations);
  verifyPayloadSignature(verifier, annotations, payload);
  // The pair is joined into the form the claim uses: "sha256" and "ab12..." become
  // "sha256:ab12...".
  checkClaim(payload, image_digest.first + ":" + image_digest.second);
  refuseExpiredCertificate(annotations);
  return true;
}

}  // namespace depotsync::registry::signature
