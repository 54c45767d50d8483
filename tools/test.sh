#!/usr/bin/env bash
# Builds everything and runs every test: the native suites, the embedded Python
# suites inside the executables and the fuzz-corpus replays under ctest, then
# the concurrent framework suites again under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
jobs=$(nproc)

bash "$root/tools/build.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# ThreadSanitizer: the lock-free queues, futures, invokers and action queues.
tsan="$root/build-tsan"
tsan_targets=(zr_zr_core_actions_test zr_zr_core_concurrency_test zr_zr_core_misc_test)
bash "$root/tools/build.sh" "$tsan" -DK_SANITIZE=thread -DK_BENCH=OFF --target "${tsan_targets[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan" --output-on-failure -j "$jobs" \
    -R '^(TCallback|TFuture|TInvoker|TEvent|TActionQueue|TSerializedInvoker|TPrioritizedInvoker|TFreeListTest|TDeleteQueue|TRelaxedMpscQueueTest|TRefCountedTrackerTest)' \
    -E 'Death'
