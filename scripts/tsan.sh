#!/bin/sh
# tsan.sh [PROGRAM...]: builds the test programs whose code starts threads
# (the hardware models, the EE and IOP sides, SIF, the run's devices, the
# system layer, the IOP modules, sound, and the engine heap and error
# service, which host threads use too) in the ThreadSanitizer build (the
# tsan preset, build/tsan) and runs each as one process, or only the programs named; then the demo's
# recorded runs (unless programs are named). Each program's and run's
# output, reports included, stays in build/tsan/reports/NAME.log. Fails
# when a program fails, a run's frames or sound differ from the recording,
# or the sanitizer reports anything. ZY_JOBS sets the build jobs and the
# programs run at a time (default: the processor count).
set -e
cd "$(dirname "$0")/.."
. scripts/jobs.sh
programs="zy_test_platform_hw zy_test_platform_ee zy_test_platform_iop zy_test_platform_run zy_test_sys_ps2
  zy_test_iopmodules_discwell zy_test_iopmodules_bankfill zy_test_iopmodules_voicebox
  zy_test_audio zy_test_sound zy_test_utils"
demo=zy_demo_disc
if [ $# -gt 0 ]; then programs="$*"; demo=""; fi
[ -f build/tsan/build.ninja ] || cmake --preset tsan
# shellcheck disable=SC2086
cmake --build --preset tsan -j "$jobs" --target $programs $demo
reports=$(pwd)/build/tsan/reports
rm -rf "$reports"
# A report makes the program fail (exit code 66) but lets it go on, so
# that one run shows every report.
TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$(pwd)/tests/tsan.supp"
export TSAN_OPTIONS
status=0
# shellcheck disable=SC2086
# The GS pipeline's random scenes alone take about 19 minutes here.
ZY_PROGRAM_TIMEOUT=${ZY_PROGRAM_TIMEOUT:-5400} ZY_PROGRAM_LOGS=$reports sh scripts/programs.sh build/tsan "$jobs" $programs || status=1

# golden NAME THREADS [OPTION...]: the demo run DemoGolden records as NAME,
# from this build's disc image, with THREADS GS threads; its frames' pixels
# and its sound must be the recording's. (The statistics recording shows the
# engine heap's figures, which this build's system allocator has not.)
golden() {
  name=$1 threads=$2
  shift 2
  want=$root/tests/data/demo_golden/$name
  work=$(mktemp -d)
  mkdir -p "$work/root/bin" "$work/frames"
  cp build/tsan/demo/bin/zydemo "$work/root/bin/"
  cp -r build/tsan/demo/data build/tsan/demo/classes "$work/root/"
  log=$reports/demo_${name}_$threads.log
  if ! (cd "$work/root" && ZY_HOST0_DIR="$work/root" ZY_CLOCK=deterministic \
        ZY_FRAMES_LIMIT=$(wc -l < "$want.frames.md5") ZY_FRAMES_DIR="$work/frames" ZY_SOUND=wav \
        ZY_SOUND_FILE="$work/sound.wav" ZY_DISC_IMAGE="$root/build/tsan/zydemo.iso" ZY_GS_THREADS=$threads \
        bin/zydemo "$@") > "$log" 2>&1; then
    echo "demo: $name, $threads threads FAILED (exit code; $log)"
    status=1
  elif ! /usr/bin/python3 -c "import sys, glob, os, hashlib; from PIL import Image
for f in sorted(glob.glob(os.path.join(sys.argv[1], 'frame*.png'))):
  print(hashlib.md5(Image.open(f).convert('RGBA').tobytes()).hexdigest() + '  ' + os.path.basename(f)[:-4])" \
      "$work/frames" | cmp -s - "$want.frames.md5"; then
    echo "demo: $name, $threads threads FAILED (frames differ from the recording)"
    status=1
  elif [ "$(md5sum < "$work/sound.wav" | cut -d' ' -f1)" != "$(cat "$want.wav.md5")" ]; then
    echo "demo: $name, $threads threads FAILED (sound differs from the recording)"
    status=1
  else
    echo "demo: $name, $threads threads passed"
  fi
  rm -rf "$work"
}
root=$(pwd)
if [ -n "$demo" ]; then
  golden default 1
  golden default 2
  golden default 4
  golden many 2 -m 80 -M 160
fi
for log in "$reports"/*.log; do
  n=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
  [ "$n" -eq 0 ] || echo "tsan: $(basename "$log" .log): $n reports ($log)"
done
exit $status
