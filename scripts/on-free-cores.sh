#!/usr/bin/env bash
# Runs a command on the cores the end-to-end suite no longer needs.
#
#   on-free-cores.sh <file> <command...>
#
# Waits until <file> exists (tests/e2e/e2e.py --free-cores writes it, and `make test` writes every
# core into it once the suite has ended, however it ended), then runs the command pinned to the
# cores the file lists at that moment. Its children inherit those cores.
set -uo pipefail
file=$1
shift
while [ ! -e "$file" ]; do
  sleep 1
done
cores=$(cat "$file")
if [ -z "$cores" ]; then
  exec "$@"
fi
echo "on cores $cores: $*"
exec taskset -c "$cores" "$@"
