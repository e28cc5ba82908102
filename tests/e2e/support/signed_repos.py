"""Signed repositories as makers publish them: a throw-away OpenPGP key in a
temporary GNUPGHOME signs an apt suite (InRelease cleartext-signed, Release.gpg
detached) or a yum repomd.xml (repomd.xml.asc), and the public key is exported
as the binary keyring that apt's signed-by= and gpgv read."""
import gzip
import shutil
import subprocess
import tempfile
from pathlib import Path


class Signer:
    def __init__(self, name="Maker <maker@example.invalid>"):
        # Short: gpg-agent's socket lives in the home directory.
        self.home = Path(tempfile.mkdtemp(prefix="dsgpg"))
        self.env = {"GNUPGHOME": str(self.home), "PATH": "/usr/bin:/bin"}
        self.gpg("--quick-gen-key", name, "ed25519", "sign", "never")

    def gpg(self, *args, stdin=None):
        return subprocess.run(["gpg", "--batch", "--quiet", "--yes", "--passphrase", "",
                               "--pinentry-mode", "loopback", *args],
                              env=self.env, input=stdin, check=True, capture_output=True).stdout

    def export(self, path: Path) -> Path:
        path.write_bytes(self.gpg("--export"))
        return path

    def clearsign(self, src: Path, dst: Path):
        self.gpg("--digest-algo", "SHA512", "--clearsign", "--output", str(dst), str(src))

    def detach(self, src: Path, dst: Path, armor=True):
        self.gpg(*(["--armor"] if armor else []), "--detach-sign", "--output", str(dst), str(src))

    def close(self):
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=self.env, capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)


def apt_reindex(repo: Path):
    """Packages (plain and gzip'd) per architecture and the suite's Release,
    written again with apt-ftparchive after the pool changed."""
    for arch in ("amd64", "i386"):
        d = repo / "dists/stable/main" / f"binary-{arch}"
        packages = subprocess.run(["apt-ftparchive", "--arch", arch, "packages", "pool"],
                                  cwd=repo, check=True, capture_output=True).stdout
        (d / "Packages").write_bytes(packages)
        (d / "Packages.gz").write_bytes(gzip.compress(packages, mtime=0))
    (repo / "dists/stable/Release").unlink()
    write_release(repo)


def write_release(repo: Path):
    """dists/stable/Release of the suite "stable" (main; amd64, i386) as
    apt-ftparchive writes it over what dists/stable holds now."""
    release = subprocess.run(
        ["apt-ftparchive", "-o", "APT::FTPArchive::Release::Suite=stable",
         "-o", "APT::FTPArchive::Release::Codename=stable",
         "-o", "APT::FTPArchive::Release::Architectures=amd64 i386",
         "-o", "APT::FTPArchive::Release::Components=main", "release", "dists/stable"],
        cwd=repo, check=True, capture_output=True).stdout
    (repo / "dists/stable/Release").write_bytes(release)


def sign_apt(repo: Path, signer: Signer, inrelease=True, detached=True):
    suite = repo / "dists/stable"
    for name in ("InRelease", "Release.gpg"):
        (suite / name).unlink(missing_ok=True)
    if inrelease:
        signer.clearsign(suite / "Release", suite / "InRelease")
    if detached:
        signer.detach(suite / "Release", suite / "Release.gpg")


def sign_yum(repo: Path, signer: Signer):
    repodata = repo / "repodata"
    signer.detach(repodata / "repomd.xml", repodata / "repomd.xml.asc")
