#!/usr/bin/env bash
# Runs every benchmark (bench/*_bench executables built by CMake, and bench/*_bench.sh scripts) and
# prints one table. Each benchmark prints rows "BENCH<TAB>name<TAB>figure<TAB>unit<TAB>baseline<TAB>ratio<TAB>note".
set -uo pipefail
BUILD_DIR="${1:-build}"
HERE="$(cd "$(dirname "$0")" && pwd)"
rows=$(mktemp)
for exe in "$BUILD_DIR"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "running $(basename "$exe") ..." >&2
  "$exe" 2>/dev/null | grep '^BENCH' >>"$rows" || echo "BENCH	$(basename "$exe")	failed	-	-	-	-" >>"$rows"
done
for script in "$HERE"/*_bench.sh; do
  [ -f "$script" ] || continue
  echo "running $(basename "$script") ..." >&2
  bash "$script" "$BUILD_DIR" 2>/dev/null | grep '^BENCH' >>"$rows" || echo "BENCH	$(basename "$script")	failed	-	-	-	-" >>"$rows"
done
printf '%-48s %14s %-8s %14s %8s  %s\n' benchmark figure unit baseline ratio note
cut -f2- "$rows" | while IFS=$'\t' read -r name fig unit base ratio note; do
  printf '%-48s %14s %-8s %14s %8s  %s\n' "$name" "$fig" "$unit" "$base" "$ratio" "$note"
done
rm -f "$rows"
