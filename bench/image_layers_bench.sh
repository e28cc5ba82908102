#!/usr/bin/env bash
# Whole-program figures of one image of many small layers against Debian's
# docker-registry (loopback, TLS from the test CA): LAYERS (default 1000)
# random layers of 4 KiB, named by an entitlements "2" order that nginx
# serves with mutual TLS, mirrored with the default number of workers from the
# token-auth registry to the htpasswd registry:
#   bench/image_layers_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR]
# (a) pull: `depotsync mirror registry` into an empty image cache, no destination;
# (b) pull and push: the same into a new destination namespace on every run.
# With OTHER_BUILD_DIR the same runs of that build's depotsync go beside (an
# earlier version, to compare). The image's blobs go side by side within the
# run's workers; one after the other, a run waits out one round trip per blob.
# Temporary data lives below $TMPDIR (default /work/tmp-bench) and is removed at
# the end, also on failure. RUNS (default 3) sets hyperfine's run count.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=$(realpath "${1:-$src/build}")
other=${2:+$(realpath "$2")}
layers=${LAYERS:-1000}
runs=${RUNS:-3}
for b in "$build" ${other:+"$other"}; do
  [ -x "$b/depotsync" ] || { echo "build depotsync first: $b/depotsync" >&2; exit 1; }
done

. "$here/registry_stack.sh"
bench_workdir image_layers_bench

echo "seeding one image of $layers layers of 4 KiB and its order ..."
start_registry_stack --images 1 --layers "$layers" --layer-kib 4
dest_reg=$(field dest); ca=$(field ca)
dst_user=$(field dest_user); dst_pass=$(field dest_password)
order_url=$(field order_url); client_pem=$(field client_pem)

export HOME="$work/home" SSL_CERT_FILE="$ca"
mkdir -p "$HOME"
counter="$work/counter"
echo 0 >"$counter"
next="n=\$((\$(cat $counter) + 1)); echo \$n >$counter"

run() {  # run NAME BIN CACHE [destination options]
  echo "$2 --log-file $work/$1.log mirror registry --no-progress --url $order_url --cacert $ca \
--cert $client_pem --path $3 ${4:-}"
}
dest="--username $dst_user --password $dst_pass --destination https://$dest_reg/l-\$(cat $counter)"
commands=(-n "pull" "$(run new "$build/depotsync" "$work/cache")")
push_commands=(-n "pull+push" "$(run new "$build/depotsync" "$work/cache" "$dest")")
if [ -n "$other" ]; then
  commands+=(-n "pull (other build)" "$(run old "$other/depotsync" "$work/cache-other")")
  push_commands+=(-n "pull+push (other build)"
    "$(run old "$other/depotsync" "$work/cache-other" "${dest/l-/o-}")")
fi

echo
echo "== (a) pull of one image of $layers layers into an empty cache"
hyperfine --style basic --runs "$runs" --prepare "rm -rf $work/cache $work/cache-other" \
  "${commands[@]}"
echo
echo "== (b) pull and push of it into a new destination namespace"
hyperfine --style basic --runs "$runs" \
  --prepare "rm -rf $work/cache $work/cache-other; $next" "${push_commands[@]}"
