#!/usr/bin/env bash
# Runs every benchmark (bench/*_bench executables built by CMake, and bench/*_bench.sh scripts) and
# prints one table; each row says whether it met its target. Rows are in the format of
# bench_report.h. A benchmark that fails shows the end of what it wrote to stderr, and the run then
# exits non-zero; a row that missed its target says so in its verdict column. A benchmark still
# running after TARNWICK_BENCH_TIMEOUT seconds (default 1800) is stopped and counts as failed.
#   bash bench/run.sh <build dir> [name filter]
set -uo pipefail
BUILD_DIR="${1:-build}"
FILTER="${2:-}"
LIMIT="${TARNWICK_BENCH_TIMEOUT:-1800}"
HERE="$(cd "$(dirname "$0")" && pwd)"
rows=$(mktemp)
errors=$(mktemp -d)
failed=0

run_one() {  # name, command...
  local name="$1"; shift
  if [ -n "$FILTER" ] && [[ "$name" != *"$FILTER"* ]]; then return; fi
  echo "running $name ... (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  local out="$errors/$name.out" err="$errors/$name.err"
  # timeout signals the benchmark's whole process group, so the servers and browsers it started go too.
  timeout --kill-after=30 "$LIMIT" "$@" >"$out" 2>"$err"
  local status=$?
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
  run_one "$(basename "$script" .sh)" bash "$script" "$BUILD_DIR"
done

# The name column is as wide as the longest name, so every row's columns line up.
width=$(cut -f2 "$rows" | awk '{ if (length($0) > w) w = length($0) } END { print (w > 9 ? w : 9) }')
format="%-${width}s %12s %-6s %12s %7s %-13s %-7s %-11s %s\n"
printf "$format" benchmark figure unit baseline ratio target verdict load note
cut -f2- "$rows" | while IFS=$'\t' read -r name fig unit base ratio f6 f7 f8 f9; do
  if [ -z "${f8:-}" ]; then  # an older seven-field row: the sixth field is its note
    note="$f6"; target="-"; verdict="-"; load="-"
  else
    target="$f6"; verdict="$f7"; load="$f8"; note="${f9:-}"
  fi
  printf "$format" "$name" "$fig" "$unit" "$base" "$ratio" "$target" "$verdict" "$load" "$note"
done
met=$(cut -f8 "$rows" | grep -c '^met$')
missed=$(cut -f8 "$rows" | grep -c '^MISSED$')
echo "$(grep -c '^BENCH' "$rows") rows: $met met their target, $missed missed it$([ $failed -ne 0 ] && echo ', some benchmarks FAILED')" >&2
rm -rf "$rows" "$errors"
[ $failed -eq 0 ]
