#!/usr/bin/env bash
# Import benchmark of a self-contained executable against Debian's interpreter.
#
# Both import the same fixed list of standard-library modules (modules.txt) as
# whole processes: the executable from its own resources, /usr/bin/python3.11
# from /usr/lib/python3.11 with its .pyc caches warm (one run before the
# measured ones). Prints hyperfine's summary and ours/peer of the mean and median times.
#
# Usage: bench/python_import/run.sh EXE [RUNS]
#        bench/python_import/run.sh --instructions EXE
#   EXE: an executable made with k_py_program (for instance
#        build/library/python/runtime_py3/tests/py_runtime_test_exe)
#   --instructions: count user-space instructions of one run of each under
#        callgrind instead of timing them. Wall times swing with the machine's
#        load; instruction counts do not, so this is the figure to compare
#        between commits.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=time
if [ "${1:-}" = --instructions ]; then
  mode=instructions
  shift
fi
exe=$(realpath "$1")
runs=${2:-30}
if [ $mode = time ]; then
  command -v hyperfine >/dev/null || { echo "run.sh: hyperfine is missing (tools/install-deps.sh)" >&2; exit 1; }
else
  command -v valgrind >/dev/null || { echo "run.sh: valgrind is missing (tools/install-deps.sh)" >&2; exit 1; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -v '^#' "$here/modules.txt" | sed 's/.*/import &/' > "$work/imports.py"
echo "modules: $(wc -l < "$work/imports.py")"

# Same environment for both; byte-code writing stays on so the caches are warm.
unset PYTHONDONTWRITEBYTECODE PYTHONPATH PYTHONHOME
/usr/bin/python3.11 "$work/imports.py"
env K_PYTHON_ENTRY_POINT=:main "$exe" "$work/imports.py"

if [ $mode = instructions ]; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>"$work/cg.log" || {
      cat "$work/cg.log" >&2
      exit 1
    }
    sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/cg.log"
  }
  stock=$(count /usr/bin/python3.11 "$work/imports.py")
  ours=$(K_PYTHON_ENTRY_POINT=:main count "$exe" "$work/imports.py")
  /usr/bin/python3.11 -c 'import sys; s, o = map(int, sys.argv[1:]); print("instructions: python3.11 %d, executable %d, ours/peer %.3f" % (s, o, o / s))' "$stock" "$ours"
  exit 0
fi

hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/result.json" \
  -n python3.11 "env /usr/bin/python3.11 $work/imports.py" \
  -n executable "env K_PYTHON_ENTRY_POINT=:main $exe $work/imports.py"

/usr/bin/python3.11 - "$work/result.json" <<'PY'
import json, sys
r = {b["command"]: b for b in json.load(open(sys.argv[1]))["results"]}
stock, ours = r["python3.11"], r["executable"]
print("python3.11: %.1f ms (median %.1f), executable: %.1f ms (median %.1f)" % (
    stock["mean"] * 1e3, stock["median"] * 1e3, ours["mean"] * 1e3, ours["median"] * 1e3))
print("ours/peer (executable / python3.11): mean %.2f, median %.2f" % (ours["mean"] / stock["mean"], ours["median"] / stock["median"]))
PY
