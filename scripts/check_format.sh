#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it, and names the files.
set -euo pipefail
cd "$(dirname "$0")/.."
unformatted=()
while IFS= read -r -d '' f; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
        unformatted+=("$f")
    fi
done < <(git ls-files -z '*.cpp' '*.h')
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "format: not formatted with clang-format (run clang-format -i on them):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
# Headers are included from the source root: a relative include that climbs out of a folder
# would reach past the include roots that keep the libraries apart.
if climbing=$(git ls-files -z '*.cpp' '*.h' | xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\.\.' --); then
    echo "format: includes that start with \"..\":" >&2
    printf '%s\n' "$climbing" >&2
    exit 1
fi
