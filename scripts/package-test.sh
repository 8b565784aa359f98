#!/usr/bin/env bash
# The Debian package as a user gets it: build it, check it with lintian and the desktop's
# validators, install it with apt-get, start /usr/bin/tarnwick as an ordinary user with a fresh
# HOME against a real dovecot, and remove it again. Needs root; the test command runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTARNWICK_TESTS=OFF
cmake --build build-deb -j "$(nproc)" --target tarnwick untarn tarnreg
rm -f build-deb/tarnwick_*.deb
(cd build-deb && cpack -G DEB)
deb=$(ls build-deb/tarnwick_*.deb)

lintian --fail-on error --allow-root "$deb"
desktop-file-validate dist/org.example.Tarnwick.desktop
appstreamcli validate --no-net dist/org.example.Tarnwick.metainfo.xml

user=tarnwick-package-test
id -u "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "./$deb"
status=0
TARNWICK_PACKAGE_USER="$user" ./scripts/loopback-only.sh ./build/InstalledPackage || status=$?
apt-get remove -y -q tarnwick
exit $status
