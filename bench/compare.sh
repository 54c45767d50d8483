#!/usr/bin/env bash
# Every side-by-side benchmark of the tree in one run, as one table of ratios against
# the peer each one is measured against. Builds nothing: it runs what the build
# directory holds (bench/*_bench and any other *_bench executable there) and says
# which benchmarks are missing. The Python scripts that time through bench/side_by_side.py
# run inside the project's test program, which embeds their packages.
#
# Usage: bench/compare.sh [--build DIR] [--exe EXE] [--instructions] [--repetitions N]
#                         [--filter REGEX]
#   --build DIR       build directory (default: build/ beside this script's directory)
#   --exe EXE         the self-contained executable of the whole-process rows (default:
#                     the release check in DIR)
#   --instructions    whole-process rows (empty start, collector, import list) count user-space
#                     instructions under callgrind instead of timing: the figure that
#                     does not swing with the machine's load
#   --repetitions N   repetitions of each Google Benchmark, interleaved at random;
#                     the fastest one counts (default 5)
#   --filter REGEX    only the benchmarks whose name matches; a Google Benchmark's
#                     peer runs, and its row shows, only when the pattern matches the
#                     peer's name too (--filter 'BM_KsonPushText|BM_RapidJsonSax')
#
# The ratio is ours / peer: time per iteration, instructions or peak resident memory;
# below 1.00 ours is faster (smaller). Benchmarks run one after another on a machine
# others share: rerun a row (--filter) before trusting a small difference.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build
exe=
mode=time
repetitions=5
filter=.
usage_error() {
  echo "compare.sh: $1" >&2
  echo "usage: bench/compare.sh [--build DIR] [--exe EXE] [--instructions] [--repetitions N] [--filter REGEX] (--help tells more)" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --build|--exe|--repetitions|--filter)
      # The next argument is the value, unless there is none or it is the next option.
      if [ $# -lt 2 ] || [ -z "$2" ] || [ "${2#--}" != "$2" ]; then
        usage_error "$1 needs a value"
      fi ;;
  esac
  case "$1" in
    --build) [ -d "$2" ] || usage_error "--build $2: no such directory"; build=$(realpath "$2"); shift 2 ;;
    --exe) [ -e "$2" ] || usage_error "--exe $2: no such file"; exe=$(realpath "$2"); shift 2 ;;
    --instructions) mode=instructions; shift ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) usage_error "unknown argument $1" ;;
  esac
done
exe=${exe:-$build/ostrane/check_operation_release/tests/check_operation_release_test}
[ -d "$build" ] || { echo "compare.sh: no build directory $build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Google Benchmark executables: bench/ first, then the components' own.
mapfile -t benches < <( (find "$build/bench" -maxdepth 1 -name '*_bench' -type f -executable 2>/dev/null | sort;
  find "$build" -name '*_bench' -type f -executable -not -path "$build/bench/*" -not -path '*/CMakeFiles/*' 2>/dev/null | sort) )
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "running $name" >&2
  touch "$work/$name.built"
  # Nothing to run when the filter matches none of its benchmarks.
  "$b" --benchmark_list_tests --benchmark_filter="$filter" > "$work/$name.list" 2>/dev/null
  [ -s "$work/$name.list" ] || continue
  "$b" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
    --benchmark_format=json > "$work/$name.json" 2> "$work/$name.log" || {
      echo "compare.sh: $name failed (see its output below)" >&2
      tail -5 "$work/$name.log" >&2
    }
done

# Whole processes: an empty start, a start with the collector at work (bench/python_start)
# and the import list of bench/python_import.
python=/usr/bin/python3.11
# The clean peer: the interpreter with a home that holds its standard library only, so
# that no .pth hook of the machine's dist-packages imports anything at its start.
clean_home=$work/clean-home
mkdir -p "$clean_home/lib"
ln -s "$(dirname "$($python -c 'import os; print(os.__file__)')")" "$clean_home/lib/python3.11"
if [ -x "$exe" ] && echo "empty start collector import list" | grep -Eq -- "$filter"; then
  echo "running whole-process rows ($mode)" >&2
  # Every figure of the empty start is taken from a copy of the executable in the work
  # directory. The pages of a file the linker has just written can sit in the page
  # cache as large folios, which a fault maps whole, and that alone can add megabytes
  # to the peak memory; and the interpreter's path search stats every directory above
  # the executable, so the copy, as deep below the root as /usr/bin/python3.11, also keeps
  # the depth of the build directory out of the instructions and the time.
  cp "$exe" "$work/exe"
  start=$work/exe
  if [ $mode = instructions ]; then
    command -v valgrind >/dev/null || { echo "compare.sh: valgrind is missing (tools/install-deps.sh)" >&2; exit 1; }
    count() {
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p'
    }
    {
      echo "start ours $(K_PYTHON_ENTRY_POINT=:main count "$start" -c pass)"
      echo "start python-I $(count $python -I -c pass)"
      echo "start python $(count $python -c pass)"
      echo "start python-clean $(PYTHONHOME=$clean_home count $python -c pass)"
    } > "$work/process.txt"
    bash "$here/python_import/run.sh" --instructions "$exe" > "$work/import.txt" 2> "$work/import.log" || true
    bash "$here/python_start/run.sh" --instructions "$exe" > "$work/collector.txt" 2> "$work/collector.log" || true
  else
    command -v hyperfine >/dev/null || { echo "compare.sh: hyperfine is missing (tools/install-deps.sh)" >&2; exit 1; }
    hyperfine -N --warmup 5 --runs 40 --export-json "$work/start.hyperfine" \
      -n ours "env K_PYTHON_ENTRY_POINT=:main $start -c pass" \
      -n python-I "$python -I -c pass" -n python "$python -c pass" \
      -n python-clean "env PYTHONHOME=$clean_home $python -c pass" > /dev/null 2>&1 || true
    bash "$here/python_import/run.sh" "$exe" 20 > "$work/import.txt" 2> "$work/import.log" || true
    bash "$here/python_start/run.sh" "$exe" 20 > "$work/collector.txt" 2> "$work/collector.log" || true
  fi
  # Peak resident memory, the smallest of five runs.
  rss() {
    local best=
    for _ in 1 2 3 4 5; do
      local kb
      kb=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1)
      if [ -z "$best" ] || [ "$kb" -lt "$best" ]; then best=$kb; fi
    done
    echo "$best"
  }
  {
    echo "rss ours $(K_PYTHON_ENTRY_POINT=:main rss "$start" -c pass)"
    echo "rss python-I $(rss $python -I -c pass)"
    echo "rss python $(rss $python -c pass)"
    echo "rss python-clean $(PYTHONHOME=$clean_home rss $python -c pass)"
  } >> "$work/process.txt"
fi

# Python scripts timed side by side (bench/side_by_side.py), each inside the test program.
py_program=$build/library/python/pytest/python_tests
if [ -x "$py_program" ]; then
  for script in $(grep -l '^from side_by_side import' "$here"/*/*.py | sort); do
    echo "running $(basename "$script")" >&2
    K_PYTHON_ENTRY_POINT=:main "$py_program" "$script" >> "$work/scripts.txt" 2> "$work/scripts.log" || {
      echo "compare.sh: $(basename "$script") failed" >&2
      tail -5 "$work/scripts.log" >&2
    }
  done
else
  echo "not built: python_tests (the Python benchmark scripts)" >&2
fi

$python - "$work" "$filter" <<'PY'
import json, os, re, sys

work, name_filter = sys.argv[1], re.compile(sys.argv[2])

# (executable, our benchmark, peer benchmark or "executable:benchmark", peer's name).
# The peer name may use the groups of our pattern; "next:PREFIX" is the first
# benchmark after ours in the executable's order that begins with PREFIX.
PAIRS = [
    ("util_bench", r"BM_Copy<TString>(/.*)", r"BM_Copy<std::string>\1", "std::string"),
    ("util_bench", r"BM_Append<TString>(/.*)", r"BM_Append<std::string>\1", "std::string"),
    ("util_bench", r"BM_IntToString", r"BM_IntToChars", "std::to_chars"),
    ("util_bench", r"BM_IntFromString", r"BM_IntFromChars", "std::from_chars"),
    ("util_bench", r"BM_DoubleToString", r"BM_DoubleToChars", "std::to_chars"),
    ("util_bench", r"BM_DoubleFromString", r"BM_DoubleFromChars", "std::from_chars"),
    ("hash_bench", r"BM_CityHash64(/.*)", r"BM_XXH3_64\1", "XXH3"),
    ("hash_bench", r"BM_THashMapFind(/.*)", r"BM_StdUnorderedMapFind\1", "std::unordered_map"),
    ("hash_bench", r"BM_THashMapFindInt(/.*)", r"BM_StdUnorderedMapFindInt\1", "std::unordered_map"),
    ("resource_bench", r"BM_ResourceFindExact(/.*)", r"BM_BareZstdDecompress\1", "bare ZSTD_decompress"),
    ("zr_base_bench", r"BM_ZrNewCopyRelease", r"BM_StdMakeSharedCopyRelease", "std::make_shared"),
    ("zr_base_bench", r"BM_ZrCopyRelease", r"BM_StdSharedPtrCopyRelease", "std::shared_ptr"),
    ("zr_base_bench", r"BM_ZrFormat", r"BM_SnprintfToString", "snprintf"),
    ("zr_base_bench", r"BM_ZrFormat", r"BM_FmtFormat", "libfmt"),
    ("zr_base_bench", r"BM_ZrFormatIntoBuilder", r"BM_SnprintfIntoBuffer", "snprintf"),
    ("zr_base_bench", r"BM_ZrFormatIntoBuilder", r"BM_FmtFormatTo", "libfmt"),
    ("zr_base_bench", r"BM_ZrFormatInt", r"BM_SnprintfInt", "snprintf"),
    ("zr_base_bench", r"BM_ZrFormatInt", r"BM_FmtFormatInt", "libfmt"),
    ("zr_base_bench", r"BM_ZrCompactVector(/.*)", r"BM_AbslInlinedVector\1", "absl::InlinedVector"),
    ("zr_base_bench", r"BM_ZrSpinLockContended(/.*)", r"BM_StdMutexContended\1", "std::mutex"),
    ("codecs_bench", r"BM_(Compress|Decompress)/(.+)/Codec/(.*)", r"BM_\1/\2/Bare/\3", "bare library call"),
    ("zr_codecs_bench", r"BM_Compress/(.*)", r"next:BM_CompressCore/", "core library codec"),
    ("zr_codecs_bench", r"BM_Decompress/(.*)", r"next:BM_DecompressCore/", "core library codec"),
    ("zr_future_bench", r"BM_PromiseSetToSubscriber", r"BM_StdPromiseSetThenGet", "std::promise"),
    ("zr_future_bench", r"BM_PromiseRoundTripAcrossThreads(/.*)", r"BM_StdPromiseRoundTripAcrossThreads\1", "std::promise"),
    ("zr_callback_bench", r"BM_RunPropagating(/.*)", r"BM_RunStdFunction", "std::function"),
    ("zr_callback_bench", r"BM_RunNonPropagating", r"BM_RunStdFunction", "std::function"),
    ("kson_parse_bench", r"BM_KsonPushText(/.*)", r"BM_RapidJsonSax\1", "RapidJSON SAX"),
    ("kson_parse_bench", r"BM_KsonPushText(/.*)", r"BM_RapidJsonSaxFullPrecision\1", "RapidJSON SAX, exact doubles"),
    ("kson_parse_bench", r"BM_KsonPushText(/.*)", r"BM_Yajl\1", "yajl"),
    ("kson_parse_bench", r"BM_KsonPushBinary(/.*)", r"BM_MsgpackVisitor\1", "msgpack-c visitor"),
    ("kson_parse_bench", r"BM_KsonPushBinary(/.*)", r"BM_MsgpackVisitorToConsumer\1", "msgpack-c to consumer"),
    ("kson_pull_bench", r"BM_KsonPullTransfer/(\d)/0", r"kson_parse_bench:BM_RapidJsonSax/\1", "RapidJSON SAX"),
    ("kson_pull_bench", r"BM_KsonPullTransfer/(\d)/0", r"kson_parse_bench:BM_RapidJsonSaxFullPrecision/\1", "RapidJSON SAX, exact doubles"),
    ("kson_pull_bench", r"BM_KsonPullTransfer/(\d)/1", r"kson_parse_bench:BM_MsgpackVisitor/\1", "msgpack-c visitor"),
    ("kson_writer_bench", r"BM_KsonWriteText(/.*)", r"BM_RapidJsonWrite\1", "RapidJSON Writer"),
    ("kson_writer_bench", r"BM_KsonWriteBinaryBuffered(/.*)", r"BM_MsgpackWrite\1", "msgpack-c packer"),
    ("kson_writer_bench", r"BM_KsonWriteBinaryBuffered(/.*)", r"BM_RapidJsonWrite\1", "RapidJSON Writer"),
    ("kson_writer_bench", r"BM_KsonWriteBinaryStream(/.*)", r"BM_MsgpackWrite\1", "msgpack-c packer"),
    ("zr_logging_bench", r"BM_StatementBuiltInChunks", r"BM_SameTextWithStringBuilder", "string builder"),
    ("zr_log_manager_bench", r"BM_LogManager(/.*)", r"BM_Spdlog\1", "spdlog, same queue bound"),
    ("meldrin_client_bench", r"BM_ClientEndToEnd(/.*)", r"BM_BareStream\1", "bare gRPC stream"),
    ("thread_pool_bench", r"BM_(Latency|Throughput)_FrameworkPool(/.*)", r"BM_\1_MutexCondvarPool\2", "mutex+condvar pool"),
    ("thread_pool_bench", r"BM_(Latency|Throughput)_CoreLibraryPool(/.*)", r"BM_\1_MutexCondvarPool\2", "mutex+condvar pool"),
    ("fiber_bench", r"BM_FiberContextSwitch", r"BM_BoostContextFiberSwitch", "Boost.Context"),
    ("fiber_bench", r"BM_(WaitFor|Invoke)RoundTrip(/.*)", r"BM_ConditionVariableRoundTrip\2", "condition variable"),
    ("concurrency_invokers_bench", r"BM_FairSharePoolThroughput(/.*)", r"BM_MutexQueuePoolThroughput\1", "mutex queue pool"),
    ("ktree_bench", r"BM_BuildTree(/.*)", r"BM_ParseToNullConsumer\1", "parse only"),
    ("json_bench", r"BM_JsonParsePlain(/.*)", r"BM_RapidJsonSaxParse\1", "RapidJSON SAX"),
    ("json_bench", r"BM_JsonParsePlain(/.*)", r"BM_RapidJsonSaxParseFullPrecision\1", "RapidJSON SAX, exact doubles"),
    ("json_bench", r"BM_JsonParseBuildingNodes(/.*)", r"BM_RapidJsonDomParse\1", "RapidJSON DOM"),
    ("json_bench", r"BM_JsonParseBuildingNodes(/.*)", r"BM_RapidJsonDomParseFullPrecision\1", "RapidJSON DOM, exact doubles"),
    ("ktree_nodes_bench", r"BM_MapFill(/.*)", r"BM_HashMapFillBaseline\1", "bare THashMap"),
    ("brisk_bench", r"BM_Brisk(Write|Parse)", r"BM_Avro\1", "Avro C"),
    ("brisk_bench", r"BM_Brisk(Write|Parse)", r"BM_Protobuf\1", "protobuf"),
    ("brisk_bench", r"BM_BriskParseViews", r"BM_ProtobufParse", "protobuf"),
    ("brisk_bench", r"BM_BriskMultiTableParse", r"BM_ProtobufParse", "protobuf"),
]

# Fastest repetition of every benchmark, in the order the executable lists them.
results, order, labels, missing = {}, {}, {}, []
for file in sorted(os.listdir(work)):
    if not file.endswith(".json") or not os.path.exists(os.path.join(work, file[:-5] + ".list")):
        continue
    exe = file[:-5]
    try:
        data = json.load(open(os.path.join(work, file)))
    except ValueError:
        missing.append(exe + " (no output)")
        continue
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or "error_occurred" in b:
            continue
        key = (exe, b["run_name"])
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        t = b["real_time"] * scale
        # The fastest repetition counts, with its own label.
        if key not in results or t < results[key]:
            results[key] = t
            if b.get("label"):
                labels[key] = b["label"]
    # The executable's own order (the runs come interleaved at random).
    order[exe] = [n for n in open(os.path.join(work, exe + ".list")).read().split() if (exe, n) in results]

built = {f[:-6] for f in os.listdir(work) if f.endswith(".built")}
for exe in {pair[0] for pair in PAIRS} - built:
    missing.append(exe)

def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns

rows = []
for exe, ours_re, peer_tpl, peer_name in PAIRS:
    for name in order.get(exe, []):
        m = re.fullmatch(ours_re, name)
        if not m or not name_filter.search(name):
            continue
        if peer_tpl.startswith("next:"):
            names = order[exe]
            later = [n for n in names[names.index(name) + 1:] if n.startswith(peer_tpl[5:])]
            peer = (exe, later[0]) if later else None
        else:
            target = m.expand(peer_tpl)
            peer = tuple(target.split(":", 1)) if ":" in target and not target.startswith("BM_") else (exe, target)
        if not peer or peer not in results:
            continue
        ours, theirs = results[(exe, name)], results[peer]
        label = labels.get((exe, name), "")
        # The peer's own label when it says something else (the events it dropped).
        peer_label = labels.get(peer, "")
        shown_peer = peer_name + (" (%s)" % peer_label if peer_label and peer_label != label else "")
        rows.append((exe, name + (" (%s)" % label if label else ""), fmt_time(ours), shown_peer, fmt_time(theirs), ours / theirs))

# Python script rows (bench/side_by_side.py): "title  ours X ms  peer Y ms  ours/peer R".
scripts_txt = os.path.join(work, "scripts.txt")
if os.path.exists(scripts_txt):
    line_re = re.compile(r"^(.*?)\s+(\S+)\s+([\d.]+) ms  (.*?)\s+([\d.]+) ms  ours/peer\s+[\d.]+$")
    for line in open(scripts_txt):
        m = line_re.match(line.rstrip("\n"))
        if m and name_filter.search(m.group(1)) and float(m.group(5)) > 0:
            ours, theirs = float(m.group(3)), float(m.group(5))
            rows.append(("python " + m.group(2), m.group(1), "%.1f ms" % ours, m.group(4), "%.1f ms" % theirs, ours / theirs))

# Whole-process rows.
def read_pairs(path):
    out = {}
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) == 3 and parts[2].isdigit():
                out[(parts[0], parts[1])] = int(parts[2])
    return out

process = read_pairs(os.path.join(work, "process.txt"))
PROCESS_PEERS = (("python-I", "python3.11 -I -c pass"), ("python", "python3.11 -c pass"),
                 ("python-clean", "python3.11 -c pass, stdlib-only home"))
start_json = os.path.join(work, "start.hyperfine")
if os.path.exists(start_json):
    times = {r["command"]: r["median"] * 1e9 for r in json.load(open(start_json))["results"]}
    for peer, peer_name in PROCESS_PEERS:
        if "ours" in times and peer in times:
            rows.append(("process", "empty start, median time", fmt_time(times["ours"]), peer_name, fmt_time(times[peer]), times["ours"] / times[peer]))
for peer, peer_name in PROCESS_PEERS:
    if ("start", "ours") in process and ("start", peer) in process:
        o, p = process[("start", "ours")], process[("start", peer)]
        rows.append(("process", "empty start, instructions", "%.1f M" % (o / 1e6), peer_name, "%.1f M" % (p / 1e6), o / p))
    if ("rss", "ours") in process and ("rss", peer) in process:
        o, p = process[("rss", "ours")], process[("rss", peer)]
        rows.append(("process", "empty start, peak resident", "%.1f MB" % (o / 1024), peer_name, "%.1f MB" % (p / 1024), o / p))

def add_script_rows(file, title, script, instructions_re, time_re, peer="python3.11"):
    """The rows of a whole-process script's output: its instruction counts or its median
    times, peer's first in each pattern."""
    path = os.path.join(work, file)
    if not os.path.exists(path):
        return
    text = open(path).read()
    m = re.search(instructions_re, text)
    if m:
        p, o = int(m.group(1)), int(m.group(2))
        rows.append(("process", title + ", instructions", "%.1f M" % (o / 1e6), peer, "%.1f M" % (p / 1e6), o / p))
    t = re.search(time_re, text)
    if t:
        p, o = float(t.group(1)), float(t.group(2))
        rows.append(("process", title + ", median time", "%.1f ms" % o, peer, "%.1f ms" % p, o / p))
    if not m and not t:
        print("%s: no result (run %s by hand)" % (title, script), file=sys.stderr)

add_script_rows("import.txt", "import list", "bench/python_import/run.sh",
                r"instructions: python3.11 (\d+), executable (\d+)",
                r"python3.11: [\d.]+ ms \(median ([\d.]+)\), executable: [\d.]+ ms \(median ([\d.]+)\)")
for program, title in (("collector", "collector at work"), ("hung", "exit of objects hung on the start's")):
    add_script_rows("collector.txt", title, "bench/python_start/run.sh",
                    program + r": python3\.11 \(empty venv\) (\d+), executable (\d+),",
                    program + r": python3\.11 \(empty venv\) ([\d.]+) ms, executable ([\d.]+) ms",
                    "python3.11 (empty venv)")

if not rows:
    print("no side-by-side results", file=sys.stderr)
header = ("executable", "benchmark", "ours", "peer", "peer's figure")
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
print("  ".join(h.ljust(w) for h, w in zip(header, widths)) + "  ours/peer")
for r in rows:
    print("  ".join(str(c).ljust(w) for c, w in zip(r[:5], widths)) + "  %.2f" % r[5])
for m in sorted(set(missing)):
    print("not built: " + m, file=sys.stderr)
PY
