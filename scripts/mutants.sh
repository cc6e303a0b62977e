#!/bin/sh
# Faults put in by hand, each against the test program that must catch it.
# Each mutant of scripts/mutants/ (or each named) is applied in turn to this
# checkout with git apply, its program rebuilt and its tests run one per
# process, as CTest runs them (JOBS at a time, each with a timeout of
# ZY_MUTANT_TIMEOUT seconds, default 300): a failure, a crash or a timeout
# kills the mutant. The mutant is always taken out again, also on Ctrl-C,
# and the programs are rebuilt without it at the end. Prints one line per
# mutant and a summary; exits 1 when any survived, did not apply or did not
# build. Refuses to run when a file a mutant touches has uncommitted changes.
#
#   sh scripts/mutants.sh [-j JOBS] [-b BUILD] [MUTANT_FILE...]
#
# JOBS: tests at a time (default 2). BUILD: the build folder, configured
# already (default build/default). A mutant file is one line saying the
# fault, a line "# program: zy_test_NAME", then the diff as git diff writes
# it. The logs go to $BUILD/mutants.
set -u
usage() {
  echo "usage: sh scripts/mutants.sh [-j JOBS] [-b BUILD] [MUTANT_FILE...]" >&2
  exit 2
}
jobs=2
build=build/default
while getopts j:b: opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    b) build=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
case $jobs in
  '' | *[!0-9]* | 0) echo "mutants: JOBS must be a positive whole number, not '$jobs'" >&2; exit 2 ;;
esac
timeout=${ZY_MUTANT_TIMEOUT:-300}

# The files are named from where the script was started; the work is done
# from the checkout's root.
here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd) || exit 1
absolute() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
build=$(absolute "$build")
if [ $# -eq 0 ]; then
  set -- "$root"/scripts/mutants/*.diff
  [ -e "$1" ] || { echo "mutants: no mutants in scripts/mutants" >&2; exit 2; }
else
  files=
  for f in "$@"; do files="$files $(absolute "$f")"; done
  # shellcheck disable=SC2086
  set -- $files
fi
cd "$root" || exit 1
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  echo "mutants: $build is not a configured build folder" >&2
  exit 2
fi

# Every mutant readable and well formed, and none touching a file with
# uncommitted changes (reverting it would lose them).
for m in "$@"; do
  [ -r "$m" ] || { echo "mutants: cannot read $m" >&2; exit 2; }
  if ! sed -n 2p "$m" | grep -q '^# program: zy_test_[a-z0-9_]*$'; then
    echo "mutants: $m: the second line must be '# program: zy_test_NAME'" >&2
    exit 2
  fi
  paths=$(git apply --numstat "$m" 2>/dev/null | cut -f3)
  [ -n "$paths" ] || { echo "mutants: $m holds no diff" >&2; exit 2; }
  for p in $paths; do
    if ! git diff --quiet HEAD -- "$p"; then
      echo "mutants: $p has uncommitted changes (touched by $(basename "$m")): commit them first" >&2
      exit 2
    fi
  done
done

out=$build/mutants
rm -rf "$out"
mkdir -p "$out"

# The mutant applied now, taken out on any exit.
applied=
revert() {
  if [ -n "$applied" ]; then
    git apply -R "$applied" || echo "mutants: could not take $applied out again: see git diff" >&2
    applied=
  fi
}
trap revert EXIT
trap 'revert; exit 130' INT
trap 'revert; exit 143' TERM

# Runs one test ($2 of program $1; $0 the log folder, $3 the timeout): a
# line "<exit code> <test>" in results.txt.
# shellcheck disable=SC2016
runner='
  log="$0/$(echo "$2" | tr "/" "_").log"
  timeout -k 10 "$3" "$1" --gtest_filter="$2" >"$log" 2>&1; code=$?
  echo "$code $2" >>"$0/results.txt"'

survived=0
broken=0
killed=0
programs=
began=$(date +%s)
for m in "$@"; do
  name=$(basename "$m" .diff)
  program=$(sed -n 2p "$m" | sed 's/^# program: //')
  case " $programs " in *" $program "*) ;; *) programs="$programs $program" ;; esac
  logs=$out/$name
  mkdir -p "$logs"
  if ! git apply "$m" 2>"$logs/apply.log"; then
    echo "$name: DID NOT APPLY (see $logs/apply.log)"
    broken=$((broken + 1))
    continue
  fi
  applied=$m
  if ! cmake --build "$build" -j "$jobs" --target "$program" >"$logs/build.log" 2>&1; then
    echo "$name: DID NOT BUILD (see $logs/build.log)"
    broken=$((broken + 1))
    revert
    continue
  fi
  exe=$build/tests/$program
  # Suites start a line, their tests are indented; comments (the type or
  # value of a parameterised test) follow the name.
  "$exe" --gtest_list_tests | awk '/^[^ ]/ { suite = $1; next } /^  / { print suite $1 }' >"$logs/tests.txt"
  : >"$logs/results.txt"
  (cd "$build/tests" && xargs -P "$jobs" -I '{}' sh -c "$runner" "$logs" "$exe" '{}' "$timeout" <"$logs/tests.txt")
  revert
  # The first failing test in the program's own order.
  failed=$(awk 'NR == FNR { if ($1 != 0) bad[$2] = 1; next } ($1 in bad) { print $1 }' \
    "$logs/results.txt" "$logs/tests.txt")
  count=$(echo "$failed" | grep -c .)
  total=$(wc -l <"$logs/tests.txt")
  if [ "$count" -gt 0 ]; then
    echo "$name: killed by $count tests (first: $(echo "$failed" | head -n 1))"
    killed=$((killed + 1))
  else
    echo "$name: SURVIVED ($total tests of $program passed)"
    survived=$((survived + 1))
  fi
done

# The programs as the checkout builds them again.
echo "mutants: rebuilding$programs without the mutants" >&2
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $programs >"$out/rebuild.log" 2>&1 ||
  echo "mutants: the rebuild failed (see $out/rebuild.log)" >&2

echo "== $# mutants in $(($(date +%s) - began)) s: $killed killed, $survived survived, $broken did not apply or build"
[ "$survived" -eq 0 ] && [ "$broken" -eq 0 ]
