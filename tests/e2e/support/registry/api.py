"""A minimal client of the distribution API for the fixtures: answers basic
and bearer challenges, pushes blobs and manifests, reads manifests. Only for
seeding and inspecting registries; the program under test is never helped by it."""
import base64
import http.client
import json
import re
from urllib.parse import urlencode, urlsplit


def challenge_params(text: str) -> dict:
    return dict(re.findall(r'(\w+)="([^"]*)"', text))


class Api:
    def __init__(self, address: str, tls, user: str, password: str):
        self.address = address
        self.tls = tls
        self.basic = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.tokens = {}  # scope -> Authorization value

    def _send(self, method, url, body=None, headers=None, auth=None):
        parts = urlsplit(url)
        conn = http.client.HTTPSConnection(parts.netloc or self.address, context=self.tls, timeout=60)
        path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        all_headers = dict(headers or {})
        if auth:
            all_headers["Authorization"] = auth
        conn.request(method, path, body=body, headers=all_headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data

    def token(self, scope: str, challenge: str) -> str:
        """A bearer token for `scope` from the realm that `challenge` names."""
        p = challenge_params(challenge)
        url = p["realm"] + "?" + urlencode({"service": p.get("service", ""), "scope": scope})
        resp, data = self._send("GET", url, auth=self.basic)
        if resp.status != 200:
            raise RuntimeError(f"token request {url}: {resp.status}")
        return json.loads(data)["token"]

    def request(self, method, path, scope, body=None, headers=None):
        """Sends one request, authenticated for `scope` ("repository:NAME:ACTIONS")."""
        url = f"https://{self.address}{path}" if path.startswith("/") else path
        resp, data = self._send(method, url, body, headers, self.tokens.get(scope))
        if resp.status == 401:
            challenge = resp.getheader("Www-Authenticate", "")
            if challenge.lower().startswith("basic"):
                self.tokens[scope] = self.basic
            else:
                self.tokens[scope] = "Bearer " + self.token(scope, challenge)
            resp, data = self._send(method, url, body, headers, self.tokens[scope])
        return resp, data

    def push_blob(self, repo: str, digest: str, data: bytes):
        scope = f"repository:{repo}:pull,push"
        resp, _ = self.request("POST", f"/v2/{repo}/blobs/uploads/", scope)
        if resp.status != 202:
            raise RuntimeError(f"upload start {repo}: {resp.status}")
        location = resp.getheader("Location")
        sep = "&" if "?" in location else "?"
        resp, _ = self.request("PUT", location + sep + urlencode({"digest": digest}), scope, data,
                               {"Content-Type": "application/octet-stream"})
        if resp.status != 201:
            raise RuntimeError(f"blob upload {repo} {digest}: {resp.status}")

    def push_manifest(self, repo: str, reference: str, data: bytes, media_type: str):
        resp, body = self.request("PUT", f"/v2/{repo}/manifests/{reference}",
                                  f"repository:{repo}:pull,push", data, {"Content-Type": media_type})
        if resp.status != 201:
            raise RuntimeError(f"manifest {repo}:{reference}: {resp.status} {body[:300]!r}")
        return resp.getheader("Docker-Content-Digest")

    def manifest(self, repo: str, reference: str, media_type: str) -> bytes:
        resp, data = self.request("GET", f"/v2/{repo}/manifests/{reference}",
                                  f"repository:{repo}:pull", headers={"Accept": media_type})
        if resp.status != 200:
            raise RuntimeError(f"manifest {repo}:{reference}: {resp.status}")
        return data

    def catalog(self):
        """Every repository of the registry."""
        resp, data = self.request("GET", "/v2/_catalog?n=1000", "registry:catalog:*")
        if resp.status != 200:
            raise RuntimeError(f"catalog: {resp.status}")
        return json.loads(data)["repositories"] or []

    def tags(self, repo: str):
        resp, data = self.request("GET", f"/v2/{repo}/tags/list", f"repository:{repo}:pull")
        if resp.status == 404:  # blobs only, no tag yet
            return []
        if resp.status != 200:
            raise RuntimeError(f"tags of {repo}: {resp.status}")
        return json.loads(data)["tags"] or []

    def has_blob(self, repo: str, digest: str) -> bool:
        resp, _ = self.request("HEAD", f"/v2/{repo}/blobs/{digest}", f"repository:{repo}:pull")
        return resp.status == 200
