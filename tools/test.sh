#!/usr/bin/env bash
# Builds everything and runs every test: the native suites under ctest and the
# embedded Python suites inside the executables.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

bash "$root/tools/build.sh" "$build"
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs"
