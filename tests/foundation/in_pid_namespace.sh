#!/bin/sh
# Runs a command as pid 1 of a new PID namespace, so tests that send kill signals can reach
# nothing outside it. Exit 77 (skipped) where PID namespaces are not allowed.
set -eu
if ! unshare --pid --fork true >/dev/null 2>&1; then
  echo "cannot create a PID namespace here: skipped"
  exit 77
fi
exec unshare --pid --fork "$@"
