#!/usr/bin/env bash
# Two builds of depotsync side by side on one synthetic yum repository of
# COUNT packages x SIZE bytes (default 2,000 x 200 KB) served by the nginx
# mutual-TLS test fixture on loopback, default workers: the first full mirror
# and the no-op re-run (hyperfine, runs of the two builds alternating), so that
# a change can show that it leaves both figures within noise.
#   bench/builds_compare.sh BUILD_BEFORE BUILD_AFTER [COUNT] [SIZE]
# RUNS (default 5) sets the run count of each measurement.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
before=$(realpath "$1")/depotsync
after=$(realpath "$2")/depotsync
count=${3:-2000}
size=${4:-204800}
runs=${RUNS:-5}
for bin in "$before" "$after"; do
  [ -x "$bin" ] || { echo "build depotsync first: $bin" >&2; exit 1; }
done

work=$(mktemp -d /tmp/builds_compare.XXXXXX)
service="$work/service"
cleanup() {
  [ -f "$service/server.json" ] && python3 "$src/tests/fixtures/mtls_server.py" stop --workdir "$service"
  rm -rf "$work"
}
trap cleanup EXIT

repo_path=r/bench/bench-1.0-x86_64_bench_linux_9-yum
docroot="$service/docroot"
mkdir -p "$docroot"
echo "generating $count packages x $size bytes ..."
python3 "$here/gen_yum_repo.py" "$docroot/$repo_path" "$count" "$size"
printf '{"version":"2","repoList":[{"repoPath":"%s"}]}\n' "$repo_path" >"$docroot/entitlements.json"
echo '{}' >"$docroot/location_group_declarations.json"
python3 "$src/tests/fixtures/mtls_server.py" start --workdir "$service" --certs "$work/certs" \
  --docroot "$docroot" >/dev/null
url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$service/server.json")
export HOME="$work/home"
mkdir -p "$HOME"

run() {  # BINARY MIRROR_DIR
  echo "$1 --log-file $work/ds.log mirror --no-progress --url $url --cacert $work/certs/ca.pem \
--cert $work/certs/client.pem --path $2"
}

echo "== first full mirror ($count x $size B)"
hyperfine -r "$runs" -N --export-json "$work/first.json" \
  -p "rm -rf $work/m-before" -n before "$(run "$before" "$work/m-before")" \
  -p "rm -rf $work/m-after" -n after "$(run "$after" "$work/m-after")"

echo "== no-op re-run"
$(run "$before" "$work/m-before") >/dev/null 2>&1
$(run "$after" "$work/m-after") >/dev/null 2>&1
hyperfine -r "$((runs * 2))" -w 1 -N --export-json "$work/noop.json" \
  -n before "$(run "$before" "$work/m-before")" -n after "$(run "$after" "$work/m-after")"

python3 - "$work/first.json" "$work/noop.json" <<'PY'
import json, sys
for label, path in (("first mirror", sys.argv[1]), ("no-op re-run", sys.argv[2])):
    r = {x["command"]: x for x in json.load(open(path))["results"]}
    b, a = r["before"], r["after"]
    print(f"{label:13s} before {b['mean']:.3f} s ± {b['stddev'] or 0:.3f}, "
          f"after {a['mean']:.3f} s ± {a['stddev'] or 0:.3f} ({a['mean'] / b['mean']:.2f}x of before)")
PY
