#!/bin/sh
# jobs_test.sh SOURCE_DIR: the demo and test commands refuse a ZY_JOBS that
# is not a positive whole number, or is one above the 2147483647 cmake
# takes, naming it, with exit code 1 and before anything is set up or
# built; a whole number, or no value, is the job count the builds get. The scripts run from a copy whose set-up, cmake and
# ctest are stand-ins that note their calls.
set -u
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/checkout/scripts" "$work/bin"
cp "$source"/scripts/*.sh "$work/checkout/scripts/"
note() { printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$1" "$work" > "$2"; chmod +x "$2"; }
note setup "$work/checkout/scripts/setup.sh"
note cmake "$work/bin/cmake"
note ctest "$work/bin/ctest"
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

for script in demo.sh test.sh; do
  for value in abc -3 0 00 1.5 ' 2' 4x 2147483648 4294967297 000002147483648 99999999999999999999; do
    rm -f "$work/calls"
    said=$(ZY_JOBS="$value" PATH="$work/bin:$PATH" sh "$work/checkout/scripts/$script" 2>&1 >/dev/null)
    status=$?
    [ $status -eq 1 ] || fail "$script, ZY_JOBS='$value': exit code $status, not 1"
    case $said in
      *"ZY_JOBS=$value: "*) ;;
      *) fail "$script, ZY_JOBS='$value': said \"$said\"" ;;
    esac
    [ ! -e "$work/calls" ] || fail "$script, ZY_JOBS='$value' went on: $(tr '\n' ';' < "$work/calls")"
  done
  for value in 3 '' 2147483647; do
    rm -f "$work/calls"
    ZY_JOBS="$value" PATH="$work/bin:$PATH" sh "$work/checkout/scripts/$script" >/dev/null 2>&1
    want=${value:-$(nproc)}
    grep -q -- "--build .* -j $want\( \|\$\)" "$work/calls" 2>/dev/null ||
      fail "$script, ZY_JOBS='$value': the build did not get -j $want: $(tr '\n' ';' < "$work/calls" 2>/dev/null)"
  done
done
[ $failures -eq 0 ] && echo "jobs_test: every case as expected"
exit $((failures != 0))
