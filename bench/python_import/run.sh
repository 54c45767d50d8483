#!/usr/bin/env bash
# Import benchmark of a self-contained executable against Debian's interpreter.
#
# Both import the same fixed list of standard-library modules (modules.txt) as
# whole processes: the executable from its own resources, /usr/bin/python3.11
# from /usr/lib/python3.11 with its .pyc caches warm (one run before the
# measured ones). Prints hyperfine's summary and the ratio of the mean times.
#
# Usage: bench/python_import/run.sh EXE [RUNS]
#   EXE: an executable made with k_py_program (for instance
#        build/library/python/runtime_py3/tests/py_runtime_test_exe)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1")
runs=${2:-30}
command -v hyperfine >/dev/null || { echo "run.sh: hyperfine is missing (tools/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -v '^#' "$here/modules.txt" | sed 's/.*/import &/' > "$work/imports.py"
echo "modules: $(wc -l < "$work/imports.py")"

# Same environment for both; byte-code writing stays on so the caches are warm.
unset PYTHONDONTWRITEBYTECODE PYTHONPATH PYTHONHOME
/usr/bin/python3.11 "$work/imports.py"
env K_PYTHON_ENTRY_POINT=:main "$exe" "$work/imports.py"

hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/result.json" \
  -n python3.11 "env /usr/bin/python3.11 $work/imports.py" \
  -n executable "env K_PYTHON_ENTRY_POINT=:main $exe $work/imports.py"

/usr/bin/python3.11 - "$work/result.json" <<'PY'
import json, sys
r = {b["command"]: b for b in json.load(open(sys.argv[1]))["results"]}
stock, ours = r["python3.11"], r["executable"]
print("python3.11: %.1f ms (median %.1f), executable: %.1f ms (median %.1f)" % (
    stock["mean"] * 1e3, stock["median"] * 1e3, ours["mean"] * 1e3, ours["median"] * 1e3))
print("ratio executable / python3.11: mean %.2f, median %.2f" % (ours["mean"] / stock["mean"], ours["median"] / stock["median"]))
PY
