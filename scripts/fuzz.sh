#!/bin/sh
# Runs one fuzz target for a while:
#
#   scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#
# TARGET is a tests/fuzz/TARGET_fuzz.cpp (e.g. volume, png, disc); SECONDS
# defaults to 60. The target is built in the clang preset (libFuzzer, ASan,
# UBSan), the seeds are made once, and the run starts from the checked-in
# corpus and the seeds. New inputs go to build/clang/fuzz/TARGET/corpus,
# crashing inputs to build/clang/fuzz/TARGET/. Minimise one with
#   build/clang/tests/fuzz/zy_fuzz_TARGET -minimize_crash=1 -runs=20000 CRASH
# and keep the result in tests/fuzz/corpus/TARGET/, where CI replays it.
#
# With ZY_FUZZ_HEAP_LIMIT set (an EE address, as ZY_EE_HEAP_LIMIT), the
# target is built in the fuzzheap preset instead (build/fuzzheap): the
# engine heap behind the allocation operators, so that the run reaches the
# engine's out-of-memory paths. The program's set-up has the whole heap;
# from the first input on the heap holds no more than a heap limited there
# would (tests/fuzz/engineheap.cpp): the set-up of a program with the
# object store keeps about 1 MiB (most of it free object records), so
# 0x180000 leaves the inputs no other memory and 0x280000 about 0.5 MiB.
# The program ends by saying how many inputs ran out of memory. A crash
# found so replays with the same setting:
#   ZY_FUZZ_HEAP_LIMIT=... build/fuzzheap/tests/fuzz/zy_fuzz_TARGET CRASH
set -e
if [ $# -lt 1 ]; then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-60}
shift
[ $# -gt 0 ] && shift
preset=clang
[ -n "$ZY_FUZZ_HEAP_LIMIT" ] && preset=fuzzheap
build=build/$preset
[ -f $build/build.ninja ] || cmake --preset $preset >/dev/null
cmake --build $build -j "${ZB_JOBS:-2}" --target zy_fuzz_$target zy_fuzz_seedgen vagenc
seeds=$build/tests/fuzz/seeds
if [ ! -d $seeds/$target ]; then
  sh tests/fuzz/make_seeds.sh $seeds $build/tests/fuzz/zy_fuzz_seedgen tests/data $build/tools/vagenc
fi
work=$build/fuzz/$target
mkdir -p $work/corpus
set --  -max_total_time="$seconds" -timeout=10 -artifact_prefix=$work/ -print_final_stats=1 -close_fd_mask=1 "$@"
[ -f tests/fuzz/dict/$target.dict ] && set -- -dict=tests/fuzz/dict/$target.dict "$@"
corpus=
[ -d tests/fuzz/corpus/$target ] && corpus=tests/fuzz/corpus/$target
# ASan poisons the cookie of an array made by new[], which the engine heap
# would then reuse as its own; its leak check cannot see the system's
# blocks that only engine-heap blocks point at.
if [ -n "$ZY_FUZZ_HEAP_LIMIT" ]; then
  ASAN_OPTIONS=poison_array_cookie=0:detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
  export ZY_FUZZ_HEAP_LIMIT ASAN_OPTIONS
fi
exec $build/tests/fuzz/zy_fuzz_$target "$@" $work/corpus $corpus $seeds/$target
