#!/usr/bin/env bash
# Whole-program figures of container image mirroring against Debian's
# docker-registry (loopback, TLS from the test CA): eight multi-platform images
# of about 130 MiB in total, each an OCI image index of two platforms
# (linux/amd64 and linux/arm64 images on a random 50 MiB base layer they all
# share, each with a random 5 MiB layer of its own and an attestation manifest
# as BuildKit pushes it; tag 1.0.0-1.1); SINGLE=1 seeds single-platform images
# instead (the shared base plus a random 10 MiB layer each). Named by an entitlements "2" order
# that nginx serves with mutual TLS, mirrored from the token-auth registry to
# the htpasswd registry with the default number of workers:
#   bench/images_bench.sh [BUILD_DIR]
# (a) cold: `depotsync mirror registry` with an empty image cache into a new
#     destination namespace, against `skopeo sync --all --src docker --dest docker`
#     of the same eight repositories into a new namespace, as many syncs at a
#     time as depotsync has workers (hyperfine); target: depotsync >= 1.5x
#     faster. Neither keeps a cache from an earlier run. skopeo uploads the
#     shared base once and mounts it into the other repositories
#     (POST ...?mount=DIGEST&from=REPO); depotsync uploads it into each one.
# (b) nothing new: both again into the namespace of a finished run (depotsync
#     with its cache); target: depotsync >= 3x faster.
# (c) peak RSS of one cold depotsync run (/usr/bin/time -v); target < 60 MB.
# Temporary data lives below $TMPDIR (default /work/tmp-bench) and is removed at
# the end, also on failure. RUNS (default 3) sets hyperfine's run count.
# BEFORE=/path/to/an/older/depotsync runs that binary too, in the same
# hyperfine runs of (a) and (b), for a before-and-after comparison.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=$(realpath "${1:-$src/build}")
bin="$build/depotsync"
runs=${RUNS:-3}
workers=$(nproc)
[ -x "$bin" ] || { echo "build depotsync first: $bin" >&2; exit 1; }
before=${BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || { echo "not an executable: $before" >&2; exit 1; }

. "$here/registry_stack.sh"
bench_workdir images_bench

if [ "${SINGLE:-0}" = 1 ]; then
  kind="8 images (50 MiB shared base + 10 MiB each)"
  start_args=(--images 8 --base-mib 50 --own-mib 10)
else
  kind="8 image indexes of two platforms (50 MiB shared base + 5 MiB per platform)"
  start_args=(--images 8 --index --base-mib 50 --own-mib 5)
fi
echo "seeding $kind and their order ..."
start_registry_stack "${start_args[@]}"
source_reg=$(field source); dest_reg=$(field dest); ca=$(field ca)
src_user=$(field source_user); src_pass=$(field source_password)
dst_user=$(field dest_user); dst_pass=$(field dest_password)
namespace=$(field namespace); names=$(field images)
order_url=$(field order_url); client_pem=$(field client_pem)
# STACK_HOOK=FILE is sourced here and may put something before the source
# (bench/latency_bench.sh's MODE=images puts its latency proxy there).
# shellcheck source=/dev/null
[ -z "${STACK_HOOK:-}" ] || . "$STACK_HOOK"

export HOME="$work/home" SSL_CERT_FILE="$ca"
mkdir -p "$HOME"
cache="$work/cache"
counter="$work/counter"
echo 0 >"$counter"
next="n=\$((\$(cat $counter) + 1)); echo \$n >$counter"

ds="$bin --log-file $work/ds.log mirror registry --no-progress --url $order_url \
  --cacert $ca --cert $client_pem --path $cache --username $dst_user --password $dst_pass \
  --destination https://$dest_reg/ds-\$(cat $counter)"
# skopeo keeps a cache of where blobs already are (as root in /var/lib): the
# rootless location below the work directory lets every cold run start without
# it, as every cold depotsync run starts without its image cache.
skopeo_data="$work/skopeo-data"
skopeo_one="_CONTAINERS_ROOTLESS_UID=$(id -u nobody) XDG_DATA_HOME=$skopeo_data skopeo --policy $work/stack/policy.json sync --all --src docker --dest docker \
  --src-cert-dir $work/stack/skopeo-certs --dest-cert-dir $work/stack/skopeo-certs \
  --src-creds $src_user:$src_pass --dest-creds $dst_user:$dst_pass --preserve-digests \
  $source_reg/$namespace/{} $dest_reg/sk-\$(cat $counter) >>$work/skopeo.log 2>&1"
sk="printf '%s\\n' $names | xargs -P $workers -I{} sh -c \"$skopeo_one\""
# A failed run shows the end of both tools' logs.
failed() {
  tail -n 20 "$work/ds.log" "$work/skopeo.log" >&2 || true
  exit 1
}
# The older binary, as a third command of both runs.
cold_before=() warm_before=()
if [ -n "$before" ]; then
  ds_before=${ds/#$bin/$before}
  cold_before=(--prepare "rm -rf $cache; $next" -n "depotsync (before)" "$ds_before")
  warm_before=(-n "depotsync (before)" "$ds_before")
fi

echo
echo "== (a) cold mirror of $kind: depotsync vs skopeo sync --all (-P $workers)"
hyperfine --style basic --runs "$runs" --export-json "$work/cold.json" \
  --prepare "rm -rf $cache; $next" --prepare "rm -rf $skopeo_data; $next" \
  -n depotsync "$ds" -n "skopeo sync" "$sk" "${cold_before[@]}" || failed

# One more cold run of each into fresh namespaces: measured for memory, then
# the destination of the nothing-new runs.
rm -rf "$cache" "$skopeo_data"
eval "$next"
/usr/bin/time -v sh -c "$ds" 2>"$work/cold.time" || { cat "$work/cold.time" >&2; exit 1; }
rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$work/cold.time")
sh -c "$sk"
grep -q "no new images found" <(sh -c "$ds" 2>&1) ||
  { echo "a second depotsync run found images to mirror" >&2; exit 1; }

echo
echo "== (b) nothing new: depotsync vs skopeo sync --all (-P $workers)"
hyperfine --style basic --runs "$runs" --export-json "$work/warm.json" \
  -n depotsync "$ds" -n "skopeo sync" "$sk" "${warm_before[@]}" || failed

echo
/usr/bin/python3 - "$work/cold.json" "$work/warm.json" "$rss" <<'PY'
import json, sys
cold, warm = (json.load(open(p))["results"] for p in sys.argv[1:3])
rss = int(sys.argv[3])
def line(label, results, target):
    ds, sk = results[0]["mean"], results[1]["mean"]
    speedup = sk / ds
    print(f"{label}: depotsync {ds:.2f} s, skopeo sync {sk:.2f} s, "
          f"depotsync {speedup:.1f}x faster (target >= {target}x)")
    if len(results) > 2:
        old = results[2]["mean"]
        print(f"  the older binary: {old:.2f} s, {sk / old:.1f}x faster than skopeo sync")
    return speedup >= target
ok = line("cold", cold, 1.5)
ok = line("nothing new", warm, 3) and ok
print(f"peak RSS of a cold depotsync run: {rss / 1024:.1f} MB (target < 60 MB)")
ok = ok and rss < 60 * 1024
print("targets met" if ok else "TARGETS MISSED")
PY
