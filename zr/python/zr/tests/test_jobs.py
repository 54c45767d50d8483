import ast
import gzip
import hashlib
import io
import json
import os
import pickle
import subprocess
import sys
import tarfile
import threading

import pytest

from __tests__.zr.tests.fake_operations import move_fds
from __tests__.zr.tests.fake_proxy import FakeProxy, fast_config

from zr.common import ZrError
from zr.wrapper import py_runner_helpers, py_wrapper, version_check
from zr.wrapper.client import ZrClient
from zr.wrapper.format import JsonFormat
from zr.wrapper.pickling import Unpickler, import_framework_module
from zr.wrapper.py_wrapper import OperationParameters, TempfilesManager, aggregator, raw, raw_io, reduce_aggregator, with_context
from zr.wrapper.table_helpers import FileManager

# Packing and running jobs without a proxy: the client is told that it runs in
# local mode and that jobs read the packed files in place.
LOCAL = {"is_local_mode": True, "pickling": {"enable_local_files_usage_in_job": True}}


def local_client(**config):
    patch = dict(LOCAL)
    patch.update(config)
    return ZrClient(proxy="127.0.0.1:1", config=fast_config(**patch))


def _params(job_type="mapper", operation_type="map", output_count=1, group_by=None, key_switch=False, kamr=False):
    return OperationParameters(
        input_format=JsonFormat(),
        output_format=JsonFormat(),
        operation_type=operation_type,
        job_type=job_type,
        group_by=group_by,
        should_process_key_switch=key_switch,
        input_table_count=1,
        output_table_count=output_count,
        use_kamr_descriptors=kamr,
    )


def pack(function, directory, params=None, client=None):
    client = client or local_client()
    manager = TempfilesManager(False, directory)
    manager.__enter__()
    result = py_wrapper.wrap(client, function, FileManager(client), manager, True, params or _params())
    return result, manager.tmp_dir


def run_packed(command, environment, rows=None, stdin=b"", output_fds=(1,), extra_env=None):
    """Runs a packed job's command in a child process of this executable; the data
    of each output descriptor, the stderr and the exit status."""
    if rows is not None:
        stdin = b"".join(json.dumps(row).encode() + b"\n" for row in rows)
    env = {"PATH": os.environ.get("PATH", "/bin"), "ZR_JOB_ID": "1-2-3-4", "ZR_OPERATION_ID": "5-6-7-8", "ZR_JOB_INDEX": "0"}
    env.update(environment)
    env.update(extra_env or {})
    for name in [name for name, value in env.items() if value is None]:
        del env[name]
    pipes = dict((fd, os.pipe()) for fd in set(output_fds) | {5})
    process = subprocess.Popen(
        ["/bin/bash", "-c", command],
        env=env,
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdout=None if 1 in pipes else subprocess.DEVNULL,
        preexec_fn=move_fds(dict((fd, write) for fd, (read, write) in pipes.items())),
        pass_fds=sorted(pipes),
    )
    for read, write in pipes.values():
        os.close(write)
    outputs = {}

    def drain(fd, key):
        with os.fdopen(fd, "rb") as stream:
            outputs[key] = stream.read()

    threads = [threading.Thread(target=drain, args=(read, fd)) for fd, (read, write) in pipes.items()]
    for thread in threads:
        thread.start()
    _, stderr = process.communicate(stdin, timeout=120)
    for thread in threads:
        thread.join()
    return outputs, stderr.decode("utf-8", "replace"), process.returncode


def rows_of(data):
    return [json.loads(line) for line in data.splitlines() if line.strip()]


def test_packed_function_round_trips_in_a_child_process(scratch_dir):
    factor = 7

    def mapper(row):
        yield {"a": row["a"], "b": row["a"] * factor}

    result, directory = pack(mapper, scratch_dir)
    words = result.cmd.split(" ")
    assert words[0] == os.path.abspath(sys.executable)
    assert words[1:] == [os.path.join(directory, "mapper.pickle"), os.path.join(directory, "config_dump")]
    assert result.environment == {"ZR_FORBID_REQUESTS_FROM_JOB": "1", "K_PYTHON_ENTRY_POINT": "__zr_entry_point__"}
    assert result.title == "mapper" and result.tmpfs_size == 0
    outputs, stderr, status = run_packed(result.cmd, result.environment, rows=[{"a": index} for index in range(5)])
    assert status == 0, stderr
    assert rows_of(outputs[1]) == [{"a": index, "b": index * 7} for index in range(5)]
    statistics = outputs[5].decode()
    assert "python_job_preparation_time" in statistics


def test_secrets_are_stripped_from_the_pickled_configuration(scratch_dir):
    client = local_client(token="zroa-secret-token", oauth_client_secret="app-secret", pool="mine")
    result, directory = pack(_identity, scratch_dir, client=client)
    with open(os.path.join(directory, "config_dump"), "rb") as stream:
        config = Unpickler("dill").load(stream)
    assert config["token"] is None and config["oauth_client_secret"] is None and config["pool"] == "mine"
    assert client.config["token"] == "zroa-secret-token"
    with open(os.path.join(directory, "config_dump"), "rb") as stream:
        assert b"zroa-secret-token" not in stream.read()


def _identity(row):
    yield row


class _CallableObject(object):
    def __call__(self, row):
        yield row


@pytest.mark.parametrize(
    "function, title",
    [
        (lambda row: [row], "_lambda_"),
        (_identity, "_identity"),
        (_CallableObject(), "_CallableObject"),
    ],
)
def test_titles_and_pickle_names(scratch_dir, function, title):
    result, directory = pack(function, scratch_dir)
    assert result.title == title
    assert os.path.exists(os.path.join(directory, title + ".pickle"))


def test_long_names_are_cut_and_titles_can_be_off(scratch_dir):
    def a_function_with_a_very_long_name_indeed(row):
        yield row

    result, _ = pack(a_function_with_a_very_long_name_indeed, scratch_dir)
    assert result.title == "a_function_with_a_very_long_na"
    result, _ = pack(_identity, scratch_dir, client=local_client(pickling={"use_function_name_as_title": False, "enable_local_files_usage_in_job": True}))
    assert result.title is None


def test_uploaded_files_are_named_for_the_job(scratch_dir):
    client = ZrClient(proxy="127.0.0.1:1", config=fast_config(is_local_mode=False, pickling={"enable_local_files_usage_in_job": False}))
    manager = FileManager(client)
    with TempfilesManager(True, scratch_dir) as tempfiles:
        result = py_wrapper.wrap(client, _identity, manager, tempfiles, False, _params())
        assert result.cmd == "./{0} _identity.pickle config_dump".format(os.path.basename(sys.executable))
        assert [os.path.basename(params["filename"]) for params in manager.files] == [
            os.path.basename(sys.executable), "_identity.pickle", "config_dump",
        ]


def _make_module_tree(root, count):
    package = os.path.join(root, "jobpkg")
    os.makedirs(package)
    with open(os.path.join(package, "__init__.py"), "w") as stream:
        stream.write("")
    for index in range(count):
        with open(os.path.join(package, "m%03d.py" % index), "w") as stream:
            stream.write("VALUE = %d\n\ndef scale(x):\n    return x * %d\n" % (index, index + 1))


@pytest.fixture
def module_tree(scratch_dir, monkeypatch):
    root = os.path.join(scratch_dir, "tree")
    _make_module_tree(root, 3)
    monkeypatch.syspath_prepend(root)
    import importlib

    for index in range(3):
        importlib.import_module("jobpkg.m%03d" % index)
    monkeypatch.setattr(py_wrapper, "SINGLE_INDEPENDENT_BINARY_CASE", False)
    yield root
    for name in [name for name in sys.modules if name == "jobpkg" or name.startswith("jobpkg.")]:
        del sys.modules[name]


def _tree_client(root, **config):
    pickling = {
        "enable_local_files_usage_in_job": True,
        "use_local_python_in_jobs": True,
        "module_filter": lambda module: (getattr(module, "__file__", None) or "").startswith(root),
    }
    pickling.update(config.pop("pickling", {}))
    return local_client(pickling=pickling, **config)


def test_module_archives_are_reproducible(scratch_dir, module_tree):
    client = _tree_client(module_tree)
    first, first_dir = pack(_identity, os.path.join(scratch_dir), client=client)
    second, second_dir = pack(_identity, os.path.join(scratch_dir), client=client)
    with open(os.path.join(first_dir, "_modules_info"), "rb") as stream:
        info = pickle.load(stream)
    (archive,) = info["modules"]
    assert archive["filename"] == os.path.join(first_dir, "modules_00.tar.gz")
    with tarfile.open(archive["filename"]) as tar:
        names = sorted(tar.getnames())
        assert all(member.mtime == 0 for member in tar.getmembers())
    assert names == ["jobpkg/__init__.py", "jobpkg/m000.py", "jobpkg/m001.py", "jobpkg/m002.py"]
    digests = []
    for directory in (first_dir, second_dir):
        with open(os.path.join(directory, "modules_00.tar.gz"), "rb") as stream:
            digests.append(hashlib.md5(stream.read()).hexdigest())
    assert digests[0] == digests[1] == archive["hash"]
    # Local mode: nothing goes to tmpfs.
    assert archive["tmpfs"] is False and first.tmpfs_size == 0
    words = first.cmd.split(" ")
    assert words[-2:] == ["_main_module", "PY_SOURCE"] and words[-4].endswith("_modules_info")


def test_archives_for_tmpfs_grow_the_tmpfs_and_the_memory_limit(scratch_dir, module_tree):
    client = _tree_client(module_tree, is_local_mode=False)
    result, _ = pack(_identity, scratch_dir, client=client)
    # Three modules of one block each; the empty __init__.py takes none.
    assert result.tmpfs_size == int(1024 * 1024 + 1.01 * 3 * 4096)


def test_custom_archive_collector(scratch_dir, module_tree):
    made = []

    def collector(tempfiles_manager):
        path = tempfiles_manager.create_tempfile(prefix="custom", suffix=".tar")
        with tarfile.open(path, "w"):
            pass
        made.append(path)
        return path

    result, directory = pack(_identity, scratch_dir, client=_tree_client(module_tree, pickling={"create_modules_archive_function": collector}))
    with open(os.path.join(directory, "_modules_info"), "rb") as stream:
        info = pickle.load(stream)
    assert [module["filename"] for module in info["modules"]] == made and info["modules"][0]["tmpfs"] is False
    with pytest.raises(ZrError, match="Cannot determine whether create_modules_archive_function callable or not"):
        pack(_identity, scratch_dir, client=_tree_client(module_tree, pickling={"create_modules_archive_function": 3}))


def test_interpreter_options_conflict(scratch_dir):
    client = local_client(
        pickling={"python_binary": "python3", "use_local_python_in_jobs": True, "enable_local_files_usage_in_job": True}
    )
    with pytest.raises(ZrError, match="cannot be specified simultaneously"):
        pack(_identity, scratch_dir, client=client)


# The job-side runner.


def _runner(kind):
    if kind == "built-in":
        from zr.wrapper import _py_runner

        return _py_runner
    # as written out for an interpreter that may not have library.python.archive
    import types

    runner = types.ModuleType("_written_runner")
    exec(compile(py_wrapper._runner_source(), "_py_runner.py", "exec"), runner.__dict__)
    assert runner._CARRIED is not None
    return runner


def _tar_member(name, kind=tarfile.REGTYPE, linkname=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.size = kind, linkname, 1 if kind == tarfile.REGTYPE else 0
    return info


@pytest.mark.parametrize("kind", ["built-in", "written-out"])
@pytest.mark.parametrize("members", [
    [_tar_member("../escaped")],
    [_tar_member("up", tarfile.SYMTYPE, ".."), _tar_member("up/escaped")],
    [_tar_member("up", tarfile.SYMTYPE, "../escaped")],
], ids=["dotdot", "through-link", "link-out"])
def test_module_archives_stay_in_the_modules_directory(scratch_dir, monkeypatch, kind, members):
    job = os.path.join(scratch_dir, "job")
    os.mkdir(job)
    path = os.path.join(scratch_dir, "modules_00.tar.gz")
    with tarfile.open(path, "w:gz") as tar:
        tar.addfile(_tar_member("jobpkg/__init__.py"), io.BytesIO(b"\n"))
        for info in members:
            tar.addfile(info, io.BytesIO(b"x") if info.isreg() else None)
    monkeypatch.chdir(job)
    with pytest.raises(tarfile.TarError, match="'(up|../escaped)'"):
        _runner(kind)._extract_modules({"modules": [{"filename": path}]})
    assert sorted(os.listdir(job)) == ["modules"] and sorted(os.listdir(os.path.join(job, "modules"))) == ["jobpkg"]


@pytest.mark.parametrize("kind", ["built-in", "written-out"])
def test_module_archives_that_cannot_be_read_raise_tar_errors(scratch_dir, monkeypatch, kind):
    # a module archive cut short in its first header: a TarError whatever part of the interpreter's gzip and
    # tarfile notices it (an EOFError that tarfile lets through, or a refusal of its own)
    job = os.path.join(scratch_dir, "job")
    os.mkdir(job)
    path = os.path.join(scratch_dir, "modules_00.tar.gz")
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        tar.addfile(_tar_member("jobpkg/__init__.py"), io.BytesIO(b"\n"))
    with open(path, "wb") as out:
        out.write(gzip.compress(buffer.getvalue())[:30])
    monkeypatch.chdir(job)
    with pytest.raises(tarfile.TarError):
        _runner(kind)._extract_modules({"modules": [{"filename": path}]})
    assert os.listdir(job) == []


def _module_archive(path, members):
    with tarfile.open(path, "w:gz") as tar:
        for info in members:
            tar.addfile(info, io.BytesIO(b"x") if info.isreg() else None)


@pytest.mark.parametrize("listing", ["scandir", "listdir"])
@pytest.mark.parametrize("kind", ["built-in", "written-out"])
@pytest.mark.parametrize("count", [5, 40])
def test_module_archives_cost_as_much_as_their_members(scratch_dir, monkeypatch, kind, count, listing):
    # k module archives of 100 modules and a link each: each unpacking walked all that the earlier ones had made
    # (stat calls growing as k squared times 500); they cost their members now, their links judged once.
    # "listdir": as a job interpreter without os.scandir of a descriptor (before 3.7) lists directories
    job = os.path.join(scratch_dir, "job")
    os.mkdir(job)
    modules = {"modules": []}
    for index in range(count):
        path = os.path.join(scratch_dir, "modules_%02d.tar.gz" % index)
        _module_archive(path, [_tar_member("pkg%02d/m%03d.py" % (index, number)) for number in range(100)] +
                        [_tar_member("pkg%02d/current" % index, tarfile.SYMTYPE, "m000.py")])
        modules["modules"].append({"filename": path})
    runner = _runner(kind)
    if listing == "listdir":
        from library.python.archive import _links
        monkeypatch.setattr(_links, "_SCANDIR_FD", False)
        # (the carried modules ask the interpreter when they are made)
        monkeypatch.setattr(os, "supports_fd", os.supports_fd - {os.scandir})
    monkeypatch.chdir(job)
    calls = [0]

    def counted(function):
        def call(*args, **kwargs):
            calls[0] += 1
            return function(*args, **kwargs)
        return call

    for name in ("open", "stat", "lstat", "readlink", "listdir", "scandir", "mkdir", "symlink", "unlink", "utime",
                 "chmod", "fstat", "dup", "close"):
        monkeypatch.setattr(os, name, counted(getattr(os, name)))
    runner._extract_modules(modules)
    monkeypatch.undo()
    members = 101 * count
    assert calls[0] <= 12 * members + 64, (calls[0], members)
    assert len(os.listdir(os.path.join(job, "modules"))) == count
    assert os.readlink(os.path.join(job, "modules", "pkg00", "current")) == "m000.py"


@pytest.mark.parametrize("kind", ["built-in", "written-out"])
def test_module_archives_judged_together_leave_no_link_outwards(scratch_dir, monkeypatch, kind):
    # a link that an earlier archive made, which a later archive's link turns outwards (up -> sub/../.., then
    # sub -> ..), is removed, and the refusal names it; nothing is written through a link an earlier archive made
    job = os.path.join(scratch_dir, "job")
    os.mkdir(job)
    first, second, third = (os.path.join(scratch_dir, "modules_%02d.tar.gz" % index) for index in range(3))
    _module_archive(first, [_tar_member("pkg/__init__.py"), _tar_member("pkg/up", tarfile.SYMTYPE, "sub/../..")])
    _module_archive(second, [_tar_member("other/mod.py"), _tar_member("pkg/sub", tarfile.SYMTYPE, "..")])
    _module_archive(third, [_tar_member("pkg/sub/escaped.py")])
    monkeypatch.chdir(job)
    with pytest.raises(tarfile.TarError) as refusal:
        _runner(kind)._extract_modules({"modules": [{"filename": first}, {"filename": second}, {"filename": third}]})
    assert "'pkg/sub/escaped.py' runs through the link 'pkg/sub'" in str(refusal.value)
    assert "Link 'pkg/up' points outside" in str(refusal.value)
    assert sorted(os.listdir(job)) == ["modules"] and not os.path.lexists(os.path.join(scratch_dir, "escaped.py"))
    assert sorted(os.listdir(os.path.join(job, "modules", "pkg"))) == ["__init__.py", "sub"]


@pytest.mark.parametrize("kind", ["built-in", "written-out"])
def test_the_runner_reads_the_platform_from_lsb_release(scratch_dir, monkeypatch, kind):
    # what the compatibility filter compares: the client's platform and the job's, read the same way
    fake = os.path.join(str(scratch_dir), "lsb_release")
    with open(fake, "w") as out:
        out.write("#!/bin/sh\necho 'No LSB modules are available.' >&2\n"
                  "printf 'Distributor ID:\\tDebian\\nRelease:\\t12\\nCodename:\\tbookworm\\n'\n")
    os.chmod(fake, 0o755)
    monkeypatch.setenv("PATH", str(scratch_dir) + os.pathsep + os.environ.get("PATH", ""))
    assert _runner(kind).get_platform_version() == (sys.platform, ("Debian", "12", "bookworm"))
    monkeypatch.setenv("PATH", str(scratch_dir) + "/missing")
    assert _runner(kind).get_platform_version() == (sys.platform, ())


# What the code the runner carries to the job's interpreter (its own source, with the sources of the modules it
# carries) may use: modules and their names, and builtins, each of them in Python 3.4, the oldest interpreter the
# client accepts; and names of methods and keywords that came later. A module outside the table is reported itself,
# and so is each name taken from it; the project's own packages are not the interpreter's (the job's module
# archives bring zr; library is imported only by the runner built into the executable), and the carried modules
# import each other relatively.
PYTHON_34_MODULES = {
    "binascii": {"hexlify"},
    "bz2": {"BZ2Decompressor", "BZ2File"},
    "collections": {"OrderedDict"},
    "contextlib": {"ExitStack"},
    "errno": {"EBADF", "EEXIST", "EINVAL", "EISDIR", "ELOOP", "ENAMETOOLONG", "ENODATA", "ENODEV", "ENOENT",
              "ENOTDIR", "ENOTEMPTY", "ENOTSUP", "ENXIO", "EOPNOTSUPP", "ESTALE"},
    "fcntl": {"F_GETFL", "F_SETFL", "fcntl"},
    "grp": {"getgrall", "getgrgid"},
    "gzip": {"GzipFile", "open"},
    "importlib.machinery": {"SourceFileLoader", "SourcelessFileLoader"},
    "importlib.util": {"spec_from_file_location"},
    "lzma": {"LZMADecompressor", "LZMAError", "LZMAFile"},
    "os": {"O_CREAT", "O_DIRECTORY", "O_EXCL", "O_NOFOLLOW", "O_RDONLY", "O_TRUNC", "O_WRONLY", "chmod", "close",
           "dup", "fsencode", "fstat", "ftruncate", "geteuid", "link", "listdir", "lstat", "makedirs", "mkdir", "open", "path",
           "readlink", "remove", "replace", "rmdir", "stat", "supports_fd", "symlink", "unlink", "urandom", "utime",
           "walk", "write"},
    "os.path": {"abspath", "basename", "dirname", "exists", "isdir", "join", "realpath"},
    "pickle": {"load"},
    "pwd": {"getpwall", "getpwnam", "getpwuid"},
    "shutil": {"rmtree"},
    "stat": {"S_ISDIR", "S_ISLNK", "S_ISREG", "S_IMODE", "S_IWGRP", "S_IWOTH"},
    "struct": {"unpack_from"},
    "subprocess": {"PIPE", "Popen"},
    "sys": {"argv", "exit", "modules", "path", "platform", "stderr", "stdin", "version_info"},
    "tarfile": {"BLOCKSIZE", "CompressionError", "EOFHeaderError", "EmptyHeaderError", "HeaderError", "ReadError",
                "TarError", "TarInfo", "open"},
    "time": {"time"},
    "types": {"ModuleType"},
    "zlib": {"MAX_WBITS", "decompressobj", "error"},
}
PYTHON_34_BUILTINS = {
    "AttributeError", "BaseException", "EOFError", "Exception", "FileExistsError", "FileNotFoundError",
    "ImportError", "KeyError", "NotImplementedError", "OSError", "OverflowError", "PermissionError", "RuntimeError",
    "TypeError", "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError", "ValueError", "__file__", "__import__",
    "__name__", "any", "bool", "bytes", "classmethod", "compile", "dict", "divmod", "enumerate", "exec", "float",
    "frozenset", "getattr", "globals", "hasattr", "int", "isinstance", "len", "list", "max", "memoryview", "min",
    "next", "object", "open", "property", "range", "repr", "reversed", "set", "setattr", "sorted", "staticmethod",
    "str", "sum", "super", "tuple", "type", "zip",
}
LATER_METHODS = {"hex", "isascii", "removeprefix", "removesuffix", "scandir", "fspath", "is_relative_to"}
LATER_KEYWORDS = {"capture_output", "text"}
# Later names the carried code uses only where the interpreter has them, after asking for them with getattr.
GUARDED = {"os.scandir"}
PROJECT_PACKAGES = ("zr", "library")


def _dotted(node):
    """The dotted name an expression of names and attributes spells, or None."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        head = _dotted(node.value)
        return None if head is None else head + "." + node.attr
    return None


def _imported(tree):
    """(what the imports of `tree` take that is outside the tables, the names they bind to modules outside the
    tables)."""
    found, outside = [], set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] in PROJECT_PACKAGES:
                    continue
                if alias.name not in PYTHON_34_MODULES:
                    found.append(alias.name)
                    outside.add((alias.asname or alias.name).split(".")[0])
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            module = node.module or ""
            if module.split(".")[0] in PROJECT_PACKAGES:
                continue
            for alias in node.names:
                if module + "." + alias.name in PYTHON_34_MODULES:
                    continue
                if alias.name not in PYTHON_34_MODULES.get(module, ()):
                    found.append(module + "." + alias.name)
    return found, outside


def _later_than_34(tree, bound=()):
    """What in `tree` Python 3.4 lacks, beyond the syntax ast.parse checks for a feature version: modules outside
    the table and the names taken from them, names outside the tables (and `bound`, those defined around it),
    later methods and keywords, unpacking more than once in a call or a display (3.5), formatting of bytes with %
    (3.5)."""
    bound = set(bound)
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            bound.add(node.id)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
        elif isinstance(node, ast.ExceptHandler) and node.name:
            bound.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
    found, outside = _imported(tree)
    asked = set("{}.{}".format(_dotted(node.args[0]), node.args[1].value) for node in ast.walk(tree)
                if isinstance(node, ast.Call) and _dotted(node.func) == "getattr" and len(node.args) == 3
                and isinstance(node.args[1], ast.Constant))
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load) and node.id not in bound:
            if node.id not in PYTHON_34_BUILTINS and node.id not in ("_CARRIED",):
                found.append(node.id)
        elif isinstance(node, ast.Attribute):
            module = _dotted(node.value)
            name = "{}.{}".format(module, node.attr)
            if name in GUARDED and name in asked:
                continue
            if module in outside:
                found.append(name)
            elif module in PYTHON_34_MODULES:
                if node.attr not in PYTHON_34_MODULES[module]:
                    found.append(name)
            elif node.attr in LATER_METHODS:
                found.append("." + node.attr)
        elif isinstance(node, ast.Call):
            starred = [arg for arg in node.args if isinstance(arg, ast.Starred)]
            spread = [keyword for keyword in node.keywords if keyword.arg is None]
            if len(starred) > 1 or len(spread) > 1:
                found.append("unpacking twice in a call")
            found += [keyword.arg for keyword in node.keywords if keyword.arg in LATER_KEYWORDS]
        elif isinstance(node, (ast.List, ast.Tuple, ast.Set)) and not isinstance(getattr(node, "ctx", None), ast.Store):
            if any(isinstance(item, ast.Starred) for item in node.elts):
                found.append("unpacking in a display")
        elif isinstance(node, ast.Dict) and None in node.keys:
            found.append("unpacking in a dict display")
        elif isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod) and isinstance(node.left, ast.Constant) \
                and isinstance(node.left.value, bytes):
            found.append("bytes % args")
    return found


def test_the_runner_carries_code_the_oldest_accepted_interpreter_runs():
    # the runner and the sources it carries run on the job's interpreter, which the client accepts from
    # version_check.MINIMUM_VERSION on: all keep to what that version has
    floor = version_check.MINIMUM_VERSION
    assert floor >= (3, 4)      # the tables above are Python 3.4's
    runner_source = py_wrapper._runner_source()
    runner_tree = ast.parse(runner_source, feature_version=floor)
    runner = {}
    exec(compile(runner_tree, "_py_runner.py", "exec"), runner)
    assert [name for name, _ in runner["_CARRIED"]][-1] == "archive"
    for name, source in runner["_CARRIED"]:
        assert _later_than_34(ast.parse(source, feature_version=floor)) == [], name
    assert _later_than_34(runner_tree) == []
    # the tables see what 3.4 lacks
    sample = ast.parse("import os, subprocess, importlib.util\nimport typing, secrets\nimport json, math\n"
                       "from collections import abc\nfrom shutil import copy, rmtree\n"
                       "os.scandir(fd)\nRecursionError\nf(*a, *b)\nb'%d' % 1\nx.hex()\n[*a]\n"
                       "subprocess.run(['lsb_release'], capture_output=True)\njson.JSONDecodeError\nmath.gcd(a, b)\n"
                       "importlib.util.module_from_spec(spec)\nos.path.join(a)\nos.path.commonpath(a)")
    assert sorted(_later_than_34(sample, ["fd", "f", "a", "b", "x", "spec"])) == [
        ".hex", "RecursionError", "bytes % args", "capture_output", "collections.abc", "importlib.util.module_from_spec",
        "json", "json.JSONDecodeError", "math", "math.gcd", "os.path.commonpath", "os.scandir", "secrets",
        "shutil.copy", "subprocess.run", "typing", "unpacking in a display", "unpacking twice in a call"]
    # a later name asked for with getattr first is the interpreter's when it has it
    assert _later_than_34(ast.parse('import os\nif getattr(os, "scandir", None):\n    os.scandir(3)')) == []


def _sum_aggregator(rows):
    yield {"sum": sum(row["a"] for row in rows)}


def _reduce_aggregate(groups):
    for key, rows in groups:
        yield {"k": key["k"], "n": len(list(rows))}


def _first_row_only(key, rows):
    yield next(iter(rows))


def _raw_lines(line):
    yield line.upper()


def _raw_io_job():
    data = sys.stdin.buffer.read()
    os.write(1, b'{"length": %d}\n' % len(data))


def _with_context(row, context):
    yield {"a": row["a"], "table_index": context.table_index, "row_index": context.row_index}


def _returns_list(row):
    return [row]


def _prints(row):
    print("printed", row["a"])
    yield row


def _two_tables(row):
    from zr.wrapper.schema import OutputRow

    yield OutputRow(row, table_index=row["a"] % 2)


def _writes_statistics(row):
    from zr.wrapper import write_statistics

    write_statistics({"custom": row["a"]})
    yield row


_KEYED = [{"k": key, "a": index} for index, key in enumerate([0, 0, 1, 1, 1, 2])]


def _key_switched(rows):
    lines = []
    previous = None
    for row in rows:
        if previous is not None and row["k"] != previous:
            lines.append({"$value": None, "$attributes": {"key_switch": True}})
        previous = row["k"]
        lines.append(row)
    return lines


@pytest.mark.parametrize(
    "function, params, rows, output_fds, expected",
    [
        (aggregator(_sum_aggregator), _params(), [{"a": 1}, {"a": 2}, {"a": 3}], (1,), {1: [{"sum": 6}]}),
        (reduce_aggregator(_reduce_aggregate), _params("reducer", "reduce", group_by=["k"]), _KEYED, (1,),
         {1: [{"k": 0, "n": 2}, {"k": 1, "n": 3}, {"k": 2, "n": 1}]}),
        # A reducer that reads one row per group still sees every group.
        (_first_row_only, _params("reducer", "reduce", group_by=["k"]), _KEYED, (1,),
         {1: [_KEYED[0], _KEYED[2], _KEYED[5]]}),
        (_first_row_only, _params("reducer", "reduce", group_by=["k"], key_switch=True), _key_switched(_KEYED), (1,),
         {1: [_KEYED[0], _KEYED[2], _KEYED[5]]}),
        (with_context(_with_context), _params(),
         [{"$value": None, "$attributes": {"row_index": 10}}, {"a": 1}, {"a": 2}], (1,),
         {1: [{"a": 1, "table_index": 0, "row_index": 10}, {"a": 2, "table_index": 0, "row_index": 11}]}),
        (_two_tables, _params(output_count=2), [{"a": index} for index in range(4)], (1, 4),
         {1: [{"a": 0}, {"a": 2}], 4: [{"a": 1}, {"a": 3}]}),
        (_two_tables, _params(output_count=2, kamr=True), [{"a": index} for index in range(4)], (3, 4),
         {3: [{"a": 0}, {"a": 2}], 4: [{"a": 1}, {"a": 3}]}),
        (_prints, _params(), [{"a": 1}], (1,), {1: [{"a": 1}]}),
    ],
)
def test_runner_feeds_rows_through_the_callable(scratch_dir, function, params, rows, output_fds, expected):
    result, _ = pack(function, scratch_dir, params=params)
    outputs, stderr, status = run_packed(result.cmd, result.environment, rows=rows, output_fds=output_fds)
    assert status == 0, stderr
    assert dict((fd, rows_of(outputs[fd])) for fd in output_fds) == expected
    if function is _prints:
        assert "printed 1" in stderr


def test_runner_raw_rows_and_raw_io(scratch_dir):
    result, _ = pack(raw(_raw_lines), scratch_dir)
    outputs, stderr, status = run_packed(result.cmd, result.environment, stdin=b'{"a": "x"}\n{"a": "y"}\n')
    assert status == 0, stderr
    assert outputs[1] == b'{"A": "X"}\n{"A": "Y"}\n'
    result, _ = pack(raw_io(_raw_io_job), scratch_dir)
    outputs, stderr, status = run_packed(result.cmd, result.environment, stdin=b"12345")
    assert status == 0, stderr
    assert rows_of(outputs[1]) == [{"length": 5}]


@pytest.mark.parametrize(
    "function, extra_env, message, failed",
    [
        (_returns_list, {}, 'Non-yielding operation function should return generator or None. Did you mean "yield"', True),
        (_identity, {"ZR_JOB_ID": None}, "Warning! ZR_JOB_ID is not set. If this job is not run manually", False),
    ],
)
def test_runner_messages(scratch_dir, function, extra_env, message, failed):
    result, _ = pack(function, scratch_dir)
    outputs, stderr, status = run_packed(result.cmd, result.environment, rows=[{"a": 1}], extra_env=extra_env)
    assert message in stderr
    assert (status != 0) == failed
    if not failed:
        assert rows_of(outputs[1]) == [{"a": 1}]


def test_user_statistics_reach_descriptor_five(scratch_dir):
    result, _ = pack(_writes_statistics, scratch_dir)
    outputs, stderr, status = run_packed(result.cmd, result.environment, rows=[{"a": 4}])
    assert status == 0, stderr
    assert b'"custom"=4' in outputs[5]


def test_grouping_by_key_switch_skips_to_the_next_group():
    rows = JsonFormat().load_rows(io.BytesIO(b"".join(json.dumps(row).encode() + b"\n" for row in _key_switched(_KEYED))))
    groups = py_runner_helpers.group_by_key_switch(rows, lambda row: row["k"])
    seen = [(key, next(iter(group))["a"]) for key, group in groups]
    assert seen == [(0, 0), (1, 2), (2, 5)]


def test_standard_streams_are_guarded():
    with py_runner_helpers.WrappedStreams():
        with pytest.raises(py_runner_helpers.ZrStandardStreamAccessError, match="Stdin, stdout are inaccessible"):
            sys.stdout.write("x")
        with pytest.raises(py_runner_helpers.ZrStandardStreamAccessError):
            sys.stdin.read()
        assert sys.stdout.fileno() >= 0
    sys.stdout.write("")


@pytest.mark.parametrize(
    "decorator, function, message",
    [
        (with_context, lambda row: row, 'Decorator "with_context" applied to function .* that has no argument "context"'),
        (py_wrapper.with_brisk_schemas, lambda row, brisk_input_schemas: row, 'has no argument "brisk_output_schemas"'),
        (aggregator, 5, 'Failed to apply zr decorator since object "5" is not a function'),
    ],
)
def test_decorators_check_their_functions(decorator, function, message):
    with pytest.raises(TypeError, match=message):
        decorator(function)


def test_pickling_frameworks():
    with pytest.raises(ZrError, match="Cannot find pickling framework nope. Available frameworks"):
        import_framework_module("nope")
    assert import_framework_module("dill").settings["protocol"] == 3
    assert import_framework_module("pickle").dumps is not None


# A job that ships its modules: not the standalone executable but a script run by
# the executable's interpreter, with module archives and the runner uploaded.


def _uses_the_tree(row):
    import jobpkg.m002

    yield {"a": row["a"], "scaled": jobpkg.m002.scale(row["a"]), "value": jobpkg.m002.VALUE}


def test_job_with_module_archives_through_the_file_cache(module_tree):
    with FakeProxy() as proxy:
        client = ZrClient(
            proxy=proxy.address,
            config=fast_config(
                tabular_data_format=JsonFormat(),
                operation_tracker={"poll_period": 50},
                user_job_spec_defaults={"environment": {"K_PYTHON_ENTRY_POINT": ":main"}},
                pickling={
                    "python_binary": sys.executable,
                    "module_filter": lambda module: (getattr(module, "__file__", None) or "").startswith(module_tree),
                },
            ),
        )
        proxy.cluster.write_rows("//tmp/in", [{"a": index} for index in range(3)])
        client.run_map(_uses_the_tree, "//tmp/in", "//tmp/out")
        assert proxy.cluster.rows_of("//tmp/out") == [{"a": index, "scaled": index * 3, "value": 2} for index in range(3)]
        mapper = proxy.command_requests("start_operation")[0].params["spec"]["mapper"]
        words = str(mapper["command"]).split(" ")
        assert words[:4] == [sys.executable, "_py_runner.py", "_uses_the_tree.pickle", "config_dump"]
        names = sorted(str(path.attributes["file_name"]) for path in mapper["file_paths"])
        assert names == ["_main_module.py", "_modules_info", "_py_runner.py", "_uses_the_tree.pickle", "config_dump", "modules_00.tar.gz"]
        assert mapper["tmpfs_path"] == "tmpfs" and mapper["memory_limit"] == 512 * 1024 * 1024 + mapper["tmpfs_size"]
