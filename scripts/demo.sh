#!/bin/sh
# The demo: sets up (as root), builds everything (the demo's databases,
# folder and disc image included), runs zydemo once and says where its
# frames and sound went. Arguments go to zydemo (-m N, -M N, -r RATE, -s).
#
# Settings (environment; defaults apply only where nothing is set):
#   ZY_DEMO_FROM     disc (default): boot from build/default/zydemo.iso;
#                    host: run from the host folder build/default/demo
#   ZY_FRAMES_LIMIT  shown frames before the run ends (default 900, about
#                    15.0 s at 59.94 Hz: the Skrittles and the first shots);
#                    closing the window ends it too
#   ZY_FRAMES_DIR    every shown frame as PNG (default demo-output/frames,
#                    emptied of frames first)
#   ZY_SOUND         wav (default), aplay (live) or none
#   ZY_SOUND_FILE    the WAV file (default demo-output/zydemo.wav)
#   ZY_DISPLAY       window: show the run in an X window at the host's pace,
#                    keys driving the pad (Return is start); none (default)
#   ZY_CLOCK         deterministic by default when no window is shown, so
#                    that the sound lines up with the frames and two runs
#                    are identical
# The exit code is zydemo's.
set -e
cd "$(dirname "$0")/.."
top=$(pwd)
sh scripts/setup.sh
cmake --preset default
cmake --build --preset default

folder=$top/build/default/demo
image=$top/build/default/zydemo.iso
if [ ! -x "$folder/bin/zydemo" ]; then
  echo "demo.sh: $folder/bin/zydemo was not built" >&2
  exit 1
fi

absolute() { case "$1" in /*) echo "$1" ;; *) echo "$top/$1" ;; esac; }
: "${ZY_FRAMES_LIMIT:=900}"
ZY_FRAMES_DIR=$(absolute "${ZY_FRAMES_DIR:-demo-output/frames}")
: "${ZY_SOUND:=wav}"
ZY_SOUND_FILE=$(absolute "${ZY_SOUND_FILE:-demo-output/zydemo.wav}")
if [ "${ZY_DISPLAY:-none}" != window ]; then
  : "${ZY_CLOCK:=deterministic}"
  export ZY_CLOCK
fi
export ZY_FRAMES_LIMIT ZY_FRAMES_DIR ZY_SOUND ZY_SOUND_FILE

mkdir -p "$ZY_FRAMES_DIR" "$(dirname "$ZY_SOUND_FILE")"
find "$ZY_FRAMES_DIR" -maxdepth 1 -name '*.png' -type f -delete
rm -f "$ZY_SOUND_FILE"

# Either way the program runs from the folder: its root is the folder
# (host0 is the folder, the program bin/zydemo), or the disc.
set +e
if [ "${ZY_DEMO_FROM:-disc}" = host ]; then
  (cd "$folder" && ZY_HOST0_DIR="$folder" exec bin/zydemo "$@")
else
  (cd "$folder" && ZY_HOST0_DIR="$folder" ZY_DISC_IMAGE="$image" exec bin/zydemo "$@")
fi
status=$?
set -e
echo "demo.sh: frames in $ZY_FRAMES_DIR"
if [ "$ZY_SOUND" = wav ]; then echo "demo.sh: sound in $ZY_SOUND_FILE"; fi
exit $status
