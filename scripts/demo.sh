#!/usr/bin/env bash
# The main job: installs what is missing, builds depotsync, then
#  - starts a local demo delivery service (nginx with mutual TLS: a generated CA,
#    server and client certificate) and two local registries (the maker's, with
#    token auth, and the customer's, with a password), all on 127.0.0.1;
#  - serves a small order: one yum and one apt repository built from real
#    packages, and one "docker" repository whose image list names single-platform
#    images seeded into the maker's registry (one of them signed);
#  - mirrors the repositories into the named directory and verifies them, mirrors
#    the images into the customer's registry and verifies the image cache, and
#    shows a mirrored tag as skopeo sees it;
#  - uses the mirror the way its clients do: dnf and apt-get read the mirrored
#    repositories from file:// sources with scratch state directories;
#  - stops every server it started, by PID.
#   scripts/demo.sh [MIRROR_DIR]      (default: ./demo-mirror)
set -euo pipefail
if [ $# -gt 1 ]; then
  echo "usage: scripts/demo.sh [MIRROR_DIR]" >&2
  exit 2
fi
mirror=$(realpath -m "${1:-demo-mirror}")
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake -S . -B build -DDS_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target depotsync
started=$(date +%s)

yum_path=r/demo/greeter-1.0-x86_64_demo_linux_9-yum
apt_path=r/demo/greeter-1.0-amd64_demo_linux_12-apt
docker_path=r/demo/greeter-1.0-amd64_demo_linux_12-docker
work=$(mktemp -d)
service="$work/service"
registries="$work/registries"
registries_pid=
stop() {
  # The registries' process stops the servers it started when it gets SIGTERM;
  # the wait for it is bounded, so an interrupt never leaves the demo hanging.
  if [ -n "$registries_pid" ]; then
    kill "$registries_pid" 2>/dev/null || true
    for _ in $(seq 200); do
      kill -0 "$registries_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  [ -f "$service/server.json" ] && python3 tests/fixtures/mtls_server.py stop --workdir "$service"
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

# The registry fixtures keep their certificates below $DS_BINARY_DIR/test-fixtures;
# the delivery service takes the same ones, so one CA stands behind every server.
certs="$work/test-fixtures/mtls-certs"
echo "== starting the demo delivery service"
python3 tests/fixtures/mtls_server.py start --workdir "$service" --certs "$certs" \
  --docroot "$service/docroot" >/dev/null
url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$service/server.json")
echo "   $url (client certificate required)"

echo "== starting the registries and seeding the maker's with images"
DS_BINARY_DIR="$work" python3 scripts/demo/registries.py serve --workdir "$registries" \
  --docroot "$service/docroot" --repo-path "$docker_path" &
registries_pid=$!
for _ in $(seq 600); do
  [ -f "$registries/registries.json" ] && break
  kill -0 "$registries_pid" 2>/dev/null || { echo "the registries did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$registries/registries.json" ] || { echo "the registries did not start in 60 s" >&2; exit 1; }
# What the registries' process wrote, read once: the order's registry block (to
# make_order.sh), skopeo's login file for the destination, and one line per field.
image="${docker_path##*/}/greeter:1.1.0-1.1"
{
  read -r source_host
  read -r dest
  read -r dest_user
  read -r dest_password
  read -r signing_key
  read -r skopeo_policy
  read -r skopeo_certs
  read -r source_digest
} < <(python3 - "$registries/registries.json" "$work" "$image" <<'PY'
import base64, json, sys
info = json.load(open(sys.argv[1]))
work, image = sys.argv[2], sys.argv[3]
json.dump(info["registry"], open(f"{work}/registry-block.json", "w"))
login = base64.b64encode(f"{info['dest_user']}:{info['dest_password']}".encode()).decode()
json.dump({"auths": {info["dest"]: {"auth": login}}}, open(f"{work}/auth.json", "w"))
for value in (info["registry"]["location"], info["dest"], info["dest_user"], info["dest_password"],
              info["key"], info["policy"], info["cert_dir"], info["images"][image]):
    print(value)
PY
)
bash scripts/demo/make_order.sh "$service/docroot" "$docker_path" "$work/registry-block.json"
echo "   maker's registry https://$source_host (token auth), customer's registry https://$dest (password)"

# Settings and the log stay in the demo's own directory, not the user's home. The
# registries' certificates come from the demo's CA, which depotsync trusts through
# SSL_CERT_FILE; the delivery service's too, through --cacert.
export HOME="$work/home"
mkdir -p "$HOME"
export SSL_CERT_FILE="$certs/ca.pem"
ds=(./build/depotsync --log-file "$work/depotsync.log")
remote=(--url "$url" --cacert "$certs/ca.pem" --cert "$certs/client.pem")

echo "== depotsync list remote repos"
"${ds[@]}" list remote repos "${remote[@]}" --path "$mirror"
echo "== depotsync list remote docker tags"
"${ds[@]}" list remote docker tags "${remote[@]}" --path "$mirror"
echo "== depotsync mirror --path $mirror"
"${ds[@]}" mirror "${remote[@]}" --path "$mirror"
# The maker's public keyring, as an order's papers would carry it.
keyring="$work/demo-archive-keyring.gpg"
cp "$service/docroot/keys/demo-archive-keyring.gpg" "$keyring"
echo "== depotsync verify --path $mirror --apt-keyring $keyring"
"${ds[@]}" verify --path "$mirror" --apt-keyring "$keyring"

echo "== depotsync mirror registry --destination https://$dest/demo"
# The customer's registry login comes from the environment, not the command line.
ZAV_DEPOTSYNC_USERNAME=$dest_user ZAV_DEPOTSYNC_PASSWORD=$dest_password \
  "${ds[@]}" mirror registry "${remote[@]}" --path "$mirror" --destination "https://$dest/demo" \
  --container-signing-key "$signing_key"
echo "== depotsync verify registry --path $mirror"
"${ds[@]}" verify registry --path "$mirror"

echo "== skopeo inspect docker://$dest/demo/$image"
skopeo=(skopeo --policy "$skopeo_policy")
inspect=(inspect --cert-dir "$skopeo_certs" --authfile "$work/auth.json" "docker://$dest/demo/$image")
"${skopeo[@]}" "${inspect[@]}" | tee "$work/inspect.json"
mirrored=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["Digest"])' "$work/inspect.json")
echo "   digest at the maker's registry: $source_digest"
echo "   digest at the customer's:       $mirrored"
[ "$mirrored" = "$source_digest" ]
multi="${docker_path##*/}/portal:2.0.0-1.1"
echo "== skopeo inspect --raw docker://$dest/demo/$multi (a multi-platform image)"
"${skopeo[@]}" inspect --raw --cert-dir "$skopeo_certs" --authfile "$work/auth.json" \
  "docker://$dest/demo/$multi" | python3 -c '
import hashlib, json, sys
raw = sys.stdin.buffer.read()
source = json.load(open(sys.argv[1]))["images"][sys.argv[2]]
print("   index digest at the customer\x27s:", "sha256:" + hashlib.sha256(raw).hexdigest(),
      "(the maker\x27s:", source + ")")
assert "sha256:" + hashlib.sha256(raw).hexdigest() == source
for m in json.loads(raw)["manifests"]:
    p = m.get("platform", {})
    print("  ", m["digest"][:19], "/".join(filter(None, (p.get("os"), p.get("architecture"), p.get("variant")))),
          m.get("annotations", {}).get("vnd.docker.reference.type", ""))' "$registries/registries.json" "$multi"

echo "== dnf repoquery and dnf download from file://$mirror/$yum_path"
# dnf reads only the mirrored repository; its cache, state and log go to scratch
# directories. The demo's packages carry no signature, so there is none to check.
dnfdir="$work/dnf"
mkdir -p "$dnfdir/downloads"
printf '[main]\ncachedir=%s/cache\npersistdir=%s/state\nlogdir=%s/log\nreposdir=%s/repos.d\n' \
  "$dnfdir" "$dnfdir" "$dnfdir" "$dnfdir" >"$dnfdir/dnf.conf"
dnf=(dnf -q --config "$dnfdir/dnf.conf" --setopt=gpgcheck=0 --releasever 9
  --repofrompath "demo,file://$mirror/$yum_path" --repo demo)
"${dnf[@]}" repoquery
"${dnf[@]}" download --destdir "$dnfdir/downloads" greeter farewell
(cd "$dnfdir/downloads" && ls)

echo "== apt-get download from file:$mirror/$apt_path"
# apt reads only the mirrored repository, with its lists, cache and status in
# scratch directories, and fetches as the user running the demo (the scratch
# directories are private to it). The maker signed the suite and the mirror
# carries its InRelease and Release.gpg, so apt checks them against the maker's
# keyring named for this one source (signed-by=), as a client of the mirror would.
aptdir="$work/apt"
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/parts" \
  "$aptdir/sources.list.d" "$aptdir/downloads"
: >"$aptdir/status"
echo "deb [signed-by=$keyring] file:$mirror/$apt_path stable main" >"$aptdir/sources.list"
apt=(apt-get -q -o Dir::State::Lists="$aptdir/lists" -o Dir::State::status="$aptdir/status"
  -o Dir::Cache="$aptdir/cache" -o Dir::Etc::SourceList="$aptdir/sources.list"
  -o Dir::Etc::SourceParts="$aptdir/sources.list.d" -o Dir::Etc::Parts="$aptdir/parts"
  -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts="$aptdir/parts"
  -o APT::Architecture=amd64 -o APT::Architectures=amd64 -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)")
"${apt[@]}" update
(cd "$aptdir/downloads" && "${apt[@]}" download greeter farewell && ls)

echo "== done in $(($(date +%s) - started)) s after the build"
