#!/usr/bin/env bash
# Runs a command on the cores the end-to-end suite no longer needs.
#
#   on-free-cores.sh <file> <command...>
#
# Waits until <file> exists (tests/e2e/e2e.py --free-cores writes it, and `make test` writes every
# core into it once the suite has ended, however it ended), then runs the command pinned to the
# cores the file lists; its children inherit them. When the file lists other cores while the
# command runs (the suite has ended and freed its last ones), every process under this script moves
# to those, and what they start from then on inherits them. Exits with the command's status.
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

# A process and its descendants, parents before children.
tree() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1"); do
    tree "$p"
  done
}

# Watches the file beside the command, which runs in the foreground (an interrupt reaches it).
follow() {
  local now
  while sleep 1; do
    now=$(cat "$file" 2>/dev/null) || continue
    if [ -n "$now" ] && [ "$now" != "$cores" ]; then
      cores=$now
      echo "on cores $cores from now: $*"
      # Twice: a process started during the first pass may have copied its parent's old cores.
      for _ in 1 2; do
        for p in $(tree "$top"); do
          taskset -a -p -c "$cores" "$p" >/dev/null 2>&1
        done
      done
    fi
  done
}

top=$$
echo "on cores $cores: $*"
follow "$@" &
follower=$!
taskset -c "$cores" "$@"
rc=$?
kill "$follower" 2>/dev/null
wait "$follower" 2>/dev/null
exit "$rc"
