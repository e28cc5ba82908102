#!/usr/bin/env bash
# Start-up cost of the binary: wall time of `depotsync --version` (which builds the
# command tree, reads the environment, sets up logging and prints the version block).
# Usage: bench/startup.sh [path/to/depotsync]   (default: build/depotsync)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/depotsync}")
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
# An isolated HOME: no configuration file, a fresh log file.
export HOME=$HOME_DIR
hyperfine --shell=none --warmup 50 --runs 500 --export-json "$HOME_DIR/r.json" \
  "$BIN --version" >/dev/null
python3 - "$HOME_DIR/r.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
ms = lambda s: s * 1000
print(f"depotsync --version: mean {ms(r['mean']):.2f} ms ± {ms(r['stddev']):.2f} ms, "
      f"median {ms(r['median']):.2f} ms, min {ms(r['min']):.2f} ms, max {ms(r['max']):.2f} ms "
      f"({len(r['times'])} runs)")
PY
