#!/usr/bin/env bash
# How long a mirror run lasts against a delivery service that answers 500 to
# every package: a synthetic yum repository of COUNT packages (default 2,000,
# the bench order of mirror_bench.sh) on the nginx mutual-TLS fixture, whose
# metadata it serves and whose package files it refuses, mirrored with default
# settings (retries, stall timeout, workers).
#   bench/failing_host_bench.sh [BUILD_DIR | BINARY] [COUNT]
# Prints the wall time, the exit status (255 expected), the package requests
# nginx answered and how many packages failed at once because the host was
# given up. The run must end in under 2 minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
target=$(realpath "${1:-$src/build}")
count=${2:-2000}
bin=$target
[ -d "$target" ] && bin="$target/depotsync"
[ -x "$bin" ] || { echo "build depotsync first: $bin" >&2; exit 1; }
# shellcheck source=bench/bench_common.sh
. "$here/bench_common.sh"

bench_workdir failing_host_bench

repo_path=r/bench/bench-1.0-x86_64_bench_linux_9-yum
echo "generating $count packages ..."
python3 "$here/gen_yum_repo.py" "$docroot/$repo_path" "$count" 1024
printf '{"version":"2","repoList":[{"repoPath":"%s"}]}\n' "$repo_path" >"$docroot/entitlements.json"
echo '{}' >"$docroot/location_group_declarations.json"
echo 'location ~ /Packages/ { return 500; }' >"$work/fail.conf"
bench_start_server "$work/fail.conf"
export HOME="$work/home"
mkdir -p "$HOME"

echo "== mirror against a host that answers 500 to every package ($count packages, defaults)"
start=$(date +%s.%N)
status=0
"$bin" --log-file "$work/ds.log" mirror --no-progress --url "$url" --cacert "$ca" --cert "$cert" \
  --path "$work/mirror" >"$work/out.txt" 2>"$work/err.txt" || status=$?
end=$(date +%s.%N)
requests=$(grep -c ' 500 GET .*/Packages/' "$service/access.log" || true)
given_up=$(grep -c 'failed: giving up on ' "$work/err.txt" || true)
python3 - "$start" "$end" "$status" "$requests" "$given_up" "$count" <<'PY'
import sys
start, end = float(sys.argv[1]), float(sys.argv[2])
status, requests, given_up, count = (int(x) for x in sys.argv[3:7])
print(f"wall time                      : {end - start:.1f} s (< 120)")
print(f"exit status                    : {status} (255)")
print(f"package requests answered 500  : {requests} of {count} packages")
print(f"packages failed at once        : {given_up}")
PY
grep "^Error: " "$work/err.txt" || true
