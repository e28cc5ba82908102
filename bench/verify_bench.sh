#!/usr/bin/env bash
# verify of 10,000 package files against sha256sum over the same files with the
# same parallelism (xargs -P N). A synthetic yum repository (bench/gen_yum_repo.py)
# holds FILES files of SIZE bytes each; both commands read them from the page
# cache (hyperfine warms up first).
# Prints the means and the ratio sha256sum/verify (>= 0.80 is the target); the
# same files through `openssl dgst -sha256` are a second, harder baseline.
# Usage: bench/verify_bench.sh [path/to/depotsync] [workers]   (default build/depotsync, nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/depotsync}")
N=${2:-$(nproc)}
FILES=${FILES:-10000}
SIZE=${SIZE:-65536}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME=$WORK/home
mkdir -p "$HOME"
REPO=$WORK/mirror/r/x/bench-1.0-amd64_acme_linux_8-yum

python3 bench/gen_yum_repo.py "$REPO" "$FILES" "$SIZE"

# Every file must verify, or the figure means nothing.
if [ -n "$("$BIN" verify --path "$WORK/mirror" --workers "$N" 2>/dev/null)" ]; then
  echo "verify reported failed files" >&2
  exit 1
fi
(cd "$REPO" && find Packages -type f | sort >"$WORK/list")

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $FILES files of $SIZE bytes; $N workers"
hyperfine --warmup 1 --runs "${RUNS:-5}" --export-json "$WORK/result.json" \
  -n verify "$BIN verify --path $WORK/mirror --workers $N 2>/dev/null" \
  -n sha256sum "cd $REPO && xargs -P $N -n 500 sha256sum <$WORK/list >/dev/null" \
  -n openssl "cd $REPO && xargs -P $N -n 500 openssl dgst -sha256 <$WORK/list >/dev/null" >/dev/null
python3 - "$WORK/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
for name in ("verify", "sha256sum", "openssl"):
    x = r[name]
    print(f"{name}: mean {x['mean']:.3f} s ± {x['stddev']:.3f}, min {x['min']:.3f} s; "
          f"CPU user {x['user']:.3f} s + system {x['system']:.3f} s")
ratio = r["sha256sum"]["mean"] / r["verify"]["mean"]
best = r["sha256sum"]["min"] / r["verify"]["min"]
print(f"verify speed relative to sha256sum: {ratio:.2f} (means), {best:.2f} (minima); target >= 0.80")
# The same hash through OpenSSL's command (hardware SHA where the CPU has it).
print(f"verify speed relative to openssl dgst: {r['openssl']['mean'] / r['verify']['mean']:.2f} (means)")
PY
