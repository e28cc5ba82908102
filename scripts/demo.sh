#!/usr/bin/env bash
# The main job: installs everything, builds, and runs depotsync.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh
./build/depotsync --help
./build/depotsync version
