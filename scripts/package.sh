#!/usr/bin/env bash
# Builds the Debian package: a Release build of the program alone (no tests) in
# build-release/ (or $BUILD_DIR), then cpack, then lintian, which fails the script on
# any error it reports (warnings are shown). The package lands in that directory as
# depotsync_<version>_<arch>.deb.
# Usage: scripts/package.sh [extra cmake -D options...]
#   e.g. scripts/package.sh -DDS_PACKAGE_MAINTAINER="Ops <ops@example.com>"
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
# Warnings are not errors here: at -O3 GCC 12 reports -Wrestrict inside std::string
# where there is no overlap (a known false positive); scripts/build.sh keeps -Werror at -O2.
cmake -S . -B "$BUILD_DIR" -DDS_WERROR=OFF -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
(cd "$BUILD_DIR" && cpack -G DEB)
deb=$(ls -t "$BUILD_DIR"/depotsync_*.deb | head -n 1)
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "$deb"
