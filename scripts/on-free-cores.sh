#!/usr/bin/env bash
# Runs a command on the cores the end-to-end suite no longer needs.
#
#   on-free-cores.sh [--idle-until-free] <file> <command...>
#
# Waits until <file> exists (tests/e2e/e2e.py --free-cores writes it, and `make test` writes every
# core into it once the suite has ended, however it ended), then runs the command pinned to the
# cores the file lists; its children inherit them. When the file lists other cores while the
# command runs (the suite has ended and freed its last ones), every process under this script moves
# to those, and what they start from then on inherits them. Exits with the command's status.
#
# With --idle-until-free the command does not wait: until the file exists it runs at idle priority
# (SCHED_IDLE) on every core this script may use, so it only takes the time the tests leave unused
# (they mostly wait on the page, the app and their servers) and yields at once to anything else of
# its session that wants a core (with the kernel's per-session groups, a process of another session
# meets it as an ordinary job). When the file appears, every process under this script moves to the
# cores it lists and back to the normal policy, as above.
set -uo pipefail
idle=0
if [ "${1:-}" = "--idle-until-free" ]; then
  idle=1
  shift
fi
file=$1
shift
cores=""
if [ "$idle" = 0 ] || [ -e "$file" ]; then
  idle=0
  while [ ! -e "$file" ]; do
    sleep 1
  done
  cores=$(cat "$file")
  if [ -z "$cores" ]; then
    exec "$@"
  fi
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
    if [ -n "$now" ] && { [ "$now" != "$cores" ] || [ "$idle" = 1 ]; }; then
      cores=$now
      echo "on cores $cores from now: $*"
      # Twice: a process started during the first pass may have copied its parent's old cores or
      # policy. A process that may not leave the idle policy (no CAP_SYS_NICE) stays there: no
      # test wants the cores it now has.
      for _ in 1 2; do
        for p in $(tree "$top"); do
          taskset -a -p -c "$cores" "$p" >/dev/null 2>&1
          [ "$idle" = 1 ] && chrt -a -o -p 0 "$p" >/dev/null 2>&1
        done
      done
      idle=0
    fi
  done
}

top=$$
follow "$@" &
follower=$!
if [ "$idle" = 1 ]; then
  echo "at idle priority until the end-to-end tests free cores: $*"
  chrt -i 0 "$@"
else
  echo "on cores $cores: $*"
  taskset -c "$cores" "$@"
fi
rc=$?
kill "$follower" 2>/dev/null
wait "$follower" 2>/dev/null
exit "$rc"
