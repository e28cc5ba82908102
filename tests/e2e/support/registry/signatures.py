"""Container signatures as the signing tool of the maker stores them: an OCI
manifest of artifact type "application/vnd.dev.cosign.artifact.sig.v1+json"
with the empty configuration and one simple-signing payload layer whose
annotation holds the base64 signature. Keys and signatures are made with the
openssl command (P-256 and RSA over SHA-256, Ed25519 over the raw payload)."""
import base64
import json
import subprocess
from dataclasses import dataclass
from pathlib import Path

from .images import OCI_MANIFEST, sha256

SIG_ARTIFACT = "application/vnd.dev.cosign.artifact.sig.v1+json"
SIMPLE_SIGNING = "application/vnd.dev.cosign.simplesigning.v1+json"
EMPTY_CONFIG = "application/vnd.oci.empty.v1+json"
SIG_ANNOTATION = "dev.cosignproject.cosign/signature"
TIMESTAMP_ANNOTATION = "dev.sigstore.cosign/rfc3161timestamp"
KEY_TYPES = {
    "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "ed25519": ["-algorithm", "ED25519"],
}


def openssl(*args, data: bytes = None) -> bytes:
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


@dataclass
class Key:
    kind: str
    private: Path
    public: Path

    def sign(self, payload: Path) -> bytes:
        if self.kind == "ed25519":
            return openssl("pkeyutl", "-sign", "-inkey", str(self.private), "-rawin", "-in", str(payload))
        return openssl("dgst", "-sha256", "-sign", str(self.private), str(payload))


def make_key(directory: Path, kind: str) -> Key:
    directory.mkdir(parents=True, exist_ok=True)
    private, public = directory / f"{kind}.key", directory / f"{kind}.pub"
    openssl("genpkey", *KEY_TYPES[kind], "-out", str(private))
    openssl("pkey", "-in", str(private), "-pubout", "-out", str(public))
    return Key(kind, private, public)


def payload(reference: str, image_digest: str) -> bytes:
    return json.dumps({"critical": {"identity": {"docker-reference": reference},
                                    "image": {"docker-manifest-digest": image_digest},
                                    "type": "cosign container image signature"},
                       "optional": None}, separators=(",", ":")).encode()


@dataclass
class Signature:
    """A signature manifest as it was pushed: its bytes, digest and blobs."""
    manifest: bytes
    payload: bytes

    @property
    def digest(self) -> str:
        return sha256(self.manifest)

    @property
    def descriptor(self) -> dict:
        artifact = json.loads(self.manifest).get("artifactType", SIG_ARTIFACT)
        return {"mediaType": OCI_MANIFEST, "digest": self.digest, "size": len(self.manifest),
                "artifactType": artifact}

    @property
    def blobs(self):
        return [sha256(self.payload), sha256(b"{}")]


def signature_manifest(key: Key, work: Path, reference: str, claimed_digest: str,
                       extra_annotations=None) -> Signature:
    """Signs a payload that claims `claimed_digest` with `key`."""
    body = payload(reference, claimed_digest)
    work.mkdir(parents=True, exist_ok=True)
    payload_file = work / f"payload-{sha256(body)[7:]}"
    payload_file.write_bytes(body)
    annotations = {SIG_ANNOTATION: base64.b64encode(key.sign(payload_file)).decode()}
    annotations.update(extra_annotations or {})
    doc = {"schemaVersion": 2, "mediaType": OCI_MANIFEST, "artifactType": SIG_ARTIFACT,
           "config": {"mediaType": EMPTY_CONFIG, "digest": sha256(b"{}"), "size": 2},
           "layers": [{"mediaType": SIMPLE_SIGNING, "digest": sha256(body), "size": len(body),
                       "annotations": annotations}]}
    return Signature(json.dumps(doc, separators=(",", ":")).encode(), body)


def tag_signature(keys, work: Path, reference: str, claimed_digest: str) -> Signature:
    """The signing tool's tag manifest "sha256-<hex>.sig": no artifact type, one
    simple-signing layer per key, each with its signature over the same payload."""
    body = payload(reference, claimed_digest)
    work.mkdir(parents=True, exist_ok=True)
    payload_file = work / f"payload-{sha256(body)[7:]}"
    payload_file.write_bytes(body)
    layers = [{"mediaType": SIMPLE_SIGNING, "digest": sha256(body), "size": len(body),
               "annotations": {SIG_ANNOTATION: base64.b64encode(k.sign(payload_file)).decode()}}
              for k in keys]
    doc = {"schemaVersion": 2, "mediaType": OCI_MANIFEST,
           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                      "digest": sha256(b"{}"), "size": 2},
           "layers": layers}
    return Signature(json.dumps(doc, separators=(",", ":")).encode(), body)


def with_subject(sig: Signature, subject: dict, artifact_type: str = None) -> Signature:
    """`sig` as pushed through the referrers API: with a "subject" (and another
    artifact type when given)."""
    doc = json.loads(sig.manifest)
    doc["subject"] = subject
    if artifact_type:
        doc["artifactType"] = artifact_type
    return Signature(json.dumps(doc, separators=(",", ":")).encode(), sig.payload)


def tag_name(digest: str) -> str:
    """The tag that stands for `digest` ("sha256-<hex>")."""
    return digest.replace(":", "-", 1)


def push_signature(api, repo: str, sig: Signature):
    """Stores the signature in `repo` through the plain distribution API, by digest."""
    api.push_blob(repo, sha256(b"{}"), b"{}")
    api.push_blob(repo, sha256(sig.payload), sig.payload)
    api.push_manifest(repo, sig.digest, sig.manifest, OCI_MANIFEST)
