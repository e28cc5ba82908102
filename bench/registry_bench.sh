#!/usr/bin/env bash
# Whole-program figures of image pull and push against Debian's docker-registry
# (loopback, TLS from the test CA), one image with one random layer of SIZE_MIB
# (default 512 MiB):
#   bench/registry_bench.sh [BUILD_DIR] [SIZE_MIB]
# (a) pull: `depotsync mirror ccopy` into an empty cache from the token-auth
#     registry (directly, no front) against curl fetching the same layer blob
#     with a bearer token of the same token service, piped to sha256sum
#     (hyperfine, cache emptied before every run); the throughput ratio
#     curl/depotsync must be >= 0.85. Peak RSS of one pull (/usr/bin/time -v)
#     must stay below 40 MB.
# (b) push: `depotsync mirror ccopy` of the cached image into a new repository
#     of the basic-auth registry on every run (nothing there yet) against curl
#     starting an upload (POST) and sending the layer in one streamed PUT; peak
#     RSS of one push.
# Temporary data lives below $TMPDIR (default /work/tmp-bench) and is removed at
# the end, also on failure. RUNS (default 3) sets hyperfine's run count.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=$(realpath "${1:-$src/build}")
size_mib=${2:-512}
bin="$build/depotsync"
runs=${RUNS:-3}
[ -x "$bin" ] || { echo "build depotsync first: $bin" >&2; exit 1; }

. "$here/registry_stack.sh"
bench_workdir registry_bench

echo "seeding one image with a ${size_mib} MiB random layer ..."
start_registry_stack --layer-mib "$size_mib"
source_reg=$(field source); dest_reg=$(field dest); realm=$(field realm); service=$(field service)
ca=$(field ca); repo=$(field repo); tag=$(field tag); digest=$(field layer_digest)
layer_file=$(field layer_file)
src_user=$(field source_user); src_pass=$(field source_password)
dst_user=$(field dest_user); dst_pass=$(field dest_password)

export HOME="$work/home" SSL_CERT_FILE="$ca"
mkdir -p "$HOME"
cache="$work/cache"
ds="$bin --log-file $work/ds.log mirror ccopy --path $cache"
pull="$ds --username $src_user --password $src_pass $source_reg/$repo:$tag"

token=$(curl -sf --cacert "$ca" -u "$src_user:$src_pass" \
  "$realm?service=$service&scope=repository:$repo:pull" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
curl_pull="curl -sf --cacert $ca -H 'Authorization: Bearer $token' \
  https://$source_reg/v2/$repo/blobs/$digest | sha256sum"

echo
echo "== (a) pull of ${size_mib} MiB: depotsync vs curl | sha256sum"
hyperfine --style basic --runs "$runs" --export-json "$work/pull.json" \
  --prepare "rm -rf $cache" -n depotsync "$pull" -n curl "$curl_pull"
rm -rf "$cache"
/usr/bin/time -v $pull 2>"$work/pull.time" || { cat "$work/pull.time" >&2; exit 1; }
pull_rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$work/pull.time")

# A new destination repository on every run, so every blob is uploaded.
counter="$work/counter"
echo 0 >"$counter"
next_repo="n=\$((\$(cat $counter) + 1)); echo \$n >$counter"
push="$ds --username $dst_user --password $dst_pass $source_reg/$repo:$tag \
  $dest_reg/bench/push-\$(cat $counter):$tag"
curl_push="loc=\$(curl -sf --cacert $ca -u $dst_user:$dst_pass -X POST -o /dev/null -D - \
  https://$dest_reg/v2/bench/curl-\$(cat $counter)/blobs/uploads/ | tr -d '\\r' |
  awk 'tolower(\$1) == \"location:\" {print \$2}') &&
  curl -sf --cacert $ca -u $dst_user:$dst_pass -H 'Content-Type: application/octet-stream' \
  -T $layer_file \"\$loc&digest=$digest\" -o /dev/null"

echo
echo "== (b) push of ${size_mib} MiB into an empty repository: depotsync vs curl POST + PUT"
hyperfine --style basic --runs "$runs" --export-json "$work/push.json" \
  --prepare "$next_repo" -n depotsync "$push" -n curl "$curl_push"
eval "$next_repo"
/usr/bin/time -v sh -c "$push" 2>"$work/push.time" || { cat "$work/push.time" >&2; exit 1; }
push_rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$work/push.time")

echo
/usr/bin/python3 - "$work/pull.json" "$work/push.json" "$pull_rss" "$push_rss" "$size_mib" <<'PY'
import json, sys
pull, push = (json.load(open(p))["results"] for p in sys.argv[1:3])
pull_rss, push_rss, mib = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def line(label, results):
    ds, curl = results[0]["mean"], results[1]["mean"]
    ratio = curl / ds
    print(f"{label}: depotsync {ds:.2f} s ({mib / ds:.0f} MiB/s), curl {curl:.2f} s "
          f"({mib / curl:.0f} MiB/s), throughput ratio {ratio:.2f} (target >= 0.85)")
    return ratio
ok = line("pull", pull) >= 0.85
line("push", push)
print(f"peak RSS: pull {pull_rss / 1024:.1f} MB (target < 40 MB), push {push_rss / 1024:.1f} MB")
ok = ok and pull_rss < 40 * 1024
print("targets met" if ok else "TARGETS MISSED")
PY
