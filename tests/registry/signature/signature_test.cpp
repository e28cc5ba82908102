/*
 * Checks image signatures the way a pull meets them: a manifest and a payload on disk, a public
 * key in PEM and the digest of the image. Most failures are driven by one table, whose rows start
 * from a correctly signed artifact and spoil one thing, or check it with another key. Separate
 * tests cover the payload limit, absent files, signatures made by the openssl command and keys
 * that Verifier::Load must refuse. The keys are shared through keyOf, so tests must not depend on
 * a key being fresh.
 */
#include "registry/signature/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bounds/bounds.h"
#include "registry/signature/keys.h"
#include "support/cert_texts.h"
#include "support/temp_dir.h"
#include "verify/digest.h"

namespace depotsync::registry::signature {
namespace {

using ::testing::HasSubstr;
using testkeys::EncodeBase64;
using testkeys::KeyKind;
using testkeys::TestKey;
using testsupport::ErrorOf;

constexpr char kSignatureKey[] = "dev.cosignproject.cosign/signature";

std::string sha256Hex(std::string_view text) {
  verify::Hasher h(verify::DigestAlgorithm::kSHA256);
  h.Update(text.data(), text.size());
  return verify::HexEncode(h.Final());
}

// The image the signatures are for, as the pull hands its digest down.
const std::pair<std::string, std::string> kImage{"sha256", sha256Hex("the signed image manifest")};
// Built from kImage, so it has to stay below it: constants at namespace scope are initialised in
// the order they are written.
const std::string kImageDigest = kImage.first + ":" + kImage.second;
const std::string kOtherDigest = "sha256:" + sha256Hex("another image manifest");

// Keys are slow to make (RSA above all), so each kind is made once.
const TestKey& keyOf(KeyKind kind) {
  // A std::map never moves its elements, so a reference handed out earlier stays good when another
  // kind is added. The table relies on this when it holds the signer's and the checker's key
  // together.
  static std::map<KeyKind, TestKey> keys;
  auto it = keys.find(kind);
  // The second `kind` is the constructor argument: the TestKey is built in place inside the map,
  // and only when the kind is not there yet.
  if (it == keys.end()) it = keys.try_emplace(kind, kind).first;
  return it->second;
}

// A simple-signing payload; without `claim` the "image" member is left out.
std::string payloadFor(const std::optional<std::string>& claim) {
  // The ordered JSON type writes members in the order they are added, so `image` lands between
  // `identity` and `type`. The signature covers the dumped bytes, not the JSON values, so the text
  // has to be kept exactly as it was signed.
  nlohmann::ordered_json critical = {{"identity", {{"docker-reference", "r/n"}}}};
  if (claim) critical["image"] = {{"docker-manifest-digest", *claim}};
  critical["type"] = "cosign container image signature";
  return nlohmann::ordered_json{{"critical", critical}, {"optional", nullptr}}.dump();
}

// A signature artifact as it lies in the image cache.
struct Artifact {
  std::string payload;
  nlohmann::ordered_json annotations = nlohmann::ordered_json::object();
  bool has_layer = true;

  // Size and digest are taken from the payload at the time of the call, so a payload changed after
  // signing still agrees with its manifest. The tampered row therefore fails on the signature and
  // not on a digest mismatch. The annotations are written as they stand, stale signature included.
  std::string ManifestText() const {
    nlohmann::ordered_json layers = nlohmann::ordered_json::array();
    if (has_layer) {
      layers.push_back({{"mediaType", "application/vnd.dev.cosign.simplesigning.v1+json"},
                        {"size", payload.size()},
                        {"digest", "sha256:" + sha256Hex(payload)},
                        {"annotations", annotations}});
    }
    return nlohmann::ordered_json{
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"artifactType", "application/vnd.dev.cosign.artifact.sig.v1+json"},
        {"config",
         {{"mediaType", "application/vnd.oci.image.config.v1+json"},
          {"size", 2},
          {"digest", "sha256:" + sha256Hex("{}")}}},
        {"layers", layers}}
        .dump();
  }
};

// The signature is made over the payload as it is now. Whoever changes the payload afterwards has
// to sign again if the signature is meant to hold.
Artifact signedArtifact(const TestKey& key, const std::optional<std::string>& claim) {
  Artifact a{payloadFor(claim)};
  a.annotations[kSignatureKey] = EncodeBase64(key.Sign(a.payload));
  return a;
}

// The stream is a temporary, closed at the end of the statement, so the whole text is on disk
// before anything reads the path.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class VerifySignatureTest : public ::testing::Test {
 protected:
  // Declared before the two paths, whose initialisers call it; members are initialised in the
  // order of declaration.
  testsupport::TempDir dir_{"signature-test-"};
  std::string manifest_path_ = dir_.Path("manifest");
  std::string payload_path_ = dir_.Path("payload");

  // Overwrites both files on each call, so rows of the table can share one directory without
  // seeing each other's artifact. Returns what verifySignature returns and lets its exceptions
  // through, which is how the failing rows get their message.
  bool check(const Artifact& a, const TestKey& key) {
    writeFile(manifest_path_, a.ManifestText());
    writeFile(payload_path_, a.payload);
    auto verifier = Verifier::Load(key.PublicPEM());
    return verifySignature(context::Context::Background(), *verifier, kImage, manifest_path_,
                           payload_path_);
  }
};

// One row of the table: how the artifact is made and what the check says.
struct Case {
  explicit Case(std::string row_name) : name(std::move(row_name)) {}
  // The comma operator assigns first and then yields the row itself, so the setters chain. They
  // return a reference to the temporary Case, which is copied into the vector before the statement
  // ends.
  Case& SignedBy(KeyKind kind) { return signer = kind, *this; }
  Case& CheckedWith(KeyKind kind) { return checker = kind, *this; }
  Case& Claiming(std::optional<std::string> digest) { return claim = std::move(digest), *this; }
  Case& Changing(std::function<void(Artifact&)> f) { return change = std::move(f), *this; }
  Case& Fails(std::string part_of_message) { return error = std::move(part_of_message), *this; }
  Case& FailsWith(std::string message) { return exact = true, Fails(std::move(message)); }

  std::string name;
  KeyKind signer = KeyKind::kECDSAP256;
  std::optional<KeyKind> checker;  // the signer's key when unset
  // By default the claim names the image being checked. Setting it to nullopt leaves the `image`
  // member out of the payload altogether.
  std::optional<std::string> claim = kImageDigest;
  // Runs after signing, so a change to the payload breaks the signature unless the function also
  // renews the annotation. Empty when the artifact is used as signed.
  std::function<void(Artifact&)> change;
  std::string error;   // empty when the signature holds
  bool exact = false;  // the whole message, not a part of it
};

void setAnnotation(Artifact& a, const char* key, std::string value) {
  a.annotations[key] = std::move(value);
}

TEST_F(VerifySignatureTest, Table) {
  constexpr char kCertificateKey[] = "dev.sigstore.cosign/certificate";
  const std::vector<Case> cases = {
      Case("ECDSA P-256"),
      Case("RSA 2048").SignedBy(KeyKind::kRSA2048),
      Case("Ed25519").SignedBy(KeyKind::kEd25519),
      Case("another key").CheckedWith(KeyKind::kEd25519).Fails("invalid signature"),
      Case("tampered payload")
          .Changing([](Artifact& a) { a.payload.replace(a.payload.find("r/n"), 3, "r/x"); })
          .Fails("invalid signature"),
      Case("claim of another image")
          .Claiming(kOtherDigest)
          .FailsWith("invalid or missing digest in claim: " + kOtherDigest),
      Case("missing claim")
          .Claiming(std::nullopt)
          .FailsWith("invalid or missing digest in claim: "),
      Case("bad signature is reported before the claim")
          .CheckedWith(KeyKind::kRSA2048)
          .Claiming(kOtherDigest)
          .Fails("invalid signature"),
      Case("signed payload that is not JSON")
          .Changing([](Artifact& a) {
            // Signed anew with the key the row is checked with, so the signature holds and the
            // error has to come from parsing the payload.
            a.payload = "not json";
            setAnnotation(a, kSignatureKey,
                          EncodeBase64(keyOf(KeyKind::kECDSAP256).Sign(a.payload)));
          })
          .Fails("json: "),
      Case("timestamp refused even with a good signature")
          .Changing(
              [](Artifact& a) { setAnnotation(a, "dev.sigstore.cosign/rfc3161timestamp", "{}"); })
          .FailsWith("unable to verify RFC3161 timestamp bundle: no TSA root certificate(s) "
                     "provided to verify timestamp"),
      Case("no layers").Changing([](Artifact& a) { a.has_layer = false; }).Fails("has no layers"),
      Case("no signature annotation")
          .Changing([](Artifact& a) { a.annotations.erase(kSignatureKey); })
          .Fails("has no \"dev.cosignproject.cosign/signature\" annotation"),
      Case("signature not in base64")
          .Changing([](Artifact& a) { setAnnotation(a, kSignatureKey, "MEUCIQ#"); })
          .FailsWith("decoding the payload signature: illegal base64 data at input byte 6"),
      Case("annotation keys match exactly")
          .Changing([](Artifact& a) {
            // The value is carried over unchanged, so the spelling of the key is the only thing
            // wrong: a lookup that ignored case would find a good signature and fail the row.
            a.annotations["Dev.CosignProject.Cosign/Signature"] = a.annotations[kSignatureKey];
            a.annotations.erase(kSignatureKey);
          })
          .Fails("has no \"dev.cosignproject.cosign/signature\" annotation"),
      Case("signature annotation not a string")
          .Changing([](Artifact& a) { a.annotations[kSignatureKey] = 5; })
          .Fails("cannot unmarshal number"),
      Case("valid certificate attached").Changing([&](Artifact& a) {
        // Issued for the signer's own key and good for another day (86400 seconds).
        setAnnotation(a, kCertificateKey, keyOf(KeyKind::kECDSAP256).CertificatePEM(86400));
      }),
      Case("expired certificate attached")
          .Changing([&](Artifact& a) {
            // Ended a minute ago. The signature itself is still good, so only the certificate's
            // end date can cause the refusal.
            setAnnotation(a, kCertificateKey, keyOf(KeyKind::kECDSAP256).CertificatePEM(-60));
          })
          .Fails("the signing certificate expired on "),
      Case("certificate annotation that is no certificate")
          .Changing([&](Artifact& a) { setAnnotation(a, kCertificateKey, "junk"); })
          .Fails("reading the signing certificate"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestKey& signer = keyOf(c.signer);
    Artifact a = signedArtifact(signer, c.claim);
    // Comes after signedArtifact and before check, which writes the files: the change acts on a
    // finished, signed artifact.
    if (c.change) c.change(a);
    const TestKey& checker = c.checker ? keyOf(*c.checker) : signer;
    if (c.error.empty()) {
      EXPECT_TRUE(check(a, checker));
    } else {
      const std::string error = ErrorOf([&] { check(a, checker); });
      if (c.exact) {
        // The missing claim needs the whole message: its text ends right after "claim: ", so a
        // search for a part would also accept a message that goes on to name some digest.
        EXPECT_EQ(error, c.error);
      } else {
        EXPECT_THAT(error, HasSubstr(c.error));
      }
    }
  }
}

TEST_F(VerifySignatureTest, OversizedPayloadIsRefusedBeforeItIsHeld) {
  Artifact a = signedArtifact(keyOf(KeyKind::kECDSAP256), kImageDigest);
  // One byte more than 1 MiB is added, so the payload is over that size whatever it held before.
  // The old signature no longer matches either; expecting LimitError shows that the size is
  // refused before the signature is judged.
  a.payload.append((std::size_t{1} << 20) + 1, ' ');
  EXPECT_THROW(check(a, keyOf(KeyKind::kECDSAP256)), bounds::LimitError);
}

TEST_F(VerifySignatureTest, MissingFilesAreReportedAsPathErrors) {
  auto verifier = Verifier::Load(keyOf(KeyKind::kECDSAP256).PublicPEM());
  writeFile(manifest_path_,
            signedArtifact(keyOf(KeyKind::kECDSAP256), kImageDigest).ManifestText());
  // The first pair fails at the manifest. The second has a real manifest, so the check gets as far
  // as the payload before it finds a file missing.
  for (const auto& [manifest, payload] : {std::pair{dir_.Path("absent"), payload_path_},
                                          std::pair{manifest_path_, dir_.Path("absent")}}) {
    try {
      verifySignature(context::Context::Background(), *verifier, kImage, manifest, payload);
      ADD_FAILURE() << "no error for " << manifest << " " << payload;
    } catch (const PathError& e) {
      EXPECT_TRUE(e.NotExist()) << e.what();
    }
  }
}

// The end-to-end fixtures sign with the command-line tool: its DER ECDSA
// signature over the payload's SHA-256 must be what the check accepts.
TEST_F(VerifySignatureTest, AcceptsSignatureOfTheOpenSSLCommand) {
  const TestKey& key = keyOf(KeyKind::kECDSAP256);
  Artifact a{payloadFor(kImageDigest)};
  // The command reads the payload from this file, so it must be written first. check later writes
  // the same bytes again, which keeps the signature valid.
  writeFile(payload_path_, a.payload);
  writeFile(dir_.Path("key.pem"), key.PrivatePEM());
  const std::string command = "/usr/bin/openssl dgst -sha256 -sign '" + dir_.Path("key.pem") +
                              "' -out '" + dir_.Path("sig.bin") + "' '" + payload_path_ + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The tool writes raw DER bytes, while the annotation carries base64, just as for signatures
  // made by TestKey::Sign.
  a.annotations[kSignatureKey] = EncodeBase64(testsupport::ReadFile(dir_.Path("sig.bin")));
  EXPECT_TRUE(check(a, key));
}

TEST(VerifierLoad, RefusesWhatIsNotAnAcceptedPublicKey) {
  // The P-384 and 1024-bit keys are well formed and refused for their curve and size, so their
  // messages name the requirement. The private key is refused although a public key could be
  // derived from it. Both unusual keys are made here directly, as no other test needs them.
  const struct {
    const char* name;
    std::string pem;
    const char* error;
  } cases[] = {
      {"garbage", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
       "loading public key: "},
      {"empty", "", "loading public key: "},
      {"P-384 key", TestKey(KeyKind::kECDSAP384).PublicPEM(), "P-256"},
      {"1024-bit RSA key", TestKey(KeyKind::kRSA1024).PublicPEM(), "at least 2048 bits"},
      {"private key", keyOf(KeyKind::kECDSAP256).PrivatePEM(), "loading public key: "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ErrorOf([&] { Verifier::Load(c.pem); }), HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace depotsync::registry::signature
