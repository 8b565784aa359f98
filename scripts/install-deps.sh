#!/usr/bin/env bash
# Installs every Debian package Tarnwick needs to build, run and test.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config netbase iproute2
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libc-ares-dev
  # tests: headless display, real POP3 and DNS servers, real POP3 clients
  xvfb xauth dovecot-core dovecot-pop3d dnsmasq-base fetchmail mpop getmail6 curl openssl python3
  # the desktop mail client people use, run unattended on its own display and session bus
  thunderbird dbus-daemon
  libqt6sql6 qt6-qpa-plugins shared-mime-info
  # fuzzing (clang's libFuzzer and sanitizer runtime) and benchmarks
  clang-14 libclang-rt-14-dev libbenchmark-dev clang-format-14
  # benchmarks: nginx's mail proxy as the relay to beat, perdition as the TLS relay's peer; a
  # session bus and the accessibility registry so the window can be measured with a screen
  # reader's bridge active
  nginx-light libnginx-mod-mail perdition dbus-daemon at-spi2-core
  # screenshots for manual checks
  imagemagick
)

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
