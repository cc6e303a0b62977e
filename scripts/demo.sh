#!/bin/sh
# The demo: sets up (root only when a package is missing), builds what the
# demo needs (the engine, zydemo, the demo's databases, folder and disc
# image), runs zydemo once and says where its frames and sound went.
# Arguments go to zydemo (-m N, -M N, -r RATE, -s).
#
# Settings (environment; defaults apply only where nothing is set):
#   ZY_DEMO_FROM     disc (default): boot from build/default/zydemo.iso;
#                    host: run from the host folder build/default/demo
#   ZY_JOBS          build jobs, a positive whole number (default: the
#                    processor count); any other value is refused
#   ZY_FRAMES_LIMIT  shown frames before the run ends (default 900, about
#                    15.0 s at 59.94 Hz: the Skrittles and the first shots;
#                    in a window no default: closing the window ends it)
#   ZY_FRAMES_DIR    every shown frame as PNG (default demo-output/frames,
#                    emptied of frames first; in a window none unless set)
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
. scripts/jobs.sh
sh scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$jobs" --target zy_demo_disc

folder=$top/build/default/demo
image=$top/build/default/zydemo.iso
if [ ! -x "$folder/bin/zydemo" ]; then
  echo "demo.sh: $folder/bin/zydemo was not built" >&2
  exit 1
fi

absolute() { case "$1" in /*) echo "$1" ;; *) echo "$top/$1" ;; esac; }
if [ "${ZY_DISPLAY:-none}" != window ]; then
  : "${ZY_FRAMES_LIMIT:=900}"
  : "${ZY_FRAMES_DIR:=demo-output/frames}"
  : "${ZY_CLOCK:=deterministic}"
  export ZY_CLOCK
fi
: "${ZY_SOUND:=wav}"
ZY_SOUND_FILE=$(absolute "${ZY_SOUND_FILE:-demo-output/zydemo.wav}")
export ZY_SOUND ZY_SOUND_FILE
[ -n "${ZY_FRAMES_LIMIT:-}" ] && export ZY_FRAMES_LIMIT
if [ -n "${ZY_FRAMES_DIR:-}" ]; then
  ZY_FRAMES_DIR=$(absolute "$ZY_FRAMES_DIR")
  export ZY_FRAMES_DIR
  mkdir -p "$ZY_FRAMES_DIR"
  # Only the frames a run writes (and the part-written one an interrupted
  # run leaves): the folder may be one of the user's own.
  find "$ZY_FRAMES_DIR" -maxdepth 1 -type f \( -name 'frame*.png' -o -name 'frame*.png.part' \) -delete
fi
if [ "$ZY_SOUND" = wav ]; then
  mkdir -p "$(dirname "$ZY_SOUND_FILE")"
  rm -f "$ZY_SOUND_FILE"
fi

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
if [ -n "${ZY_FRAMES_DIR:-}" ]; then echo "demo.sh: frames in $ZY_FRAMES_DIR"; fi
if [ "$ZY_SOUND" = wav ]; then echo "demo.sh: sound in $ZY_SOUND_FILE"; fi
exit $status
