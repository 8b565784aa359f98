#!/bin/sh
# Runs a test in a PID namespace of its own, so the process watcher it drives sees and ends only the
# test's own processes, never a Tarnwick of another test running at the same time or of the user.
# The test finds itself as process 1 there; where no namespace can be made it runs as it is, and
# its watcher tests do not run.
if command -v unshare >/dev/null 2>&1; then
  if unshare --pid --fork --mount-proc true 2>/dev/null; then
    exec unshare --pid --fork --mount-proc "$@"
  fi
  if unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null; then
    exec unshare --user --map-root-user --pid --fork --mount-proc "$@"
  fi
fi
exec "$@"
