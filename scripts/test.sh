#!/bin/sh
# Sets up, builds everything and runs every test three ways: each test case
# in its own process under CTest, each test program as one process (the
# tests must not depend on starting fresh), and the sanitizer build's tests.
# ZY_JOBS sets the parallelism (default: the processor count).
set -e
cd "$(dirname "$0")/.."
jobs=${ZY_JOBS:-$(nproc)}
sh scripts/setup.sh

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" --timeout 600
sh scripts/programs.sh build/default "$jobs"

cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs" --timeout 900
