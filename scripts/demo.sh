#!/bin/sh
# Sets up, builds everything and runs the demo.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake --preset default
cmake --build --preset default
if [ -x build/default/src/demo/zydemo ]; then
  # Stored classes are described by the class files the build wrote; the
  # engine reads them from the "classes" folder of its own directory.
  host=${ZY_HOST0_DIR:-.}
  mkdir -p "$host/classes"
  cp build/default/classes/*.class "$host/classes/"
  exec build/default/src/demo/zydemo "$@"
fi
echo "The engine is built, but there is no demo program yet: zydemo does not run."
