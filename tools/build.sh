#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: tools/build.sh [BUILD_DIR] [cmake configure args...] [--target TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The directory is optional: an option in its place (--target, -D...) begins the rest.
build=$root/build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi

configure=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--target" ]; then
    shift
    targets=("$@")
    break
  fi
  configure+=("$1")
  shift
done

bash "$root/tools/install-deps.sh"

# ccache shared between clones of the repository in different folders.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}

# A new tree is configured; an existing one again when the options given differ from those
# it was last configured with (its cache keeps options given before and not repeated, and
# its compilers).
args_file="$build/.k_configure_args"
args=$(printf '%s\n' "${configure[@]}")
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "${configure[@]}"
  printf '%s' "$args" > "$args_file"
elif [ ${#configure[@]} -gt 0 ] && [ "$args" != "$(cat "$args_file" 2>/dev/null)" ]; then
  cmake -S "$root" -B "$build" "${configure[@]}"
  printf '%s' "$args" > "$args_file"
fi
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
