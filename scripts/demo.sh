#!/usr/bin/env bash
# The main job: installs what is missing, builds depotsync, starts a local demo
# delivery service (nginx with mutual TLS: a generated CA, server and client
# certificate) serving a small order with one yum and one apt repository built
# from real packages, mirrors the order into the named directory, verifies the
# mirror, and stops the service.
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

work=$(mktemp -d)
service="$work/service"
stop() {
  [ -f "$service/server.json" ] && python3 tests/fixtures/mtls_server.py stop --workdir "$service"
  rm -rf "$work"
}
trap stop EXIT

echo "== starting the demo delivery service"
python3 tests/fixtures/mtls_server.py start --workdir "$service" --certs "$work/certs" \
  --docroot "$service/docroot" >/dev/null
bash scripts/demo/make_order.sh "$service/docroot"
url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$service/server.json")
echo "   $url (client certificate required)"

# Settings and the log stay in the demo's own directory, not the user's home.
export HOME="$work/home"
mkdir -p "$HOME"
ds=(./build/depotsync --log-file "$work/depotsync.log")
remote=(--url "$url" --cacert "$work/certs/ca.pem" --cert "$work/certs/client.pem")

echo "== depotsync list remote repos"
"${ds[@]}" list remote repos "${remote[@]}" --path "$mirror"
echo "== depotsync mirror --path $mirror"
"${ds[@]}" mirror "${remote[@]}" --path "$mirror"
echo "== depotsync verify --path $mirror"
"${ds[@]}" verify --path "$mirror"
echo "== mirrored files"
(cd "$mirror" && find . -type f | sort)
