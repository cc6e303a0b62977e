#!/bin/sh
# gs_bench_threads_test.sh BENCH: the GS benchmark runs each rasteriser on
# one thread by default (ZY_GS_THREADS 1, LP_NUM_THREADS 0) and keeps the
# thread counts its caller sets; its context names both.
set -u
bench=$1
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }
context() {
  env "$@" "$bench" --benchmark_filter=BM_GsFullScreenPasses --benchmark_min_time=0.001 \
    --benchmark_format=json 2>/dev/null | grep -E '"(ZY_GS_THREADS|LP_NUM_THREADS)"' | tr -d ' ,' | tr '\n' ' '
}
check() {
  want=$1
  shift
  got=$(context "$@")
  [ "$got" = "$want" ] || fail "$*: context $got, not $want"
}
check '"LP_NUM_THREADS":"0" "ZY_GS_THREADS":"1" ' -u ZY_GS_THREADS -u LP_NUM_THREADS
check '"LP_NUM_THREADS":"2" "ZY_GS_THREADS":"3" ' ZY_GS_THREADS=3 LP_NUM_THREADS=2
check '"LP_NUM_THREADS":"4" "ZY_GS_THREADS":"1" ' -u ZY_GS_THREADS LP_NUM_THREADS=4
[ $failures -eq 0 ]
