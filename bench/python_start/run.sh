#!/usr/bin/env bash
# Start and exit of a self-contained executable against Debian's interpreter, as whole
# processes running the same programs:
#   empty      -c pass: the start, and the exit;
#   collector  a program that keeps 200,000 small lists alive, so that the cyclic
#              collector's passes (young and full) walk them, and leaves them, a cycle
#              and an unclosed written file to the exit;
#   hung       a program that hangs an unclosed written file on a class the start made,
#              so that the exit hands the start's objects back to the collector.
# The executable's start makes its objects with the collector off and then sets them
# aside out of its sight, but __main__'s namespace; the exit hands them back to it when
# the program's objects may depend on them, so that it releases what a program left as
# the stock interpreter does; these rows show what start and exit cost.
# The peer is /usr/bin/python3.11 run from an empty virtual environment made here: its
# site then reads none of this machine's dist-packages (.pth files that import modules
# at every start), as the executable reads none.
#
# Usage: bench/python_start/run.sh EXE [RUNS]
#        bench/python_start/run.sh --instructions EXE
#   EXE: an executable made with k_py_program (for instance
#        build/library/python/runtime_py3/tests/py_runtime_test_exe)
#   --instructions: count user-space instructions of one run of each under callgrind
#        instead of timing them: the figure to compare between commits, which does not
#        swing with the machine's load.
# Prints one line per program: "<program>: python3.11 (empty venv) <figure>, executable
# <figure>, ours/peer <executable / python3.11>" (times are medians in ms).
set -euo pipefail
mode=time
if [ "${1:-}" = --instructions ]; then
  mode=instructions
  shift
fi
exe=$(realpath "$1")
runs=${2:-40}
if [ $mode = time ]; then
  command -v hyperfine >/dev/null || { echo "run.sh: hyperfine is missing (tools/install-deps.sh)" >&2; exit 1; }
else
  command -v valgrind >/dev/null || { echo "run.sh: valgrind is missing (tools/install-deps.sh)" >&2; exit 1; }
fi
python=/usr/bin/python3.11

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the executable at the depth of /usr/bin/python3.11: the interpreter's path
# search stats every directory above it.
cp "$exe" "$work/exe"
"$python" -m venv --without-pip "$work/venv"
peer=$work/venv/bin/python
cat > "$work/collector.py" <<'PY'
import os
import sys

kept = [[i] for i in range(200000)]
cycle = {}
cycle['self'] = cycle
written = open(os.path.join(sys.argv[1], 'written.txt'), 'w')
written.write('kept\n')
PY
cat > "$work/hung.py" <<'PY'
import os
import sys

os._Environ.written = open(os.path.join(sys.argv[1], 'hung.txt'), 'w')
os._Environ.written.write('kept\n')
PY
unset PYTHONDONTWRITEBYTECODE PYTHONPATH PYTHONHOME

# program name, then its arguments after the interpreter.
programs=("empty -c pass" "collector $work/collector.py $work" "hung $work/hung.py $work")

if [ $mode = instructions ]; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p'
  }
  for program in "${programs[@]}"; do
    read -r name args <<< "$program"
    # shellcheck disable=SC2086
    stock=$(count "$peer" $args)
    # shellcheck disable=SC2086
    ours=$(K_PYTHON_ENTRY_POINT=:main count "$work/exe" $args)
    $python -c 'import sys; n, s, o = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]); print("%s: python3.11 (empty venv) %d, executable %d, ours/peer %.3f" % (n, s, o, o / s))' \
      "$name" "$stock" "$ours"
  done
  exit 0
fi

for program in "${programs[@]}"; do
  read -r name args <<< "$program"
  hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/$name.json" \
    -n python3.11 "$peer $args" \
    -n executable "env K_PYTHON_ENTRY_POINT=:main $work/exe $args" > /dev/null
  $python - "$name" "$work/$name.json" <<'PY'
import json, sys
r = {b["command"]: b["median"] for b in json.load(open(sys.argv[2]))["results"]}
print("%s: python3.11 (empty venv) %.1f ms, executable %.1f ms, ours/peer %.3f" % (
    sys.argv[1], r["python3.11"] * 1e3, r["executable"] * 1e3, r["executable"] / r["python3.11"]))
PY
done
