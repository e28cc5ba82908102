#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the regular suite, then the
# sanitizer passes (AddressSanitizer+UBSan, ThreadSanitizer) and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/bootstrap.sh
# The benchmarks are built by scripts/build.sh and run by hand, not by the suite.
bash scripts/build.sh -DDS_BENCH=OFF

echo "== tests"
ctest --test-dir build --output-on-failure -j "$JOBS"

for san in address thread; do
  echo "== tests under ${san} sanitizer"
  cmake -S . -B "build-$san" -DDS_WERROR=ON -DDS_SANITIZE=$san -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "build-$san" -j "$JOBS" --target ds_sanitized_tests
  ctest --test-dir "build-$san" --output-on-failure -j "$JOBS"
done

if [ -d "$ROOT/tests/fuzz" ]; then
  echo "== fuzzers"
  # The fuzz tree defines the fuzzers and the libraries they link, no tests.
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DDS_FUZZ=ON -DBUILD_TESTING=OFF -DDS_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target ds_fuzzers
  for fuzzer in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    # New inputs go to a scratch folder (libFuzzer writes into the first one);
    # the checked-in seeds are only read.
    scratch="build-fuzz/corpus/$name"
    mkdir -p "$scratch"
    seeds=()
    [ -d "$ROOT/tests/fuzz/corpus/$name" ] && seeds=("$ROOT/tests/fuzz/corpus/$name")
    echo "-- $name"
    # A memory and a per-input time limit: an input that inflates into
    # gigabytes or runs for long is a finding, not a slow pass.
    "$fuzzer" -runs="${FUZZ_RUNS:-20000}" -max_len=65536 -rss_limit_mb=512 -timeout=10 \
      "$scratch" "${seeds[@]}"
  done
fi
