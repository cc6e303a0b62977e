#!/bin/sh
# tsan.sh [PROGRAM...]: builds the test programs whose code starts threads
# (the hardware models, the EE and IOP sides, SIF, the system layer, the IOP
# modules, sound) in the ThreadSanitizer build (the tsan preset, build/tsan)
# and runs each as one process, or only the programs named. Each program's
# output, reports included, stays in build/tsan/reports/PROGRAM.log. Fails
# when a program fails or the sanitizer reports anything. ZY_JOBS sets the
# build jobs and the programs run at a time (default: the processor count).
set -e
cd "$(dirname "$0")/.."
. scripts/jobs.sh
programs="zy_test_platform_hw zy_test_platform_ee zy_test_platform_iop zy_test_sys_ps2
  zy_test_iopmodules_discwell zy_test_iopmodules_bankfill zy_test_iopmodules_voicebox
  zy_test_audio zy_test_sound"
[ $# -gt 0 ] && programs="$*"
[ -f build/tsan/build.ninja ] || cmake --preset tsan
# shellcheck disable=SC2086
cmake --build --preset tsan -j "$jobs" --target $programs
reports=$(pwd)/build/tsan/reports
rm -rf "$reports"
# A report makes the program fail (exit code 66) but lets it go on, so
# that one run shows every report.
TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$(pwd)/tests/tsan.supp"
export TSAN_OPTIONS
status=0
# shellcheck disable=SC2086
ZY_PROGRAM_LOGS=$reports sh scripts/programs.sh build/tsan "$jobs" $programs || status=1
for log in "$reports"/*.log; do
  n=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
  [ "$n" -eq 0 ] || echo "tsan: $(basename "$log" .log): $n reports ($log)"
done
exit $status
