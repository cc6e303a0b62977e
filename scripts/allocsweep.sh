#!/bin/sh
# The allocation-failure sweeps in full: every request refused in turn.
# First each in-process sweep test of the test programs (the tests named
# *OutOfMemory* or *Sweep*), each a process of its own, ZY_JOBS at a time;
# then the demo's two sweeps (each request of a run refused, every engine
# heap limit), which spread their runs over ZY_JOBS themselves; a demo run
# that ends exit 0, or is refused once and still shows its last frame, must
# write the frames and sound of the run with memory. Prints each
# sweep's figures and the tests that failed; exits 1 when any did.
#
# ZY_JOBS: runs at a time (default: the processor count). BUILD: the build
# folder, built already (default build/default). The logs go to
# $BUILD/allocsweep.
set -u
cd "$(dirname "$0")/.." || exit 1
build=${BUILD:-build/default}
jobs=${ZY_JOBS:-$(nproc)}
out=$build/allocsweep
if [ ! -d "$build/tests" ]; then
  echo "allocsweep: no test programs in $build/tests: build first (sh scripts/test.sh)" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out/logs"
export ZY_ALLOC_SWEEP=full

# One line per test: its program and its full name.
: >"$out/tests.txt"
for program in "$build"/tests/zy_test_*; do
  [ -x "$program" ] || continue
  "$program" --gtest_list_tests --gtest_filter='*OutOfMemory*:*Sweep*' 2>/dev/null |
    awk -v p="$program" '/^[^ ]/ { suite = $1; next } /^  / { print p, suite $1 }' >>"$out/tests.txt"
done
grep -v ' DemoOutOfMemory\.' "$out/tests.txt" >"$out/inprocess.txt"

# Runs one test ($2 of program $1; $0 the output folder): its log, and a
# line "<exit code> <test> <seconds>s" in results.txt.
runner='
  log="$0/logs/$(echo "$2" | tr "/" "_").log"; start=$(date +%s)
  "$1" --gtest_filter="$2" >"$log" 2>&1; code=$?
  echo "$code $2 $(($(date +%s) - start))s" >>"$0/results.txt"'

began=$(date +%s)
: >"$out/results.txt"
echo "allocsweep: $(wc -l <"$out/inprocess.txt") in-process sweep tests, $jobs at a time" >&2
xargs -P "$jobs" -L 1 sh -c "$runner" "$out" <"$out/inprocess.txt"

echo "allocsweep: the demo's sweeps, $jobs runs at a time" >&2
grep ' DemoOutOfMemory\.' "$out/tests.txt" | while read -r program test; do
  ZY_SWEEP_JOBS=$jobs sh -c "$runner" "$out" "$program" "$test"
done

echo "== figures"
cat "$out"/logs/*.log | grep -E '^(alloc sweep|heap limit sweep)' | sort
echo "== tests: $(wc -l <"$out/results.txt") run in $(($(date +%s) - began)) s"
failed=$(grep -cv '^0 ' "$out/results.txt")
if [ "$failed" -ne 0 ]; then
  echo "== failed (logs in $out/logs):"
  grep -v '^0 ' "$out/results.txt"
  exit 1
fi
echo "all passed"
