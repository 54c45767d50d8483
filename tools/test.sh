#!/usr/bin/env bash
# Checks the Python sources with pyflakes and the C++ sources' formatting, then builds
# everything and runs every test: the native suites, the embedded Python suites inside the
# executables (one ctest entry per package, label "python") and the fuzz-corpus replays
# under ctest, then every native test executable and fuzz-corpus replay again under
# ThreadSanitizer and under AddressSanitizer with UBSan (ctest label "sanitize"; what a
# tree leaves out is named with its reason beside the executable's declaration, see
# cmake/KBuild.cmake, and listed in <tree>/sanitizer_coverage.txt). Each stage's wall
# time, the processor time of its commands and the disk space left are printed as it ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
jobs=$(nproc)

# Processor time of the finished commands, in clock ticks (the shell's waited-for children,
# fields 16 and 17 of /proc/<pid>/stat): on a shared machine it says what a stage costs
# better than its wall time does.
ticks=$(getconf CLK_TCK)
children_ticks() {
  local stat
  stat=$(cat /proc/$$/stat)
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo $((${14} + ${15}))
}
stage_started=$SECONDS
stage_ticks=$(children_ticks)
stage_done() {
  local now
  now=$(children_ticks)
  # The free space left, too: the three trees take some 17 GB, and a linker that runs out of
  # disk dies of a bus error without saying why.
  echo "== stage $1: $((SECONDS - stage_started)) s, processor $(((now - stage_ticks) / ticks)) s," \
    "$(df -Ph "$root" | awk 'NR == 2 {print $4}') free"
  stage_started=$SECONDS
  stage_ticks=$now
}

# The Debian packages first (the checks below need pyflakes and clang-format-16).
bash "$root/tools/install-deps.sh"
# Static check of the Python sources first: it takes seconds and needs no build.
/usr/bin/python3.11 "$root/tools/pyflakes_check.py" "$root"
stage_done pyflakes
bash "$root/tools/build.sh" "$build"
stage_done build
# The C++ sources in the tree's style (clang-format-16, installed with the build's packages).
bash "$root/tools/check-format.sh"
stage_done format
ctest --test-dir "$build" --output-on-failure -j "$jobs"
stage_done ctest
# What the embedded Python suites skipped here, and why (a privilege this machine lacks),
# listed by the build's interpreter.
python=$(sed -n 's/^K_PYTHON_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
"$python" "$root/tools/skipped.py" "$build"

tsan="$root/build-tsan"
bash "$root/tools/build.sh" "$tsan" -DK_SANITIZE=thread -DK_BENCH=OFF --target k_sanitizer_tests
stage_done "ThreadSanitizer build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tools/tsan.supp" \
  ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -L '^sanitize$'
stage_done "ThreadSanitizer tests"

asan="$root/build-asan"
bash "$root/tools/build.sh" "$asan" -DK_SANITIZE=address -DK_BENCH=OFF --target k_sanitizer_tests
stage_done "AddressSanitizer build"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" -L '^sanitize$'
stage_done "AddressSanitizer tests"
