#!/usr/bin/env bash
# Installs the Debian packages Tarnwick needs.
#   ./scripts/install-deps.sh run    what building and running the three programs needs
#   ./scripts/install-deps.sh        everything: building, running, testing, packaging, fuzzing
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config netbase
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-qpa-plugins qt6-wayland shared-mime-info
  libc-ares-dev
  # refresh tokens of OAuth2 accounts in the desktop's Secret Service
  qtkeychain-qt6-dev
  # the learned score's token store (SQLite through Qt SQL)
  libqt6sql6-sqlite
)
TEST_PACKAGES=(
  iproute2
  # tests: headless display, real POP3 and DNS servers, real POP3 clients
  xvfb xauth x11-utils dovecot-core dovecot-pop3d dnsmasq-base fetchmail mpop getmail6 curl openssl python3
  libqt6sql6
  # a Secret Service on a private session bus for the token store's test
  gnome-keyring
  # the desktop mail client people use, run unattended on its own display and session bus
  thunderbird
  # the other desktop mail client the setup rewrites, run the same way
  claws-mail
  # the package test: build, check and install the .deb; a headless Wayland compositor
  dpkg-dev lintian desktop-file-utils appstream weston
  # fuzzing (clang's libFuzzer and sanitizer runtime) and benchmarks
  clang-14 libclang-rt-14-dev libbenchmark-dev clang-format-14
  # benchmarks: nginx's mail proxy as the relay to beat, perdition as the TLS relay's peer; a
  # session bus and the accessibility registry so the window can be measured with a screen
  # reader's bridge active
  nginx-light libnginx-mod-mail perdition dbus-daemon at-spi2-core
  # screenshots for the README and manual checks
  imagemagick
)

case "${1:-all}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  all) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
