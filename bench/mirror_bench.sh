#!/usr/bin/env bash
# Whole-program figures of a package mirror: a synthetic yum repository of
# COUNT packages x SIZE bytes (default 2,000 x 200 KB) on the nginx mutual-TLS
# test fixture (loopback), default workers (the number of processors).
#   bench/mirror_bench.sh [BUILD_DIR] [COUNT] [SIZE]
# Prints, with hyperfine (mean of several runs) and /usr/bin/time -v:
#   - depotsync's first full mirror, against aria2c (and curl --parallel)
#     fetching the same files with the same parallelism followed by sha256sum
#     with that parallelism: the throughput ratio must be >= 0.85;
#   - against dnf reposync --download-metadata on the same repository (>= 3x
#     faster, lower peak RSS);
#   - a no-op re-run (< 1 s) and peak RSS of the first mirror (< 100 MB).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=$(realpath "${1:-$src/build}")
count=${2:-2000}
size=${3:-204800}
bin="$build/depotsync"
jobs=$(nproc)
runs=${RUNS:-3}
[ -x "$bin" ] || { echo "build depotsync first: $bin" >&2; exit 1; }
# shellcheck source=bench/bench_common.sh
. "$here/bench_common.sh"

bench_workdir mirror_bench

repo_path=r/bench/bench-1.0-x86_64_bench_linux_9-yum
echo "generating $count packages x $size bytes ..."
python3 "$here/gen_yum_repo.py" "$docroot/$repo_path" "$count" "$size"
printf '{"version":"2","repoList":[{"repoPath":"%s"}]}\n' "$repo_path" >"$docroot/entitlements.json"
echo '{}' >"$docroot/location_group_declarations.json"
bench_start_server
export HOME="$work/home"
mkdir -p "$HOME"

mirror="$work/mirror"
ds_mirror="$bin --log-file $work/ds.log mirror --no-progress --url $url --cacert $ca --cert $cert --path $mirror"

# The peers: the same package files, the same number of parallel transfers,
# then sha256sum with the same parallelism (the digest test depotsync does).
(cd "$docroot/$repo_path" && find Packages -type f | sort) >"$work/files.txt"
sed "s|^|$url/$repo_path/|" "$work/files.txt" >"$work/urls.txt"
aria_dir="$work/aria"
aria="aria2c -q -j $jobs -x 1 --allow-overwrite=true --auto-file-renaming=false \
  --certificate=$cert --private-key=$cert --ca-certificate=$ca -i $work/urls.txt -d $aria_dir \
  && cd $aria_dir && find . -type f -print0 | xargs -0 -P $jobs -n 100 sha256sum >/dev/null"
curl_dir="$work/curl"
awk -v d="$curl_dir" '{print "url = \"" $0 "\""; n=split($0,p,"/"); print "output = \"" d "/" p[n] "\""}' \
  "$work/urls.txt" >"$work/curl.cfg"
curlp="curl -s --parallel --parallel-max $jobs --cert $cert --cacert $ca -K $work/curl.cfg \
  && cd $curl_dir && find . -type f -print0 | xargs -0 -P $jobs -n 100 sha256sum >/dev/null"

dnf_dir="$work/dnf-out"
dnf=$(dnf_reposync_cmd "$work/dnf" "$url/$repo_path" "$ca" "$cert" "$jobs" "$dnf_dir")

echo "== first full mirror ($count x $size B, $jobs workers)"
hyperfine -r "$runs" -N --export-json "$work/first.json" \
  -p "bash -c 'rm -rf $mirror $aria_dir $curl_dir $dnf_dir $work/dnf/cache; mkdir -p $aria_dir $curl_dir; sync'" \
  -n depotsync "$ds_mirror" \
  -n aria2c+sha256sum "bash -c '$aria'" \
  -n curl-parallel+sha256sum "bash -c '$curlp'" \
  -n dnf-reposync "$dnf"

echo "== no-op re-run"
rm -rf "$mirror"; $ds_mirror >/dev/null 2>&1
hyperfine -r 10 -w 1 -N --export-json "$work/noop.json" -n depotsync-noop "$ds_mirror"

echo "== peak RSS (/usr/bin/time -v)"
rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
rm -rf "$mirror"; sync
ds_rss=$(rss $ds_mirror)
rm -rf "$dnf_dir" "$work/dnf/cache"; sync
dnf_rss=$(rss $dnf)
noop_rss=$(rss $ds_mirror)

python3 - "$work/first.json" "$work/noop.json" "$count" "$size" "$ds_rss" "$dnf_rss" "$noop_rss" <<'PY'
import json, sys
first = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
noop = json.load(open(sys.argv[2]))["results"][0]
count, size = int(sys.argv[3]), int(sys.argv[4])
ds_rss, dnf_rss, noop_rss = (int(x) for x in sys.argv[5:8])
mb = count * size / 1e6
ds = first["depotsync"]["mean"]
def line(name):
    t = first[name]["mean"]
    print(f"{name:26s} {t:7.2f} s ± {first[name]['stddev'] or 0:.2f}  {mb / t:7.1f} MB/s")
for name in first:
    line(name)
print(f"throughput depotsync / aria2c+sha256sum : {first['aria2c+sha256sum']['mean'] / ds:.2f} (>= 0.85)")
print(f"throughput depotsync / curl+sha256sum   : {first['curl-parallel+sha256sum']['mean'] / ds:.2f}")
print(f"speed-up over dnf reposync              : {first['dnf-reposync']['mean'] / ds:.2f}x (>= 3)")
print(f"no-op re-run                            : {noop['mean'] * 1000:.0f} ms ± {(noop['stddev'] or 0) * 1000:.0f} (< 1000)")
print(f"peak RSS depotsync first mirror         : {ds_rss / 1024:.1f} MB (< 100)")
print(f"peak RSS depotsync no-op re-run         : {noop_rss / 1024:.1f} MB")
print(f"peak RSS dnf reposync                   : {dnf_rss / 1024:.1f} MB")
PY
