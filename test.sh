#!/usr/bin/env bash
# Sets up what is missing, builds the dev and the sanitizer presets and runs every test of both.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/check_format.sh
jobs=$(nproc)
for preset in dev asan; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
