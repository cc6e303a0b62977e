#!/bin/sh
# programs.sh BUILD_DIR [JOBS [PROGRAM...]]: runs every test program of a
# build (or the ones named) as one process, the way gtest runs it by hand,
# JOBS programs at a time. Prints
# the end of a failing program's output and fails when any program fails.
set -e
build=$1
jobs=${2:-$(nproc)}
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
cd "$build/tests"
# ZY_PROGRAM_LOGS, an absolute folder, keeps each program's output there;
# ZY_PROGRAM_TIMEOUT, seconds, ends a program that runs longer (default 1800).
if [ -n "$ZY_PROGRAM_LOGS" ]; then
  logs=$ZY_PROGRAM_LOGS
  mkdir -p "$logs"
else
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' EXIT
fi
if [ $# -gt 0 ]; then printf '%s\n' "$@"; else ls | grep -E '^zy_test_[a-z0-9_]+$'; fi | xargs -P "$jobs" -I{} sh -c '
  if timeout "${ZY_PROGRAM_TIMEOUT:-1800}" ./{} > "$1/{}.log" 2>&1; then
    echo "one process: {} passed"
  else
    echo "one process: {} FAILED"
    touch "$1/{}.failed"
  fi' sh "$logs"
failed=0
for f in "$logs"/*.failed; do
  [ -e "$f" ] || continue
  name=$(basename "$f" .failed)
  echo "---- $name (last 60 lines)"
  tail -n 60 "$logs/$name.log"
  failed=1
done
exit $failed
