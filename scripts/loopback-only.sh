#!/usr/bin/env bash
# Runs a command where only the loopback interface exists, so no test can reach past this machine.
# Needs root (a private network namespace); otherwise the command runs as it is.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null \
   && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
