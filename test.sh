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
    ctest --preset "$preset" -j "$jobs"
done
