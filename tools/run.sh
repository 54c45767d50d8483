#!/usr/bin/env bash
# Builds the executable and runs its main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

bash "$root/tools/build.sh" "$build"
