#!/usr/bin/env bash
# Sets up what is missing, builds the dev and the two sanitizer presets (ASan+UBSan, TSan) and runs
# every test of each.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/check_format.sh
jobs=$(nproc)
for preset in dev asan tsan; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    # Under a sanitizer every service runs several times slower and its stores wait on the disk
    # with everyone else's: half as many tests at once keep the end-to-end tests' reply limits
    # meaningful on a loaded machine.
    test_jobs=$jobs
    [ "$preset" != dev ] && test_jobs=$(((jobs + 1) / 2))
    ctest --preset "$preset" -j "$test_jobs"
done
