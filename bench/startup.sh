#!/usr/bin/env bash
# Start-up cost of the binary: wall time of `depotsync --version` (which loads the
# shared libraries, builds the command tree, reads the environment, sets up logging
# and prints the version block). On a machine shared with other work the plain
# figure mostly measures waiting for a CPU, so when allowed (root) the same run is
# repeated at real-time priority, which approximates an idle machine.
# Usage: bench/startup.sh [path/to/depotsync]   (default: build/depotsync)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/depotsync}")
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
# An isolated HOME: no configuration file, a fresh log file.
export HOME=$HOME_DIR

report() {
  python3 - "$1" "$2" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
ms = lambda s: s * 1000
print(f"depotsync --version ({sys.argv[2]}): mean {ms(r['mean']):.2f} ms ± {ms(r['stddev']):.2f}, "
      f"median {ms(r['median']):.2f} ms, min {ms(r['min']):.2f} ms; CPU user {ms(r['user']):.2f} ms "
      f"+ system {ms(r['system']):.2f} ms ({len(r['times'])} runs)")
PY
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --shell=none --warmup 50 --runs 500 --export-json "$HOME_DIR/plain.json" \
  "$BIN --version" >/dev/null 2>&1
report "$HOME_DIR/plain.json" "normal priority"
if chrt -f 50 true 2>/dev/null; then
  chrt -f 50 hyperfine --shell=none --warmup 50 --runs 500 --export-json "$HOME_DIR/rt.json" \
    "$BIN --version" >/dev/null 2>&1
  report "$HOME_DIR/rt.json" "real-time priority"
fi
