"""Debian's docker-registry on a free loopback port with TLS from the test CA,
authenticating by htpasswd (basic) or by tokens of a token service."""
import subprocess
from pathlib import Path

from .procs import HOST, free_port, stop_process, wait_listening

CONFIG = """\
version: 0.1
log:
  level: info
  accesslog:
    disabled: false
storage:
  filesystem:
    rootdirectory: {data}
  delete:
    enabled: true
http:
  addr: {host}:{port}
  tls:
    certificate: {server_cert}
    key: {server_key}
auth:
{auth}
"""
BASIC_AUTH = """\
  htpasswd:
    realm: depotsync-test
    path: {htpasswd}
"""
TOKEN_AUTH = """\
  token:
    realm: {realm}
    service: {service}
    issuer: {issuer}
    rootcertbundle: {bundle}
"""


def htpasswd(path: Path, users: dict):
    lines = [subprocess.run(["htpasswd", "-Bbn", u, p], check=True, capture_output=True,
                            text=True).stdout.strip() for u, p in users.items()]
    path.write_text("\n".join(lines) + "\n")


class Distribution:
    """One registry process; `auth` is the text of its "auth:" block."""

    def __init__(self, workdir: Path, certs: dict, auth: str):
        workdir.mkdir(parents=True, exist_ok=True)
        self.workdir = workdir
        self.log_path = workdir / "registry.log"
        for _ in range(5):
            self.port = free_port()
            conf = workdir / "config.yml"
            conf.write_text(CONFIG.format(data=workdir / "data", host=HOST, port=self.port,
                                          auth=auth, **certs))
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(["docker-registry", "serve", str(conf)],
                                             stdout=log, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL)
            try:
                wait_listening(self.port, self.proc)
                break
            except RuntimeError:
                if "address already in use" not in self.log_path.read_text():
                    raise
        self.address = f"{HOST}:{self.port}"

    def stop(self):
        stop_process(self.proc)


def basic_registry(workdir: Path, certs: dict, users: dict) -> Distribution:
    workdir.mkdir(parents=True, exist_ok=True)
    htpasswd(workdir / "htpasswd", users)
    return Distribution(workdir, certs, BASIC_AUTH.format(htpasswd=workdir / "htpasswd"))


def token_registry(workdir: Path, certs: dict, token_server) -> Distribution:
    return Distribution(workdir, certs, TOKEN_AUTH.format(
        realm=token_server.realm, service=token_server.service, issuer=token_server.issuer,
        bundle=token_server.signing.bundle))
