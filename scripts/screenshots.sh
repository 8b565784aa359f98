#!/usr/bin/env bash
# Takes the README's pictures again (docs/screenshots/*.png): a real mail check against a private
# dovecot on loopback, shown on a private Xvfb display. dovecot needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target ReadmeScreenshots tarnreg
mkdir -p docs/screenshots
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb QT_NO_GLIB=1 \
  xvfb-run -a -s "-screen 0 1280x800x24" ./build/ReadmeScreenshots docs/screenshots
