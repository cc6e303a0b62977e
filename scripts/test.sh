#!/bin/sh
# Sets up, builds everything and runs every test.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake --preset default
cmake --build --preset default
ctest --preset default -j "$(nproc)" --timeout 600
