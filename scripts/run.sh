#!/usr/bin/env bash
# Builds the three programs and starts Tarnwick from its build folder (a working program folder).
# It installs only what building and running need; ./scripts/test.sh installs the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tarnwick untarn tarnreg
# Ports below 1024 need root; an ordinary user gets port 1110 unless settings.ini says otherwise.
if [ "$(id -u)" -ne 0 ] && [ ! -f build/settings.ini ]; then
  printf '[Gateway]\nPort=1110\n' > build/settings.ini
  echo "Tarnwick listens on port 1110 (build/settings.ini); set Gateway/Port there to change it."
fi
exec ./build/tarnwick "$@"
