#!/bin/sh
# Sets up, builds everything and runs every test three ways: each test case
# in its own process under CTest (the optimised build), each test program
# as one process under the sanitizers (the tests must not depend on
# starting fresh, and one run of a program shows what its tests leave
# behind), and the fuzz corpora and the remaining checks under both.
# ZY_JOBS sets the parallelism, a positive whole number (default: the
# processor count); any other value is refused before anything is built.
set -e
cd "$(dirname "$0")/.."
. scripts/jobs.sh
sh scripts/setup.sh

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" --timeout 600

cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs" --timeout 900 -LE gtest
sh scripts/programs.sh build/sanitize "$jobs"
