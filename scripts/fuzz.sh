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
# each input has the room a heap limited there leaves after the set-up
# (tests/fuzz/engineheap.cpp): the set-up of a program with the object
# store keeps about 1 MiB (most of it free object records), so 0x180000
# leaves the inputs no other memory and 0x280000 about 0.5 MiB. After an
# input that leaves the engine holding more or less than before it (a
# table made on first use and kept) or a block inside the room, the room
# is formed again, so that the next has the same and a refusal counted is
# one of its own work. A limit the program cannot honour ends it with
# status 2 before its first input. The program ends by saying how many
# inputs ran out of memory, and how often the room was formed again. A crash
# found so replays with the same setting:
#   ZY_FUZZ_HEAP_LIMIT=... build/fuzzheap/tests/fuzz/zy_fuzz_TARGET CRASH
#
# Refusals inside an input's own work are likeliest just above what the
# set-up keeps, which differs by target. ZY_FUZZ_HEAP_LIMIT=setup prints the
# target's set-up limit, the least limit at which the program starts and
# an empty input runs without a refusal; setup+OFFSET fuzzes at that limit
# plus OFFSET (say setup+0x1000). edge fuzzes SECONDS at setup+0x1000,
# then at the two highest of setup+0x20000, +0x10000, +0x8000, +0x4000 and
# +0x2000 at which the inputs gathered so far (replayed once there) still
# meet a refusal; where no input met one there, a target whose empty input
# takes memory of its own is also fuzzed halfway between what its set-up
# keeps and its set-up limit, where that memory is refused. It says per
# limit how many inputs ran and how many of them met a refusal, or that
# none did. Crashing inputs found on a limited heap go to
# build/fuzzheap/fuzz/TARGET/LIMIT-crash-..., named with the limit they
# replay at.
set -e
if [ $# -lt 1 ]; then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
fi
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-60}
shift
[ $# -gt 0 ] && shift
preset=clang
[ -n "$ZY_FUZZ_HEAP_LIMIT" ] && preset=fuzzheap
build=build/$preset
work=$build/fuzz/$target
program=$build/tests/fuzz/zy_fuzz_$target
# ASan poisons the cookie of an array made by new[], which the engine heap
# would then reuse as its own; its leak check cannot see the system's
# blocks that only engine-heap blocks point at.
if [ -n "$ZY_FUZZ_HEAP_LIMIT" ]; then
  ASAN_OPTIONS=poison_array_cookie=0:detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
  export ASAN_OPTIONS
fi

# Whether the program starts at limit $1 and runs an empty input without
# a refusal; sets kept to what its set-up keeps.
runs_empty() {
  out=$(ZY_FUZZ_HEAP_LIMIT=$1 $program -runs=1 $work/empty 2>&1) || return 1
  kept=$(echo "$out" | sed -n 's/^engine heap: the set-up keeps \(0x[0-9a-f]*\) bytes.*/\1/p')
  echo "$out" | grep -q '^engine heap: 0 of [0-9]* inputs ran out of memory'
}

# The least limit, to 16 bytes, at which runs_empty holds.
setup_limit() {
  mkdir -p $work
  : > $work/empty
  kept=
  runs_empty 0x280000 || true
  if [ -z "$kept" ]; then
    echo "fuzz.sh: $program did not start at 0x280000" >&2
    exit 1
  fi
  low=$((0x100000 + kept))
  if runs_empty $(printf 0x%x $low); then
    printf '0x%x\n' $low
    return
  fi
  high=$((low + 0x1000))
  until runs_empty $(printf 0x%x $high); do
    if [ $high -ge $((0x4000000)) ]; then
      echo "fuzz.sh: an empty input of $target runs out of memory at every limit" >&2
      exit 1
    fi
    low=$high
    high=$((high + high - 0x100000 - kept))
  done
  while [ $((high - low)) -gt 16 ]; do
    middle=$(((low + high) / 2 / 16 * 16))
    if runs_empty $(printf 0x%x $middle); then high=$middle; else low=$middle; fi
  done
  printf '0x%x\n' $high
}

build_program() {
  [ -f $build/build.ninja ] || cmake --preset $preset >/dev/null
  cmake --build $build -j "${ZB_JOBS:-2}" --target zy_fuzz_$target
}

# The inputs a run starts from, in $dirs: those earlier runs found, the
# checked-in corpus and the seeds (made once).
corpus_dirs() {
  seeds=$build/tests/fuzz/seeds
  if [ ! -d $seeds/$target ]; then
    cmake --build $build -j "${ZB_JOBS:-2}" --target zy_fuzz_seedgen vagenc
    sh tests/fuzz/make_seeds.sh $seeds $build/tests/fuzz/zy_fuzz_seedgen tests/data $build/tools/vagenc
  fi
  mkdir -p $work/corpus
  dirs=$work/corpus
  [ -d tests/fuzz/corpus/$target ] && dirs="$dirs tests/fuzz/corpus/$target"
  dirs="$dirs $seeds/$target"
}

# "N M" from the closing line of a program on a limited heap (file $1): N
# inputs ran, M of them met a refusal; empty when the run ended before it.
refusal_counts() {
  sed -n 's/^engine heap: \([0-9]*\) of \([0-9]*\) inputs ran out of memory$/\2 \1/p' "$1" | tail -n 1
}

# edge: fuzzes SECONDS at limit $1 (named $2), the further arguments
# passed on, as a run of its own whose standard error shows and is kept
# for its closing count; notes the count in edge.txt and the run's failure
# in status, and counts a limit that refused something in refusing.
fuzz_at() {
  limit=$1
  line="fuzz.sh: $target at $2 = $1:"
  shift 2
  echo "$line fuzzing for $seconds seconds" >&2
  { ZY_FUZZ_HEAP_LIMIT=$limit sh "$self" "$target" "$seconds" "$@" 2>&1 1>&3; echo $? > $work/edge.status; } 3>&1 |
    tee $work/$limit.log >&2
  code=$(cat $work/edge.status)
  [ "$code" = 0 ] || status=$code
  counts=$(refusal_counts $work/$limit.log)
  if [ -z "$counts" ]; then
    echo "$line the run ended (exit $code) before its count" >> $work/edge.txt
  elif [ "${counts#* }" = 0 ]; then
    echo "$line ${counts% *} inputs ran, none met a refusal" >> $work/edge.txt
  else
    echo "$line ${counts% *} inputs ran, ${counts#* } of them met a refusal" >> $work/edge.txt
    refusing=$((refusing + 1))
  fi
}

prefix=
case "$ZY_FUZZ_HEAP_LIMIT" in
  setup)
    build_program >&2
    setup_limit
    exit 0;;
  edge)
    build_program >&2
    setup=$(setup_limit)
    corpus_dirs >&2
    status=0
    fuzzed=0
    refusing=0
    : > $work/edge.txt
    # setup+0x1000 first; then, of the larger offsets, the two highest at
    # which the inputs gathered so far still meet a refusal.
    for offset in 0x1000 0x20000 0x10000 0x8000 0x4000 0x2000; do
      [ $fuzzed -lt 3 ] || break
      limit=$(printf 0x%x $((setup + offset)))
      if [ $offset != 0x1000 ]; then
        line="fuzz.sh: $target at setup+$offset = $limit:"
        code=0
        ZY_FUZZ_HEAP_LIMIT=$limit $program -runs=0 -timeout=10 -close_fd_mask=1 -artifact_prefix=$work/$limit- $dirs \
          > $work/$limit-replay.log 2>&1 || code=$?
        counts=$(refusal_counts $work/$limit-replay.log)
        if [ $code != 0 ] || [ -z "$counts" ]; then
          echo "$line the replay of the inputs gathered ended (exit $code): $work/$limit-replay.log" >> $work/edge.txt
          status=$code
          continue
        fi
        if [ "${counts#* }" = 0 ]; then
          echo "$line none of the ${counts% *} inputs gathered meets a refusal: not fuzzed" >> $work/edge.txt
          continue
        fi
      fi
      fuzzed=$((fuzzed + 1))
      fuzz_at $limit setup+$offset "$@"
    done
    # Where no input met a refusal above the set-up limit but an empty
    # input takes memory of its own, that memory is refused halfway
    # between what the set-up keeps and the set-up limit.
    if [ $refusing = 0 ]; then
      runs_empty $setup || true
      low=$((0x100000 + kept))
      if [ $((setup - low)) -ge 32 ]; then
        middle=$(((low + setup) / 32 * 16))
        fuzz_at $(printf 0x%x $middle) setup-$(printf 0x%x $((setup - middle))) "$@"
      else
        echo "fuzz.sh: $target: an empty input takes no memory of the engine heap" >> $work/edge.txt
      fi
    fi
    cat $work/edge.txt >&2
    exit $status;;
  setup+*)
    build_program
    limit=$(printf 0x%x $(($(setup_limit) + ${ZY_FUZZ_HEAP_LIMIT#setup+})))
    echo "fuzz.sh: $target at $ZY_FUZZ_HEAP_LIMIT = $limit" >&2
    ZY_FUZZ_HEAP_LIMIT=$limit
    prefix=$limit-;;
  *)
    build_program
    [ -n "$ZY_FUZZ_HEAP_LIMIT" ] && prefix=$ZY_FUZZ_HEAP_LIMIT-;;
esac
corpus_dirs
set --  -max_total_time="$seconds" -timeout=10 -artifact_prefix=$work/$prefix -print_final_stats=1 -close_fd_mask=1 "$@"
[ -f tests/fuzz/dict/$target.dict ] && set -- -dict=tests/fuzz/dict/$target.dict "$@"
[ -n "$ZY_FUZZ_HEAP_LIMIT" ] && export ZY_FUZZ_HEAP_LIMIT
exec $program "$@" $dirs
