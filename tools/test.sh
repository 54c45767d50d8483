#!/usr/bin/env bash
# Builds everything and runs every test: the native suites, the embedded Python
# suites inside the executables and the fuzz-corpus replays under ctest, then
# the concurrent framework suites again under ThreadSanitizer and the fiber,
# coroutine and KSON suites under AddressSanitizer with UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
jobs=$(nproc)

bash "$root/tools/build.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# ThreadSanitizer: lock-free queues, futures, invokers, action queues, fibers and
# their schedulers, pools, executors, hazard pointers, logging and tracing.
tsan="$root/build-tsan"
tsan_targets=(zr_zr_core_actions_test zr_zr_core_concurrency_test zr_zr_core_misc_test
              zr_zr_core_logging_test zr_zr_core_tracing_test library_cpp_zr_logging_test zr_zr_core_kson_test)
tsan_tests=(
  TCallback TFuture TInvoker TEvent TActionQueue TSerializedInvoker TPrioritizedInvoker
  TFreeListTest TDeleteQueue TRelaxedMpscQueueTest TRefCountedTrackerTest
  TFiber TScheduler TWaitFor TContextSwitch TPropagating TFls TExecutionStack TThreadTest InvokerQueue
  TNotifyManager TNotificationHandle TThreadAffinitySlot TAsyncSemaphoreGuard TCoroutine TCoroPipe
  TDelayedExecutor TFairShareThreadPool
  THazardPtr TSignalRegistryTest TCrashHandlerTest TBlobOutputTest TZeroCopyOutputStreamWriterTest
  TThreadPoolTest TThreadPoolStressTest TPeriodicExecutor
  TLog TMessage TLoggingContext TAnchorMessage TLogEventLine TLogConfig TTraceContext
  TAsyncKsonWriterTest
)
bash "$root/tools/build.sh" "$tsan" -DK_SANITIZE=thread -DK_BENCH=OFF --target "${tsan_targets[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tools/tsan.supp" \
  ctest --test-dir "$tsan" --output-on-failure -j "$jobs" \
    -R "^($(IFS='|'; echo "${tsan_tests[*]}"))" -E 'Death'

# AddressSanitizer + UBSan: fibers switching stacks, coroutines, futures and
# callbacks, errors, the KSON parsers and writers, the node tree.
asan="$root/build-asan"
asan_targets=(zr_zr_core_concurrency_test zr_zr_core_actions_test zr_zr_core_misc_test zr_zr_core_kson_test
              zr_zr_core_ktree_test library_cpp_zr_kson_string_test)
asan_tests=(
  TFiber TScheduler TWaitFor TContextSwitch TPropagating TFls TExecutionStack TThreadTest InvokerQueue
  TActionQueue TNotifyManager TNotificationHandle TThreadAffinitySlot TAsyncSemaphoreGuard TCoroutine
  TCoroPipe TDelayedExecutor TSerializedInvoker TPrioritizedInvoker TFairShareThreadPool
  TKson TPullParser TPullItemsTest Grammar/TPullItemsTest Tokens/TPullItemsTest TAsyncKson TForwarding
  TAttributeFragment TAttributeValue TBufferedBinaryKson TCheckedKson TUncheckedKson TNullKson TValidateKson
  TConvertToKsonString TVarIntTest
  TCallback TFuture TInvoker TEvent TError
  TAttribute TConvert TEphemeral TNodeTest TNodeSerialize TNodeSetter TTreeBuilder TTreeVisitor TFluent
)
bash "$root/tools/build.sh" "$asan" -DK_SANITIZE=address -DK_BENCH=OFF --target "${asan_targets[@]}"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" \
    -R "^($(IFS='|'; echo "${asan_tests[*]}"))" -E 'Death'
