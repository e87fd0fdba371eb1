#!/usr/bin/env bash
# Runs every libFuzzer target built in a fuzz build directory.
#   fuzz/run.sh corpus <build-dir>             each target over its seed corpus, once per input
#   fuzz/run.sh fuzz <build-dir> [seconds]     each target for that long from its seeds; prints
#                                              executions per second (findings in <build-dir>/fuzz/findings)
# The seed corpora are never written to: fuzzing works on a copy.
set -uo pipefail

mode=${1:?corpus or fuzz}
build=${2:?build directory}
seconds=${3:-60}
here="$(cd "$(dirname "$0")" && pwd)"
# A small quarantine, no fill of fresh allocations and short allocation stacks: most of a run's
# time otherwise goes to faulting in fresh pages for the address checker. Use-after-free is still
# caught within the quarantine, and every other check stays on.
export ASAN_OPTIONS="${ASAN_OPTIONS:-max_malloc_fill_size=0:quarantine_size_mb=16:malloc_context_size=4}"
findings="$build/fuzz/findings"
mkdir -p "$findings"
failed=0
count=0

for src in "$here"/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  target=${name%_fuzz}
  bin="$build/fuzz/$name"
  seeds="$here/corpus/$target"
  log="$findings/$target.log"
  count=$((count + 1))
  if [ ! -x "$bin" ]; then
    echo "fuzz: $target is not built ($bin)"
    failed=$((failed + 1))
    continue
  fi
  case "$mode" in
    corpus)
      inputs=("$seeds"/*)
      if [ ! -e "${inputs[0]}" ]; then
        echo "fuzz: $target has no seed corpus in $seeds"
        failed=$((failed + 1))
        continue
      fi
      if "$bin" -artifact_prefix="$findings/$target-" "${inputs[@]}" >"$log" 2>&1; then
        echo "fuzz: $target: ${#inputs[@]} seed inputs passed"
      else
        echo "fuzz: $target FAILED on its seed corpus; the end of $log:"
        tail -n 30 "$log"
        failed=$((failed + 1))
      fi
      ;;
    fuzz)
      work=$(mktemp -d)
      cp -r "$seeds"/. "$work"/ 2>/dev/null || true
      "$bin" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
        -artifact_prefix="$findings/$target-" "$work" >"$log" 2>&1
      rc=$?
      rm -rf "$work"
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
      rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
      runs=${runs:-0}
      rate=${rate:-0}
      if [ "$rc" -eq 0 ]; then
        printf 'fuzz: %-18s %10d runs in %ss  %8d exec/s\n' "$target" "$runs" "$seconds" "$rate"
      else
        echo "fuzz: $target FOUND A FAILURE after $runs runs; the end of $log:"
        tail -n 40 "$log"
        failed=$((failed + 1))
      fi
      ;;
    *)
      echo "usage: $0 corpus|fuzz <build-dir> [seconds]" >&2
      exit 2
      ;;
  esac
done

echo "fuzz: $((count - failed)) of $count targets passed"
[ "$failed" -eq 0 ]
