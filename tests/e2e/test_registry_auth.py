"""Registry authentication as `mirror ccopy` meets it: one token per repository
and access class per run, fetched again once expired; refused credentials and
tokens; malformed challenges; a plain-http token realm; and debug logs that
never hold a password or a token."""
import base64

import pytest

from support.registry.run import ccopy
from support.registry.seed import registry_world, world  # noqa: F401  (pytest fixtures)
from support.registry.token_server import TokenServer


def token_scopes(world):
    """The scopes of each token request, each scope's actions sorted: the
    registry writes the actions of its own challenge in no fixed order."""

    def normal(scope):
        kind, name, actions = scope.rsplit(":", 2)
        return f"{kind}:{name}:{','.join(sorted(actions.split(',')))}"

    return [[normal(s) for s in r.scopes] for r in world.token.requests()]


def test_one_token_per_repository_and_access_class(ds, world, tmp_path):
    app1 = world.image("app1")
    world.list_signatures(app1, ["p256"])
    assert ccopy(ds, world, tmp_path, world.location(app1)).code == 0
    assert token_scopes(world) == [["repository:ns/app:pull"]]
    query = world.token.requests()[0].query
    assert query["client_id"] == ["depotsync"] and query["service"] == [world.token.service]
    assert world.token.requests()[0].user == world.source_user[0]

    # A push: the HEADs read, the upload and the manifest write ("push" added).
    world.token.reset()
    r = ccopy(ds, world, tmp_path, world.location(app1), f"{world.front.address}/ns/app:copy")
    assert r.code == 0, r.err
    assert sorted(token_scopes(world)) == [["repository:ns/app:pull"], ["repository:ns/app:pull,push"]]


@pytest.mark.parametrize("expires_in, token_requests", [
    (2, 2),      # expired while the first blob was delayed: fetched again
    (300, 1),
    (None, 1),   # no "expires_in": valid for the whole run
])
def test_an_expired_token_is_fetched_again(ds, world, tmp_path, expires_in, token_requests):
    """The first blob's answer is held back longer than a short-lived token lives;
    the requests before and after it are quick, well within its lifetime."""
    image = world.image("app1")
    world.token.reset(expires_in=expires_in)
    world.front.fault("delay", "GET", f"/blobs/{image.blobs[0]}$", seconds=3)
    r = ccopy(ds, world, tmp_path, world.location(image))
    assert r.code == 0, r.err
    assert token_scopes(world) == [["repository:ns/app:pull"]] * token_requests


@pytest.mark.parametrize("password, setup, message", [
    ("wrong", None, "error fetching auth token https://{front}/v2/ns/app/manifests/1.0 401"),
    (None, lambda w: w.token.fail(500),
     "error fetching auth token https://{front}/v2/ns/app/manifests/1.0 500"),
    (None, lambda w: w.token.fail("non-json"), "Error: "),
    # A registry that refuses a token it has just been given.
    (None, lambda w: w.front.fault("unauth", "GET", "/blobs/", times=None), "failed to re-auth"),
])
def test_refused_credentials_and_tokens(ds, world, tmp_path, password, setup, message):
    if setup:
        setup(world)
    creds = (world.source_user[0], password) if password else None
    r = ccopy(ds, world, tmp_path, world.location(world.image("app1")), creds=creds)
    assert r.code == 255
    assert message.format(front=world.front.address) in r.err


def test_basic_credentials_refused_by_the_registry(ds, world, tmp_path):
    image = world.image("plain")
    assert ccopy(ds, world, tmp_path, world.location(image, via_front=False)).code == 0
    r = ccopy(ds, world, tmp_path, world.location(image), f"{world.dest.address}/ns/plain:1.0",
              creds=(world.dest_user[0], "wrong"))
    assert r.code == 255
    assert "failed to re-auth" in r.err


REALM = 'realm="https://{token}/token"'


@pytest.mark.parametrize("challenge, message", [
    ('Digest realm="x"', 'non Bearer tokens not supported, found "Digest realm="x""'),
    ('bearer ' + REALM, 'non Bearer tokens not supported, found "bearer realm='),
    ('Bearer ' + REALM + ',service="a b"', "found more than two part splitting Bearer realm="),
    ('Bearer ' + REALM + ',service="s",scope="repository:ns/app"',
     'failed to parse scope: "repository:ns/app"'),
    ('Bearer ' + REALM + ',scope="repository:ns/app:pull",error="insufficient_scope"',
     "error authenticating to registry: insufficient_scope"),
    ("Bearer", "Error: "),
    ("Bearer realm", "Error: "),
])
def test_malformed_challenges(ds, world, tmp_path, challenge, message):
    challenge = challenge.format(token=world.token.server.address)
    world.front.fault("challenge", "GET", "/manifests/", times=None, challenge=challenge)
    r = ccopy(ds, world, tmp_path, world.location(world.image("app1")))
    assert r.code == 255
    assert message.format(token=world.token.server.address) in r.err
    assert world.token.requests() == []


def test_plain_http_token_realm_is_refused(ds, world, tmp_path):
    (tmp_path / "plain").mkdir()
    plain = TokenServer(world.certs, tmp_path / "plain", dict([world.source_user]), world.token.service,
                        world.token.issuer, tls=False)
    try:
        world.front.fault("challenge", "GET", "/manifests/", times=None,
                          challenge=f'Bearer realm="{plain.realm}",service="{plain.service}",'
                                    'scope="repository:ns/app:pull"')
        r = ccopy(ds, world, tmp_path, world.location(world.image("app1")))
        assert r.code == 255 and "Error: " in r.err
        assert plain.log == []
    finally:
        plain.stop()


def test_debug_logs_hold_no_password_and_no_token(ds, world, tmp_path):
    image = world.image("app1")
    world.list_signatures(image, ["p256"])
    pull = ccopy(ds, world, tmp_path, world.location(image), key=world.keys["p256"], debug=True)
    assert pull.code == 0, pull.err
    push = ccopy(ds, world, tmp_path, world.location(image), f"{world.dest.address}/ns/debug:1.0",
                 creds=world.dest_user, debug=True)
    assert push.code == 0, push.err
    log = ds.log_file.read_text()
    assert "/v2/ns/app/manifests/1.0" in log and "/v2/ns/debug/manifests/1.0" in log
    secrets = [world.source_user[1], world.dest_user[1]]
    secrets += [base64.b64encode(":".join(u).encode()).decode() for u in (world.source_user, world.dest_user)]
    secrets += world.token.tokens
    # Each token also without its signature part, in case a dump cut it.
    secrets += [t.rsplit(".", 1)[0] for t in world.token.tokens]
    for text in (log, pull.err, push.err):
        assert [s for s in secrets if s in text] == []
