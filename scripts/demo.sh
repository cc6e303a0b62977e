#!/bin/sh
# Sets up, builds everything and runs the demo.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake --preset default
cmake --build --preset default
if [ -x build/default/src/demo/zydemo ]; then
  exec build/default/src/demo/zydemo "$@"
fi
echo "The engine is built, but there is no demo program yet: zydemo does not run."
