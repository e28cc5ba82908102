"""Orders of the delivery service for end-to-end tests: the nginx mutual-TLS
fixture serving a document root, and builders that write the order files of
an older order (entitlements version "2" with its repository list) and of an
Orvane 4 order (version "3": master cadence, cadence files, deployable-unit
files) below a prefix of that root."""
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

FIXTURE = Path(__file__).resolve().parents[2] / "fixtures" / "mtls_server.py"

# nginx directives that serve everything below /slow/ at 256 KiB/s: a run over
# an order there lasts long enough to be overlapped, interrupted or watched.
SLOW_PREFIX = "location ^~ /slow/ { limit_rate 256k; }\n"


class MtlsServer:
    """nginx with ssl_verify_client on 127.0.0.1; stopped by its PID."""

    def __init__(self, workdir: Path, extra_conf: str = "", http2: bool = False):
        """`extra_conf`: nginx directives added to the server block (rate limits, faults);
        `http2`: offer h2 through ALPN beside HTTP/1.1."""
        self.workdir = workdir
        cert_cache = Path(os.environ.get("DS_BINARY_DIR", str(workdir))) / "test-fixtures" / "mtls-certs"
        extra = []
        if extra_conf:
            conf = workdir / "extra.conf"
            conf.write_text(extra_conf)
            extra = ["--extra-conf", str(conf)]
        if http2:
            extra.append("--http2")
        out = subprocess.run([sys.executable, str(FIXTURE), "start", "--workdir", str(workdir),
                              "--certs", str(cert_cache), *extra],
                             check=True, capture_output=True, text=True).stdout
        self.info = json.loads(out)
        self.url = self.info["url"]
        self.docroot = Path(self.info["docroot"])

    def stop(self):
        subprocess.run([sys.executable, str(FIXTURE), "stop", "--workdir", str(self.workdir)],
                       check=True)

    def requests(self, prefix=""):
        """Request URIs of the access log that start with `prefix`, prefix removed."""
        log = Path(self.info["access_log"])
        if not log.exists():
            return []
        uris = []
        for line in log.read_text().splitlines():
            uri = line.split()[4]
            if uri.startswith(prefix):
                uris.append(uri[len(prefix):])
        return uris

    def log_lines(self):
        """How many requests the access log holds so far."""
        log = Path(self.info["access_log"])
        return len(log.read_bytes().splitlines()) if log.exists() else 0

    def wait_log_lines(self, since=0):
        """The access log's lines after the first `since`, once no more arrive
        (nginx logs a request just after answering it)."""
        log = Path(self.info["access_log"])
        lines, quiet = [], 0
        for _ in range(100):
            now = log.read_text().splitlines()[since:] if log.exists() else []
            quiet = quiet + 1 if len(now) == len(lines) else 0
            lines = now
            if quiet == 3:
                break
            time.sleep(0.1)
        return lines

    def remote_args(self, prefix, mirror):
        return mirror_args(f"{self.url}/{prefix}", self.info, mirror)


def mirror_args(url, info, mirror):
    """The options that point a remote command at `url` with the fixture's
    certificates and at the local mirror directory `mirror`."""
    return ["--url", url, "--cacert", info["ca"], "--cert", info["client_pem"], "--path", str(mirror)]


class Order:
    """The files of one order below `root` (a document-root prefix)."""

    def __init__(self, root: Path):
        self.root = root
        self.files = {}

    def put(self, path: str, content):
        """Writes one file; a path that climbs out of the order is only recorded."""
        data = content if isinstance(content, bytes) else content.encode()
        self.files[path] = data
        if ".." in path.split("/"):
            return data
        target = self.root / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        return data


def v2_order(root: Path, repos, registry=None, declarations=b'{"groups":[]}\n'):
    """An order listing `repos` directly; `registry` is a dict or None (no block)."""
    order = Order(root)
    doc = {"version": "2", "repoList": [{"repoPath": r} for r in repos]}
    if registry is not None:
        doc["registry"] = registry
    order.put("/entitlements.json", json.dumps(doc, indent=1))
    order.put("/location_group_declarations.json", declarations)
    return order


def v2_image_order(root: Path, repos: dict, registry: dict, digests: dict):
    """An order of "docker" repositories r/x/NAMESPACE, each with its image list.
    `repos`: namespace -> {image name: [tags]}; `digests`: "namespace/name:tag" ->
    manifest digest (a tag without one is listed under a made-up id)."""
    order = v2_order(root, [f"r/x/{ns}" for ns in repos], registry=registry)
    for namespace, names in repos.items():
        entries = []
        for name, tags in names.items():
            manifests = []
            for tag in tags:
                digest = digests.get(f"{namespace}/{name}:{tag}") or \
                    "sha256:" + hashlib.sha256(tag.encode()).hexdigest()
                manifests.append({"manifest_id": digest, "tags": [tag]})
            entries.append({"name": f"acme/{name}", "manifests": manifests})
        order.put(f"/r/x/{namespace}/image_list.json", json.dumps({"images": entries}))
    return order


def v3_order(root: Path, cadences, registry=None, mc_path="/cadences/mc.json"):
    """An Orvane 4 order. `cadences`: list of dicts with name, version, support
    (default "SUPPORTED"), releases_path (optional) and releases: {release id:
    [units]}, a unit being a repository path (a "repo" unit of that reference) or
    a dict of unit fields (an image unit: unitType "docker_tag" with its unitPath,
    unitName and unitTag); each release's unit file lies at <cadence dir>/<id>.json."""
    order = Order(root)
    doc = {"version": "3", "masterCadence": mc_path}
    if registry is not None:
        doc["registry"] = registry
    order.put("/entitlements.json", json.dumps(doc))
    entries = []
    for c in cadences:
        base = f"/cadences/{c['name']}-{c['version']}"
        releases_path = c.get("releases_path", base + ".json")
        entries.append({"name": c["name"], "version": c["version"], "releases": releases_path,
                        "supportLevel": c.get("support", "SUPPORTED"), "visibility": "public"})
        releases = []
        for rel_id, refs in c["releases"].items():
            du_path = c.get("du_paths", {}).get(rel_id, f"{base}/{rel_id}.json")
            releases.append({"duList": du_path, "release": rel_id})
            units = [ref if isinstance(ref, dict) else
                     {"unitName": ref.rsplit("/", 1)[-1], "unitPath": "units/" + rel_id,
                      "unitRef": ref, "unitTag": "", "unitType": "repo"} for ref in refs]
            order.put(du_path, json.dumps({"name": c["name"], "version": c["version"],
                                           "release": rel_id, "deployableUnits": units},
                                          indent=2))
        order.put(releases_path, json.dumps({"name": c["name"], "version": c["version"],
                                             "releases": releases}))
    order.put(mc_path, json.dumps({"cadenceRepo": "cr", "name": "mc", "cadences": entries}))
    return order
