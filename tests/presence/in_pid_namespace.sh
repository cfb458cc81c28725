#!/bin/sh
# Runs a command as pid 1 of a new PID namespace with its own /proc, so kill and pkill see and
# reach only the processes inside it. Exit 77 (skipped) where that is not allowed.
set -eu
if ! unshare --pid --fork --mount-proc true >/dev/null 2>&1; then
  echo "cannot create a PID namespace here: skipped"
  exit 77
fi
exec unshare --pid --fork --mount-proc "$@"
