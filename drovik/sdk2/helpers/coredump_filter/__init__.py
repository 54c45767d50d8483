"""Core-dump and traceback filter: splits a debugger backtrace of all threads
(GDB, LLDB, an assertion panic, or a Python traceback) into stacks, rates
each stack's importance, groups threads stuck in the same place by a
fingerprint hash, and renders an HTML report (or the fingerprints)."""

import datetime
import enum
import hashlib
import json
import logging
import os
import re
import subprocess
import sys

logger = logging.getLogger(__name__)

CORE_PROC_VERSION = "0.2.1"
TORVANE_ROOT_SIGN = "$S/"
MAX_SAME_STACKS = 30
SIGNAL_NOT_FOUND = "signal not found"
DATA_FILES = ("prolog.html", "epilog.html", "styles.css", "core_proc.js")
# Web addresses of the repository's code view and of the service's task pages.
REPOSITORY_VIEW_URL = "https://code.torvane.example/orv/trunk/torvane/"
TASK_URL = "https://drovik.example/task/{}/view"

# Top-level directories of the monorepository, the most frequent first: those
# of this tree and the few others the repository is known to hold.
TOP_LEVEL_DIRS = (
    "util", "library", "contrib", "zr", "drovik", "kenv", "infra", "corvith", "vantry", "zivozer", "orv",
    "ostrane", "pallworth", "umbrexer", "tools", "google", "certs", "ci", "bench", "cmake", "build",
    "devtools", "junk",
)


class CoredumpMode(enum.Enum):
    GDB = "gdb"
    LLDB = "lldb"
    ZID_ASSERT = "zid_assert"


class SourceRoot(object):
    def __init__(self):
        self.root = None

    def crop(self, source):
        """The source path with the checkout root replaced by "$S/": the root is guessed from the first path that
        holds a known top-level directory and reused for the paths after it. Relative paths stay as they are."""
        if not source:
            return source
        if source.startswith("/-S/"):
            return source[4:]
        if source.startswith("../"):
            return source
        if self.root is not None and source.startswith(self.root):
            return TORVANE_ROOT_SIGN + source[len(self.root):]
        best = None
        for name in TOP_LEVEL_DIRS:
            pos = source.find("/" + name + "/")
            if pos != -1 and (best is None or pos < best):
                best = pos
        if best is None:
            return source
        self.root = source[:best + 1]
        return TORVANE_ROOT_SIGN + source[best + 1:]


class FrameBase(object):
    def __init__(self, frame_no=None, addr="", func="", source="", source_no="", func_name=""):
        self.frame_no = frame_no
        self.addr = addr or ""
        self.func = func or ""
        self.source = source or ""
        self.source_no = source_no or ""
        self.func_name = func_name or ""

    def __str__(self):
        return "{}\t{}\t{}".format(self.frame_no, self.func, self.source)

    def raw(self):
        """The frame as one plain line: number, function, source."""
        return "{} {} {}".format(self.frame_no, self.func, self.source)

    def to_json(self):
        return {"frame_no": self.frame_no, "addr": self.addr, "func": self.func, "source": self.source,
                "source_no": self.source_no, "func_name": self.func_name}

    @classmethod
    def from_json(cls, data):
        return cls(**{key: data.get(key) for key in ("frame_no", "addr", "func", "source", "source_no",
                                                      "func_name")})

    def html(self):
        """The frame as HTML; a source in the repository links to its line in the code view."""
        func = _escape(self.func)
        for symbol in ("=", "(", ")"):
            func = func.replace(symbol, "<span class=\"symbol\">{}</span>".format(symbol))
        source = _escape(self.source)
        path = self.source[len(TORVANE_ROOT_SIGN):] if self.source.startswith(TORVANE_ROOT_SIGN) else self.source
        if path.split("/", 1)[0] in TOP_LEVEL_DIRS and "/" in path:
            source = "<a href=\"{}{}?#L{}\">{}</a>".format(REPOSITORY_VIEW_URL, _escape(path), self.source_no,
                                                          source)
        line = " +{}".format(self.source_no) if self.source_no else ""
        return "<span class=\"frame-no\">{}</span> {} <span class=\"source\">{}</span>{}".format(
            self.frame_no, func, source, line)


_GDB_FUNC_NAME = re.compile(r"(.*?) \(([a-zA-Z0-9_]+=.*|)\)$")
_LLDB_FUNC_NAME = re.compile(r"(\w+\s)?(\w+[\w,:,_,<,>,\s,*]+).*$")


class GDBFrame(FrameBase):
    def __init__(self, frame_no=None, addr="", func="", source="", source_no="", func_name=""):
        if source and not source_no:
            match = re.match(r"(.*):(\d+)$", source)
            if match:
                source, source_no = match.group(1), match.group(2)
        if not func_name and func:
            match = _GDB_FUNC_NAME.match(func)
            func_name = match.group(1) if match else func
        super(GDBFrame, self).__init__(frame_no, addr, func, source, source_no, func_name)


def _lldb_func_name(func):
    match = _LLDB_FUNC_NAME.match(func.replace("(anonymous namespace)::", ""))
    return match.group(2) if match else func


class LLDBFrame(FrameBase):
    def __init__(self, frame_no=None, addr="", func="", source="", source_no="", func_name=""):
        if source and not source_no:
            match = re.match(r"(.*?[^\d]):(\d+)", source)
            if match:
                source, source_no = match.group(1), match.group(2)
        if not func_name and func:
            func_name = _lldb_func_name(func)
        super(LLDBFrame, self).__init__(frame_no, addr, func, source, source_no, func_name)


class ZIDAssertFrame(FrameBase):
    def __init__(self, frame_no=None, addr="", func="", source="", source_no="", func_name=""):
        if isinstance(source_no, str) and source_no:
            match = re.match(r"\s*(0x[0-9a-fA-F]+|[0-9a-fA-F]+)", source_no)
            if match:
                source_no = int(match.group(1), 16)
        if not func_name and func:
            func_name = _lldb_func_name(func)
        super(ZIDAssertFrame, self).__init__(frame_no, addr, func, source, source_no, func_name)


LOW_IMPORTANT = 25
DEFAULT_IMPORTANT = 50
SUSPICIOUS_IMPORTANT = 75
MAX_IMPORTANT = 100


class Stack(object):
    mode = CoredumpMode.GDB
    frame_class = GDBFrame
    max_depth = None
    fingerprint_blacklist = frozenset((
        "raise", "abort", "__gnu_cxx::__verbose_terminate_handler", "_cxxabiv1::__terminate", "std::terminate",
        "__cxxabiv1::__cxa_throw", "start_thread", "clone", "??", "__clone", "__libc_start_main", "_start",
        "__nanosleep"))
    fingerprint_blacklist_prefix = ()
    suspicious = ("CheckedDelete", "NPrivate::Panic", "abort", "close_all_fds", "__cxa_throw")
    low_important_exact = ("poll ()", "recvfrom ()", "pthread_join ()")
    low_important = ("TCommonSockOps::SendV", "WaitD (", "SleepT (", "Join (", "epoll_wait", "nanosleep",
                     "pthread_cond_wait", "pthread_cond_timedwait", "gsignal", "std::detail::_", "std::type_info",
                     "ros::NodeHandle")
    patterns = tuple(re.compile(p) for p in (
        r"#(?P<frame_no>\d+)[ \t]+(?P<addr>0x[0-9a-f]+) in (?P<func>.*) at (?P<source>.*)",
        r"#(?P<frame_no>\d+)[ \t]+(?P<func>.*) at (?P<source>/.*)",
        r"#(?P<frame_no>\d+)[ \t]+(?P<addr>0x[0-9a-f]+) in (?P<func>.*) from (?P<source>.*)",
        r"#(?P<frame_no>\d+)[ \t]+ (?P<func>.*) at (?P<source>.*)",
        r"#(?P<frame_no>\d+)[ \t]+(?P<addr>0x[0-9a-f]+) in (?P<func>.*)",
    ))

    def __init__(self, lines=None, source_root=None, thread_id=None, ignore_bad_frames=True, frames=None,
                 important=None):
        self.lines = list(lines or [])
        self.source_root = source_root or SourceRoot()
        self.thread_id = thread_id
        self.ignore_bad_frames = ignore_bad_frames
        self.frames = []
        self.important = DEFAULT_IMPORTANT if important is None else important
        self._hash = None
        self._fingerprint = None
        for frame in frames or ():
            self.push_frame(frame)

    def push_frame(self, frame):
        """Appends `frame`; a frame of a suspicious or a waiting function raises or lowers the stack's
        importance, unless it was raised already."""
        if self.important <= DEFAULT_IMPORTANT:
            if any(name in frame.func for name in self.suspicious):
                self.important = SUSPICIOUS_IMPORTANT
            elif frame.func in self.low_important_exact or any(name in frame.func for name in self.low_important):
                self.important = LOW_IMPORTANT
        self.frames.append(frame)

    def parse_line(self, line):
        """The frame of a backtrace line (the source cut to the repository), or None when no pattern matches."""
        for pattern in self.patterns:
            match = pattern.match(line)
            if match:
                data = match.groupdict()
                if data.get("source"):
                    data["source"] = self.source_root.crop(data["source"])
                data["frame_no"] = int(data["frame_no"]) if data.get("frame_no") else None
                return self.frame_class(**data)
        return None

    def parse(self):
        """Parses the collected lines into frames, skipping repeated frame numbers; a line that is not a frame is
        logged and skipped (raises with `ignore_bad_frames` off). Thread 1 gets the highest importance. Returns
        the stack."""
        previous = None
        for line in self.lines:
            frame = self.parse_line(line)
            if frame is None:
                if self.ignore_bad_frames:
                    logger.warning("Bad frame: %s", line)
                    continue
                raise Exception("Bad frame: `{}`, frame `{}`".format(line, previous))
            if previous is not None and frame.frame_no == previous.frame_no:
                continue
            self.push_frame(frame)
            previous = frame
        if self.thread_id == 1:
            self.important = MAX_IMPORTANT
        return self

    def fingerprint(self, max_num=None):
        """The stack's function names, one a line, without repeats and the ubiquitous ones (abort, raise, thread
        start, ...), up to `max_depth` names; only the first `max_num` frames when given. Stacks stuck in the
        same place share it."""
        if max_num is None and self._fingerprint is not None:
            return self._fingerprint
        names = []
        for frame in self.frames[:max_num] if max_num else self.frames:
            name = frame.func_name.strip()
            if not name or name in self.fingerprint_blacklist or name in names:
                continue
            if any(name.startswith(prefix) for prefix in self.fingerprint_blacklist_prefix):
                continue
            names.append(name)
            if self.max_depth is not None and len(names) >= self.max_depth:
                break
        text = "\n".join(names)
        if max_num is None:
            self._fingerprint = text
        return text

    def hash(self):
        """A number from the fingerprint's MD5: stacks with equal hashes are shown as one group."""
        if self._hash is None:
            self._hash = int(hashlib.md5(self.fingerprint().encode("utf-8")).hexdigest()[:15], 16)
        return self._hash

    def to_json(self):
        return {"mode": self.mode.value, "frames": [f.to_json() for f in self.frames], "important": self.important}

    def raw(self):
        """The frames as plain lines."""
        return "\n".join(frame.raw() for frame in self.frames)

    def html(self, same_hash=False, group_size=1):
        """The stack as HTML, headed (unless `same_hash`, for the further members of a group) by its hash and the
        size of its group."""
        classes = "important-{}".format(self.important) + (" same-hash" if same_hash else "")
        out = ["<pre class=\"{}\">".format(classes)]
        if not same_hash:
            out.append("<a name=\"stack{0}\"></a><span class=\"hash\"><a href=\"#stack{0}\">#{0}</a>"
                       ", {1} stack(s) with same hash</span>".format(self.hash(), group_size))
        out.extend(frame.html() for frame in self.frames)
        out.append("</pre>")
        return "\n".join(out)


class GDBStack(Stack):
    pass


class LLDBStack(Stack):
    mode = CoredumpMode.LLDB
    frame_class = LLDBFrame
    max_depth = 10
    fingerprint_blacklist = Stack.fingerprint_blacklist | {"ros::ros_wallsleep"}
    fingerprint_blacklist_prefix = (
        "___lldb_unnamed_symbol", "__gnu_cxx", "__gthread", "__pthread", "decltype", "NBuilderRunner::", "non",
        "std::_Function_handler", "std::_Sp_counted_ptr_inplace", "std::__invoke_impl", "std::__invoke_result",
        "std::__shared_ptr", "std::conditional", "std::shared_ptr", "std::thread::_Invoker",
        "std::thread::_State_impl", "corvith::zid::assert_details_")
    suspicious = Stack.suspicious + ("Xml", "ros", "tensorflow", "corvith::zid")
    patterns = tuple(re.compile(p) for p in (
        r"[ *]*frame #(?P<frame_no>\d+): (?P<addr>0x[0-9a-f]+).+inlined]\s(?P<func>.+)\sat\s(?P<source>.+)",
        r"[ *]*frame #(?P<frame_no>\d+): (?P<addr>0x[0-9a-f]+).+?`(?P<func>.+)\sat\s(?P<source>.+)",
        r"[ *]*frame #(?P<frame_no>\d+): (?P<addr>0x[0-9a-f]+)\s(?P<source>.+)`(?P<func>.+)\s\+\s(?P<source_no>\d+)",
    ))


class ZIDAssertStack(Stack):
    mode = CoredumpMode.ZID_ASSERT
    frame_class = ZIDAssertFrame
    patterns = tuple(re.compile(p) for p in (
        r"(?P<frame_no>\d+):\s(?P<source>.+.so)\((?P<func>.+)\+(?P<source_no>.+).+\[(?P<addr>0x[0-9a-f]+)",
        r"(?P<frame_no>\d+):\s(?P<source>\w+)\((?P<func>.+)\+(?P<source_no>.+).+\[(?P<addr>0x[0-9a-f]+)",
    ))


class PythonStack(Stack):
    pass


_PYTHON_FRAME = re.compile(r"\s*File \"(?P<source>.*)\", line (?P<source_no>\d+), in (?P<func_name>.*)")
_STACK_CLASSES = {CoredumpMode.GDB: GDBStack, CoredumpMode.LLDB: LLDBStack, CoredumpMode.ZID_ASSERT: ZIDAssertStack}


def _escape(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;")


def detect_coredump_mode(core_text):
    """Which debugger wrote the text: an assertion panic, LLDB, else GDB; a blank text raises Exception."""
    if not core_text:
        raise Exception("Text stacktrace is blank")
    if "Panic at unixtime" in core_text:
        return CoredumpMode.ZID_ASSERT
    if "(lldb)" in core_text:
        return CoredumpMode.LLDB
    return CoredumpMode.GDB


def get_parsable_gdb_text(core_text):
    """The text's lines, with the debugger's "No core" and "[New ..." notes, which it may print mid-line, put
    on lines of their own."""
    text = core_text.replace("No core", "\nNo core").replace("[New", "\n[New")
    # only the empty lines that the inserted breaks made are removed
    text = text.replace("\n\nNo core", "\nNo core").replace("\n\n[New", "\n[New")
    if text.startswith("\n") and not core_text.startswith("\n"):
        text = text[1:]
    return text.splitlines()


def _gdb_ignored(line):
    if not line:
        return True
    if line.startswith(("[New ", "[Thread ", "Using ", "warning:", "Python Exception")):
        return True
    if not line.startswith("#") and "No such file or directory" in line:
        return True
    return bool(re.match(r"\d+\tin ", line))


def _lldb_ignored(line):
    return not line or any(marker in line for marker in (
        "(lldb) target create", "Core file", "(lldb) bt all", "(lldb) script import sys", "$$"))


_BUILD_TASK_RE = re.compile(r".*/[0-9a-f]/[0-9a-f]/([0-9]+)/.*")


def _collect(lines, mode, ignore_bad_frames):
    """(main information lines, stacks, signal, id of the task that built the binary)."""
    stack_class = _STACK_CLASSES[mode]
    root = SourceRoot()
    info, stacks, signal, build_task = [], [], SIGNAL_NOT_FOUND, None
    if mode is CoredumpMode.ZID_ASSERT:
        frames = [line.strip() for line in lines if re.match(r"(\d+)(:\s)", line.strip())]
        stack = stack_class(frames, root, 0, ignore_bad_frames).parse()
        return [], [stack], signal, None
    header = re.compile(r".*[Tt]hread (\d+) .*" if mode is CoredumpMode.GDB else r".*thread #(\d+), .*")
    ignored = _gdb_ignored if mode is CoredumpMode.GDB else _lldb_ignored
    current = None
    for raw in lines:
        line = raw.strip()
        if "Core was generated" in line:
            match = _BUILD_TASK_RE.match(line)
            if match:
                build_task = match.group(1)
        if mode is CoredumpMode.GDB and "Program terminated with signal" in line and signal == SIGNAL_NOT_FOUND:
            signal = line.split("Program terminated with signal", 1)[1].split(",", 1)[0].strip()
        if mode is CoredumpMode.LLDB and "stop reason = signal" in line and signal == SIGNAL_NOT_FOUND:
            signal = line.split()[-1]
        if ignored(line):
            continue
        match = header.match(line)
        if match and not line.startswith(("#", "frame #")):
            current = stack_class([], root, int(match.group(1)), ignore_bad_frames)
            stacks.append(current)
            continue
        if current is None:
            info.append(line)
        else:
            current.lines.append(line)
    for stack in stacks:
        stack.parse()
    return info, stacks, signal, build_task


def _group(stacks):
    ordered = sorted(stacks, key=lambda s: (s.important, s.fingerprint()), reverse=True)
    groups = []
    for stack in ordered:
        if stack.hash() == 0:
            continue
        if groups and groups[-1][0].hash() == stack.hash():
            if len(groups[-1]) < MAX_SAME_STACKS:
                groups[-1].append(stack)
        else:
            groups.append([stack])
    return groups


def _data_file(name):
    try:
        from library.python import resource
        content = resource.find("drovik/sdk2/helpers/coredump_filter/" + name)
        if content is not None:
            return content.decode("utf-8") if isinstance(content, bytes) else content
    except ImportError:
        pass
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name)) as f:
        return f.read()


def _prolog(timestamp):
    return _data_file("prolog.html").replace("{{STYLES}}", _data_file("styles.css")).replace(
        "{{SCRIPT}}", _data_file("core_proc.js")).replace("{{TIMESTAMP}}", _escape(timestamp)).replace(
        "{{VERSION}}", CORE_PROC_VERSION)


def render_html(info, groups, stream, timestamp, build_task=None, failed_task=None):
    """Writes the HTML report: the binary's build task and the failed task as links, the debugger's general
    lines, then the stacks group by group."""
    stream.write(_prolog(timestamp))
    if build_task:
        stream.write("<b>Coredumped binary build task: <a href=\"{0}\">{1}</a></b><br/>\n".format(
            TASK_URL.format(build_task), build_task))
    if failed_task:
        stream.write("<b>Drovik failed task: <a href=\"{0}\">{1}</a></b><br/>\n".format(
            TASK_URL.format(failed_task), failed_task))
    stream.write("<pre>{}</pre>\n".format(_escape("\n".join(info))))
    for group in groups:
        for index, stack in enumerate(group):
            stream.write(stack.html(same_hash=index > 0, group_size=len(group)) + "\n")
    stream.write(_data_file("epilog.html"))


def render_fingerprints(groups, stream):
    """Writes the fingerprint of every stack, each followed by a line of dashes."""
    for group in groups:
        for stack in group:
            stream.write(stack.fingerprint() + "\n" + "-" * 38 + "\n")


def _timestamp(timestamp):
    return timestamp or datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")


def filter_stackdump(file_name=None, use_fingerprint=False, drovik_failed_task_id=None, stream=None,
                     file_lines=None, use_stream=True, timestamp=None, ignore_bad_frames=True, mode=None):
    """Splits the backtrace (the file `file_name`, or `file_lines`) into stacks and groups the alike ones, most
    important first. With `use_stream` writes the HTML report (or, with `use_fingerprint`, the fingerprints)
    to `stream` (stdout by default) and returns None; otherwise returns (groups, their raw texts, the
    signal that killed the process)."""
    if file_lines is None:
        with open(file_name) as f:
            text = f.read()
        file_lines = get_parsable_gdb_text(text)
    else:
        text = "\n".join(file_lines)
    if mode is None:
        mode = detect_coredump_mode(text)
    info, stacks, signal, build_task = _collect(file_lines, mode, ignore_bad_frames)
    groups = _group(stacks)
    if not use_stream:
        return groups, [[stack.raw() for stack in group] for group in groups], signal
    stream = stream or sys.stdout
    if use_fingerprint:
        render_fingerprints(groups, stream)
    else:
        render_html(info, groups, stream, _timestamp(timestamp), build_task, drovik_failed_task_id)
    return None


def filter_stack_dump(core_text=None, stack_file_name=None, use_fingerprint=False, drovik_failed_task_id=None,
                      output_stream=None, timestamp=None, ignore_bad_frames=True):
    """As `filter_stackdump` for the text `core_text` or the file `stack_file_name` (exactly one, else
    ValueError); written to `output_stream` when given, else returned."""
    if core_text is None and stack_file_name is None:
        raise ValueError("Either `core_text` or `file_name` should be passed to `filter_stack_dump`. ")
    if core_text is not None and stack_file_name is not None:
        raise ValueError("Only one of `core_text` and `file_name` cannot be specified for `filter_stack_dump`. ")
    if core_text is None:
        with open(stack_file_name) as f:
            core_text = f.read()
    mode = detect_coredump_mode(core_text)
    return filter_stackdump(use_fingerprint=use_fingerprint, drovik_failed_task_id=drovik_failed_task_id,
                            stream=output_stream, file_lines=get_parsable_gdb_text(core_text),
                            use_stream=output_stream is not None, timestamp=timestamp,
                            ignore_bad_frames=ignore_bad_frames, mode=mode)


def get_stackdump(file_name, drovik_failed_task_id, output_stream):
    """Writes the HTML report of a GDB backtrace file to `output_stream`; for other debuggers, the fingerprints
    to stdout."""
    with open(file_name) as f:
        mode = detect_coredump_mode(f.read())
    if mode is CoredumpMode.GDB:
        return filter_stackdump(file_name, drovik_failed_task_id=drovik_failed_task_id, stream=output_stream)
    return filter_stackdump(file_name, use_fingerprint=True, stream=sys.stdout, mode=mode)


def _service_user_home():
    try:
        from drovik.common.config import Registry
        user = Registry().client.drovik_user
    except Exception:
        user = None
    return os.path.join("/home", user) if user else None


def parse_python_traceback(trace):
    """A Python traceback as one stack in the form `filter_stackdump` returns, with the service's code paths
    shortened; the signal is always 6."""
    home = _service_user_home()
    if home:
        trace = trace.replace(os.path.join(home, "client") + "/", "/").replace(
            os.path.join(home, "tasks") + "/", "/drovik/")
    lines = trace.splitlines()[1:-1]
    stack = PythonStack()
    for number, index in enumerate(range(0, len(lines) - 1, 2)):
        match = _PYTHON_FRAME.match(lines[index])
        if not match:
            continue
        stack.push_frame(GDBFrame(frame_no=number, func=lines[index + 1].strip(),
                                  source="/" + match.group("source").lstrip("/"),
                                  source_no=match.group("source_no"), func_name=match.group("func_name")))
    return [[stack]], [[stack.raw()]], 6


def stack_factory(stack_json):
    """A stack built again from its `to_json` form (older forms without "mode" too)."""
    if "mode" in stack_json:
        mode = CoredumpMode(stack_json["mode"])
    else:
        mode = CoredumpMode.LLDB if stack_json.get("lldb_mode") else CoredumpMode.GDB
    cls = _STACK_CLASSES[mode]
    frames = [cls.frame_class.from_json(f) for f in stack_json.get("frames", ())]
    stack = cls()
    stack.frames = frames
    stack.important = stack_json.get("important", DEFAULT_IMPORTANT)
    return stack


def serialize_stacks(stack_groups):
    """Groups of stacks as JSON text."""
    return json.dumps([[stack.to_json() for stack in group] for group in stack_groups])


def deserialize_stacks(text):
    """Groups of stacks from the text of `serialize_stacks`."""
    return [[stack_factory(stack) for stack in group] for group in json.loads(text)]


def _repository_revision():
    try:
        out = subprocess.check_output(["svn", "info", "--show-item", "revision"], stderr=subprocess.DEVNULL)
        return out.decode("utf-8").strip() or None
    except Exception:
        return None


def main(argv=None):
    """The command line "coredump_filter <traceback file> [-f|--fingerprint] | -v|--version": the HTML report or
    fingerprints on stdout; returns the exit status."""
    argv = sys.argv[1:] if argv is None else argv
    if not argv:
        sys.stderr.write("Usage: coredump_filter <traceback file> [-f|--fingerprint] | -v|--version\n")
        return 1
    if argv[0] in ("-v", "--version"):
        print(_repository_revision() or CORE_PROC_VERSION)
        return 0
    use_fingerprint = len(argv) > 1 and argv[1] in ("-f", "--fingerprint")
    filter_stackdump(argv[0], use_fingerprint=use_fingerprint, stream=sys.stdout)
    return 0
