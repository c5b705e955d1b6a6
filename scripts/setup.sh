#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, from Debian's archive only,
# and only the packages that are missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev clang-format
    libsodium-dev libboost1.81-dev libboost-url1.81-dev libssl-dev libtomlplusplus-dev libfmt-dev
    libre2-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libsimdjson-dev
    python3
    microsocks tinyproxy-bin socat python3-websockets openssl ca-certificates
    coturn nftables iproute2 protobuf-compiler libprotobuf-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
        exit 1
    fi
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
