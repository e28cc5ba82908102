#!/usr/bin/env bash
# Whole-program figures for yum repositories of many small packages: for each N
# (default 2,000, 20,000 and 100,000) a repository of N files of FILE_SIZE bytes
# (default 1 KiB) with a distribution-sized index (gen_yum_repo.py --rich; no
# package is built) on the nginx mutual-TLS fixture (loopback), WORKERS workers.
#   bench/large_repo_bench.sh [N ...]
# Environment:
#   BUILD      build directory of depotsync (default build)
#   BASE_BIN   a second depotsync measured beside it, e.g. one built from main:
#                git worktree add /tmp/main-src main
#                cmake -S /tmp/main-src -B build-main -DCMAKE_BUILD_TYPE=Release
#                cmake --build build-main -j2 --target depotsync
#                BASE_BIN=build-main/depotsync bench/large_repo_bench.sh 2000
#   RUNS       hyperfine runs per figure (default 3); WORKERS (default 2)
#   DNF_LIMIT  seconds dnf's first mirror may take (default 300); NO_DNF=1 skips dnf
#   COMPRESS   the primary file's compression: gz (default), zstd, xz, bz2
# Measured, per N (hyperfine means; CPU = user + system of the whole process;
# peak RSS from /usr/bin/time -v):
#   - depotsync's first mirror and no-op re-run, and `verify` of the mirror
#     against `xargs -P WORKERS sha256sum` over the same files;
#   - beside the first mirror, the bare transfer as a floor: curl --parallel
#     with WORKERS HTTP/1.1 connections writing the files as they arrive;
#   - dnf reposync --download-metadata with 4 parallel downloads: its first
#     mirror (one run under DNF_LIMIT, reported as "> limit" when cut off) and
#     its no-op re-run. When the first mirror was cut off, dnf's directory is
#     seeded with a copy of depotsync's mirror (the same files at the same
#     paths); the no-op counts only if dnf then replaced no package file.
# Targets printed for N = 100,000: no-op <= 1.2 s, first mirror <= 12 s with
# peak RSS < 60 MB, verify >= 0.80 of sha256sum's speed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=$(realpath "${BUILD:-$src/build}")
bin="$build/depotsync"
base=${BASE_BIN:+$(realpath "$BASE_BIN")}
runs=${RUNS:-3}
workers=${WORKERS:-2}
size=${FILE_SIZE:-1024}
dnf_limit=${DNF_LIMIT:-300}
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(2000 20000 100000)
[ -x "$bin" ] || { echo "build depotsync first: $bin" >&2; exit 1; }
# shellcheck source=bench/bench_common.sh
. "$here/bench_common.sh"

bench_workdir large_repo_bench
mkdir -p "$work/home"
export HOME="$work/home"
echo '{}' >"$docroot/location_group_declarations.json"
bench_start_server

# Peak RSS in KiB and CPU seconds of one run: "<kib> <cpu>".
measure() {
  /usr/bin/time -f '%M %U %S' -o "$work/time.out" "$@" >/dev/null 2>&1 || true
  awk '{printf "%d %.2f\n", $1, $2 + $3}' "$work/time.out"
}

results="$work/results.txt"
: >"$results"
for n in "${counts[@]}"; do
  repo=r/bench/large$n-1.0-x86_64_bench_linux_9-yum
  echo "== N=$n: generating $n packages x $size B ..."
  python3 "$here/gen_yum_repo.py" --rich --compress="${COMPRESS:-gz}" "$docroot/$repo" "$n" "$size"
  printf '{"version":"2","repoList":[{"repoPath":"%s"}]}\n' "$repo" >"$docroot/entitlements.json"
  mirror="$work/mirror$n"
  names=(depotsync)
  bins=("$bin")
  if [ -n "$base" ]; then names+=(base); bins+=("$base"); fi
  mirror_cmd() { echo "$1 --log-file $work/ds.log mirror --no-progress --workers $workers --url $url --cacert $ca --cert $cert --path $2 -t yum -r $repo"; }
  verify_cmd() { echo "$1 --log-file $work/ds.log verify --path $2 --workers $workers"; }

  args=()
  for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "$(mirror_cmd "${bins[$i]}" "$mirror-${names[$i]}")"); done
  # The transfer alone, as a floor: curl fetching the same files over WORKERS
  # kept-alive HTTP/1.1 connections with the same certificates, writing each
  # file as it arrives (no digest test, no temporary name, no flush).
  (cd "$docroot/$repo" && find Packages -type f | sort) |
    awk -v base="$url/$repo/" -v out="$work/curl$n/" \
      '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $0, out, $0 }' >"$work/curl$n.cfg"
  args+=(-n plain-curl "curl -sf --no-progress-meter --create-dirs --http1.1 --parallel \
--parallel-max $workers --cacert $ca --cert $cert -K $work/curl$n.cfg")
  echo "== N=$n: first mirror (and the plain transfer with curl)"
  hyperfine -r "$runs" -N --export-json "$work/first$n.json" \
    -p "rm -rf $mirror-depotsync $mirror-base $work/curl$n" "${args[@]}" >/dev/null
  rm -rf "$work/curl$n"
  for i in "${!names[@]}"; do
    rm -rf "$mirror-${names[$i]}"
    echo "$n first-rss ${names[$i]} $(measure $(mirror_cmd "${bins[$i]}" "$mirror-${names[$i]}"))" >>"$results"
  done

  echo "== N=$n: no-op re-run"
  args=()
  for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "$(mirror_cmd "${bins[$i]}" "$mirror-${names[$i]}")"); done
  hyperfine -w 1 -r "$runs" -N --export-json "$work/noop$n.json" "${args[@]}" >/dev/null
  for i in "${!names[@]}"; do
    echo "$n noop-rss ${names[$i]} $(measure $(mirror_cmd "${bins[$i]}" "$mirror-${names[$i]}"))" >>"$results"
  done

  echo "== N=$n: verify against sha256sum"
  local_repo="$mirror-depotsync/$repo"
  (cd "$local_repo" && find Packages -type f | sort) >"$work/files$n.txt"
  args=()
  for i in "${!names[@]}"; do args+=(-n "verify-${names[$i]}" "$(verify_cmd "${bins[$i]}" "$mirror-depotsync")"); done
  hyperfine -w 1 -r "$runs" --export-json "$work/verify$n.json" "${args[@]}" \
    -n sha256sum "cd $local_repo && xargs -P $workers -n 500 sha256sum <$work/files$n.txt >/dev/null" >/dev/null
  for i in "${!names[@]}"; do
    echo "$n verify-rss ${names[$i]} $(measure $(verify_cmd "${bins[$i]}" "$mirror-depotsync"))" >>"$results"
  done

  [ -n "${NO_DNF:-}" ] && continue
  dnf_out="$work/dnf$n/out"
  dnf=$(dnf_reposync_cmd "$work/dnf$n" "$url/$repo" "$ca" "$cert" 4 "$dnf_out")
  echo "== N=$n: dnf reposync first mirror (limit ${dnf_limit} s)"
  if /usr/bin/time -f '%M %U %S %e' -o "$work/time.out" timeout "$dnf_limit" $dnf >/dev/null 2>&1; then
    echo "$n dnf-first done $(awk '{printf "%.2f %d %.2f", $4, $1, $2 + $3}' "$work/time.out")" >>"$results"
  else
    echo "$n dnf-first cut $dnf_limit" >>"$results"
    # Seeded with depotsync's mirror: the same files at the paths dnf uses.
    rm -rf "$dnf_out/bench"
    mkdir -p "$dnf_out"
    cp -a "$local_repo" "$dnf_out/bench"
  fi
  sample="$dnf_out/bench/$(head -1 "$work/files$n.txt")"
  before=$(stat -c %i "$sample")
  $dnf >/dev/null 2>&1 || true
  if [ "$(stat -c %i "$sample" 2>/dev/null)" != "$before" ]; then
    echo "$n dnf-noop rejected" >>"$results"
    continue
  fi
  hyperfine -r "$runs" -N --export-json "$work/dnfnoop$n.json" -n dnf-noop "$dnf" >/dev/null
  echo "$n dnf-noop-rss dnf $(measure $dnf)" >>"$results"
done

python3 - "$work" "$results" "$dnf_limit" "${counts[@]}" <<'PY'
import json, os, sys
work, results, dnf_limit, counts = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
rows = [line.split() for line in open(results)]
def hf(name, n):
    path = os.path.join(work, f"{name}{n}.json")
    return {r["command"]: r for r in json.load(open(path))["results"]} if os.path.exists(path) else {}
def fig(r):
    return f"{r['mean']:7.2f} s ± {r['stddev'] or 0:4.2f}  CPU {r['user'] + r['system']:6.2f} s"
def rss(n, kind, who):
    for row in rows:
        if row[0] == n and row[1] == kind and row[2] == who:
            return f"peak RSS {int(row[3]) / 1024:6.1f} MB"
    return ""
for n in counts:
    print(f"\n== {int(n):,} packages")
    first, noop, ver = hf("first", n), hf("noop", n), hf("verify", n)
    for who in first:
        print(f"first mirror  {who:10s} {fig(first[who])}  {rss(n, 'first-rss', who)}")
    for who in noop:
        print(f"no-op re-run  {who:10s} {fig(noop[who])}  {rss(n, 'noop-rss', who)}")
    for who in ver:
        plain = who.replace("verify-", "")
        print(f"verify        {who:16s} {fig(ver[who])}  {rss(n, 'verify-rss', plain)}")
    if "sha256sum" in ver and "verify-depotsync" in ver:
        ratio = ver["sha256sum"]["mean"] / ver["verify-depotsync"]["mean"]
        print(f"verify speed / sha256sum: {ratio:.2f} (target >= 0.80)")
    for row in rows:
        if row[0] != n or not row[1].startswith("dnf"):
            continue
        if row[1] == "dnf-first" and row[2] == "done":
            print(f"dnf first     {float(row[3]):7.2f} s  CPU {float(row[5]):6.2f} s  peak RSS {int(row[4]) / 1024:6.1f} MB")
        elif row[1] == "dnf-first":
            print(f"dnf first     > {int(row[3]) / 60:.0f} min (cut off); no-op measured on a copy of depotsync's mirror")
        elif row[1] == "dnf-noop":
            print("dnf no-op     not measured: dnf replaced the seeded files")
        elif row[1] == "dnf-noop-rss":
            d = hf("dnfnoop", n).get("dnf-noop")
            if d:
                print(f"dnf no-op     {fig(d)}  peak RSS {int(row[3]) / 1024:6.1f} MB")
    if n == "100000" and "depotsync" in first:
        print(f"targets: no-op {noop['depotsync']['mean']:.2f} s (<= 1.2), first mirror "
              f"{first['depotsync']['mean']:.2f} s (<= 12), {rss(n, 'first-rss', 'depotsync')} (< 60 MB)")
PY
