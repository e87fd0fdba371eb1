#!/usr/bin/env bash
# The background runner of `make test` (scripts/behind.sh) and the stage table's treatment of what
# ran behind (scripts/stage-times.sh): statuses come back exactly, a job that vanishes counts as
# failed, the job runs at the lowest priority, and its wall time stays out of the stages' total.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
behind=$here/scripts/behind.sh
stages=$here/scripts/stage-times.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each exit status comes back as it was, with the job's output printed by the wait.
for status in 0 1 3 77; do
  dir=$work/status-$status
  bash "$behind" start "$dir" bash -c "echo out-$status; echo err-$status >&2; exit $status"
  out=$(bash "$behind" wait "$dir" 2>&1)
  rc=$?
  [ "$rc" = "$status" ] || fail "status $status came back as $rc"
  case "$out" in *out-$status*err-$status*) ;; *) fail "status $status: output not printed: $out" ;; esac
done

# start returns while the job still runs: the job waits for a file only this script makes after
# start has returned.
dir=$work/running
bash "$behind" start "$dir" bash -c "while [ ! -e '$work/go' ]; do sleep 0.05; done; echo went"
[ -f "$dir/rc" ] && fail "the job had ended before it was let go"
touch "$work/go"
out=$(bash "$behind" wait "$dir" 2>&1) || fail "the let-go job failed: $out"
[ "$out" = went ] || fail "the let-go job printed: $out"

# The job runs at the lowest priority whatever the caller's.
dir=$work/nice
bash "$behind" start "$dir" nice
out=$(bash "$behind" wait "$dir" 2>/dev/null)
[ "$out" = 19 ] || fail "the job ran at niceness $out"

# A job killed before it could leave its status fails the wait instead of hanging it or passing.
dir=$work/killed
bash "$behind" start "$dir" bash -c "while [ ! -e '$work/release' ]; do sleep 0.05; done"
kill -KILL "$(cat "$dir/pid")"
out=$(bash "$behind" wait "$dir" 2>&1)
rc=$?
touch "$work/release"  # lets the orphaned loop end
[ "$rc" != 0 ] || fail "a killed job's wait succeeded"
case "$out" in *"ended without a status"*) ;; *) fail "a killed job's wait said: $out" ;; esac

# Waiting where nothing was started fails.
bash "$behind" wait "$work/never" 2>/dev/null && fail "a wait for nothing succeeded"

# The table: a stage run behind is marked and its wall time is not added to the total; its CPU is.
record=$work/stages.tsv
printf 'app build\t60000\t100000\t1.00\t2.00\t0\t\n' >"$record"
printf 'end-to-end\t120000\t60000\t2.00\t2.00\t0\t\n' >>"$record"
printf 'sanitizer build\t5000\t4000\t2.00\t2.00\t0\t\n' >>"$record"
printf 'sanitizer build\t100000\t200000\t2.00\t2.00\t2\tbehind\n' >>"$record"
out=$(bash "$stages" report "$record")
echo "$out" | grep -q 'sanitizer build \* *1:45.0 *3:24.0 .*failed (2)' || fail "the behind stage's row: $out"
echo "$out" | grep -q 'all stages *3:05.0 *6:04.0' || fail "the total: $out"
echo "$out" | grep -q 'not in the total' || fail "no note on the marked stage: $out"
# A record from before the marker (six fields) still adds every wall time.
cut -f 1-6 "$record" >"$work/old.tsv"
bash "$stages" report "$work/old.tsv" | grep -q 'all stages *4:45.0' || fail "a six-field record's total"
# The whole run's wall time, from the start given.
out=$(STAGE_RUN_START_NS=$(($(date +%s%N) - 90000000000)) bash "$stages" report "$record")
echo "$out" | grep -q 'whole run *1:3[0-9]' || fail "the whole run's line: $out"

[ "$failures" = 0 ] && echo "behind_test: all passed"
exit $((failures > 0))
