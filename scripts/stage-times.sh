#!/usr/bin/env bash
# Times the stages of `make test`: wall time, CPU time (user + system of the stage's processes and
# every descendant they waited for) and the machine's load when the stage started and ended. Plain
# bash and awk, so the first stage (installing what is missing) is timed on a bare machine too.
#
#   stage-times.sh run <record> <stage> [--tee <log>] <command...>
#       runs the command, appends one line to the record and exits with the command's status;
#       with --tee the command's output also goes to <log>
#   stage-times.sh report <record> [<ctest log>]
#       prints the table of the recorded stages; given the log of the closing ctest run, it then
#       repeats that run's summary, so `make test` still ends with the test runner's own last lines
#
# CPU time is the figure to compare between runs: on a busy machine the wall time stretches with
# the load, the CPU time much less.
set -uo pipefail

load() { local l _; read -r l _ </proc/loadavg; echo "$l"; }
now_ms() { local s; s=$(date +%s%N); echo $((s / 1000000)); }

# Sets CPU_MS to the user + system time of this shell's waited-for children, in milliseconds. Called
# directly, never in a command substitution: `times` must run in this shell, not in a fresh child
# that has waited for nobody.
children_cpu_ms() {
  local out
  out=$(mktemp)
  times >"$out"
  CPU_MS=$(awk 'NR == 2 {
         total = 0
         for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
         printf "%d\n", total * 1000 }' "$out")
  rm -f "$out"
}

run() {
  local record=$1 stage=$2 tee=""
  shift 2
  if [ "${1:-}" = "--tee" ]; then
    tee=$2
    shift 2
  fi
  local load_start cpu_start start rc
  load_start=$(load)
  children_cpu_ms
  cpu_start=$CPU_MS
  start=$(now_ms)
  if [ -n "$tee" ]; then
    "$@" 2>&1 | tee "$tee"
    rc=${PIPESTATUS[0]}
  else
    "$@"
    rc=$?
  fi
  local wall=$(($(now_ms) - start))
  children_cpu_ms
  local cpu=$((CPU_MS - cpu_start))
  printf '%s\t%d\t%d\t%s\t%s\t%d\t%d\n' "$stage" "$wall" "$cpu" "$load_start" "$(load)" "$rc" "$start" >>"$record"
  return "$rc"
}

report() {
  local record=$1 closing=${2:-}
  local cores
  cores=$(nproc)
  echo
  echo "stage times on $cores cores (CPU: user + system of the stage's processes), load = 1-minute average:"
  # A stage recorded in several steps (configure, then build) is one row: the sums of its times, the
  # load at its first start and its last end. Rows come in the order the stages started, each with
  # its start from the start of the first; stages that run side by side overlap, so the run's wall
  # time is from the first start to the last end, not the sum of the rows.
  awk -F '\t' '
    function clock(ms) { s = ms / 1000; return sprintf("%d:%04.1f", int(s / 60), s - int(s / 60) * 60) }
    NF >= 7 {
      if (!($1 in wall)) { order[++n] = $1; begin[$1] = $7; first[$1] = $4; status[$1] = 0 }
      if ($7 < begin[$1]) { begin[$1] = $7; first[$1] = $4 }
      wall[$1] += $2; cpu[$1] += $3
      if ($7 + $2 >= end[$1]) { end[$1] = $7 + $2; last[$1] = $5 }
      if ($6 != 0) status[$1] = $6
      if (runs == 0 || $7 < run_start) run_start = $7
      if ($7 + $2 > run_end) run_end = $7 + $2
      runs++; total_cpu += $3
    }
    END {
      for (i = 2; i <= n; i++)  # by start, stably
        for (j = i; j > 1 && begin[order[j]] < begin[order[j - 1]]; j--) { t = order[j]; order[j] = order[j - 1]; order[j - 1] = t }
      printf "  %-20s %9s %9s %9s  %-15s %s\n", "stage", "start", "wall", "CPU", "load start/end", "status"
      for (i = 1; i <= n; i++) {
        k = order[i]
        printf "  %-20s %9s %9s %9s  %-15s %s\n", k, clock(begin[k] - run_start), clock(wall[k]), clock(cpu[k]),
               first[k] " / " last[k], (status[k] == 0 ? "ok" : "failed (" status[k] ")")
      }
      printf "  %-20s %9s %9s %9s\n", "all stages", "", clock(run_end - run_start), clock(total_cpu)
    }' "$record" 2>/dev/null
  if [ -n "$closing" ] && [ -f "$closing" ]; then
    local from
    from=$(grep -n '% tests passed' "$closing" | tail -n 1 | cut -d: -f1)
    if [ -n "$from" ]; then
      echo
      tail -n "+$from" "$closing"
    fi
  fi
}

case "${1:-}" in
  run) shift; run "$@" ;;
  report) shift; report "$@" ;;
  *) sed -n '2,14p' "$0" >&2; exit 2 ;;
esac
