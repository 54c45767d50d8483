#!/usr/bin/env bash
# Builds the executable and runs its main job: the operation-release check's
# embedded suite, with its data read from this source tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

bash "$root/tools/build.sh" "$build" --target check_operation_release_test

out="$build/check_operation_release_test.out"
rm -rf "$out"
exec "$build/ostrane/check_operation_release/tests/check_operation_release_test" \
  --source-root "$root" --build-root "$build" \
  --output-dir "$out" --vq-trace "$out/ktest.report.trace"
