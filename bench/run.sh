#!/usr/bin/env bash
# Runs every benchmark (bench/*_bench executables built by CMake, and bench/*_bench.sh scripts) and
# prints one table; each row says whether it met its target. Rows are in the format of
# bench_report.h. A benchmark that fails shows the end of what it wrote to stderr, and the run then
# exits non-zero; so does a row that names no target (every row must be able to fail). A row that
# missed its target says so in its verdict column and does not fail the run. A benchmark still
# running after TARNWICK_BENCH_TIMEOUT seconds (default 1800) is stopped and counts as failed.
#   bash bench/run.sh [--quick] <build dir> [name filter]
# --quick runs every benchmark on smaller work (files of 128 MiB instead of 1 GiB, one link delay
# instead of two, a shorter idle window): the same rows, each still a median of interleaved runs,
# in a fraction of the time. `make bench` is the whole run.
set -uo pipefail
QUICK=0
if [ "${1:-}" = "--quick" ]; then QUICK=1; shift; fi
BUILD_DIR="${1:-build}"
FILTER="${2:-}"
LIMIT="${TARNWICK_BENCH_TIMEOUT:-1800}"
HERE="$(cd "$(dirname "$0")" && pwd)"
rows=$(mktemp)
errors=$(mktemp -d)
failed=0

# Smaller work for --quick; a size the caller set in the environment wins.
declare -A script_args=()
if [ $QUICK -eq 1 ]; then
  export TARNWICK_SFTP_BENCH_MIB="${TARNWICK_SFTP_BENCH_MIB:-128}"
  export TARNWICK_FTP_BENCH_MIB="${TARNWICK_FTP_BENCH_MIB:-128}"
  export TARNWICK_LONG_LINK_DELAYS_MS="${TARNWICK_LONG_LINK_DELAYS_MS:-10}"
  export TARNWICK_LONG_LINK_MIB="${TARNWICK_LONG_LINK_MIB:-16}"
  script_args[file_manager_bench]="128"
  script_args[webview_bench]="16"
  script_args[pane_bench]="16 100 10 20"
fi

run_one() {  # name, command...
  local name="$1"; shift
  if [ -n "$FILTER" ] && [[ "$name" != *"$FILTER"* ]]; then return; fi
  echo "running $name ... (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  local out="$errors/$name.out" err="$errors/$name.err" started=$SECONDS
  # timeout signals the benchmark's whole process group, so the servers and browsers it started go too.
  timeout --kill-after=30 "$LIMIT" "$@" >"$out" 2>"$err"
  local status=$?
  echo "  $name took $((SECONDS - started)) s (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  [ $status -eq 124 ] && echo "stopped after ${LIMIT} s" >>"$err"
  grep '^BENCH' "$out" >>"$rows"
  if [ $status -ne 0 ] || ! grep -q '^BENCH' "$out"; then
    failed=1
    printf 'BENCH\t%s\tfailed\t-\t-\t-\t-\tFAILED\t-\texit status %s\n' "$name" "$status" >>"$rows"
    echo "---- $name failed (exit status $status); the end of its stderr:" >&2
    tail -n 30 "$err" >&2
    echo "----" >&2
  fi
}

for exe in "$BUILD_DIR"/bench/*_bench; do
  [ -x "$exe" ] || continue
  run_one "$(basename "$exe")" "$exe"
done
for script in "$HERE"/*_bench.sh; do
  [ -f "$script" ] || continue
  name="$(basename "$script" .sh)"
  # shellcheck disable=SC2086  # the quick sizes are separate arguments
  run_one "$name" bash "$script" "$BUILD_DIR" ${script_args[$name]:-}
done

# The name column is as wide as the longest name, so every row's columns line up. Rows have the ten
# fields of bench_report.h; one with fewer has no target, which the verdict column shows.
width=$(cut -f2 "$rows" | awk '{ if (length($0) > w) w = length($0) } END { print (w > 9 ? w : 9) }')
format="%-${width}s %12s %-6s %12s %7s %-13s %-9s %-11s %s\n"
printf "$format" benchmark figure unit baseline ratio target verdict load note
untargeted=0
while IFS=$'\t' read -r _ name fig unit base ratio target verdict load note; do
  if [ -z "${load:-}" ] || [ "$target" = "-" ] && [ "$verdict" != "FAILED" ]; then
    untargeted=$((untargeted + 1))
    [ -z "${load:-}" ] && { note="$target"; target="-"; load="-"; }
    verdict="NO TARGET"
  fi
  printf "$format" "$name" "$fig" "$unit" "$base" "$ratio" "$target" "$verdict" "$load" "${note:-}"
done <"$rows"
met=$(cut -f8 "$rows" | grep -c '^met$')
missed=$(cut -f8 "$rows" | grep -c '^MISSED$')
summary="$(grep -c '^BENCH' "$rows") rows: $met met their target, $missed missed it"
[ $untargeted -ne 0 ] && summary+=", $untargeted name no target"
[ $failed -ne 0 ] && summary+=", some benchmarks FAILED"
echo "$summary" >&2
rm -rf "$rows" "$errors"
[ $failed -eq 0 ] && [ $untargeted -eq 0 ]
