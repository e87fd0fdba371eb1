#!/usr/bin/env bash
# Runs one command of `make test` behind the stages that follow it, at the lowest CPU priority, so
# it takes only the CPU time those stages leave idle (the end-to-end tests mostly wait on the page,
# the app and their servers) and never slows them by more than the scheduler's smallest share.
#
#   behind.sh start <dir> <command...>
#       starts the command in the background with its output in <dir>/log and returns at once
#   behind.sh wait <dir>
#       waits for that command to end, prints its output and exits with its status; a command that
#       ended without leaving a status (killed) counts as failed
set -uo pipefail

start() {
  local dir=$1
  shift
  mkdir -p "$dir"
  rm -f "$dir/log" "$dir/rc" "$dir/rc.tmp" "$dir/pid"
  # The status is written under a temporary name and moved into place, so a waiter never reads a
  # half-written one. Nothing in the background keeps the caller's output open: a pipe that reads
  # `make test` ends with the run, not with this command.
  (
    nice -n 19 "$@" >"$dir/log" 2>&1 </dev/null
    echo $? >"$dir/rc.tmp"
    mv "$dir/rc.tmp" "$dir/rc"
  ) </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/pid"
}

wait_for() {
  local dir=$1 pid
  if [ ! -f "$dir/pid" ]; then
    echo "behind: nothing was started in $dir" >&2
    return 1
  fi
  pid=$(cat "$dir/pid")
  while [ ! -f "$dir/rc" ] && kill -0 "$pid" 2>/dev/null; do
    sleep 1
  done
  cat "$dir/log"
  if [ ! -f "$dir/rc" ]; then
    echo "behind: the command started in $dir ended without a status" >&2
    return 1
  fi
  return "$(cat "$dir/rc")"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  wait) shift; wait_for "$@" ;;
  *) sed -n '2,11p' "$0" >&2; exit 2 ;;
esac
