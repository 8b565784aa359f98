#!/usr/bin/env bash
# Builds Tarnwick and starts it from its build folder (a working program folder).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec ./build/tarnwick "$@"
