#!/usr/bin/env bash
# Sets up what is missing, builds the release preset and runs the service in the foreground, its
# log folder printed first. Stop it with Ctrl-C, or with a client's {"t":"Close"}.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))"
home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
echo "Log folder: ${home}/Library/Logs/korvel/service"
echo "Socket: /tmp/korvel/ipc_service"
exec build/release/service
