"""Packing a Python callable into a job: the callable and its job parameters are
pickled, the client configuration (without its secrets) too, every imported
module's file goes into tar archives described in "_modules_info", the main
script is copied, and the result is a shell command line and a set of files
that the job downloads. A program built as one standalone executable sends only
the pickles and runs itself as the job.

The decorators here mark how a callable consumes rows."""

import gzip
import hashlib
import importlib.machinery
import inspect
import io
import logging
import os
import re
import shutil
import string
import subprocess
import sys
import tarfile
import tempfile
import types

import zr.logger as logger
from zr.common import ZrError

from .common import get_disk_size, get_python_version
from .config import get_config
from .file_commands import LocalFile
from .pickling import Pickler

TMPFS_SIZE_MULTIPLIER = 1.01
TMPFS_SIZE_ADDEND = 1024 * 1024
OPERATION_REQUIRED_MODULES = ["zr.wrapper.py_runner_helpers"]
SINGLE_INDEPENDENT_BINARY_CASE = None

# Configuration values that stay with the client: the job gets its credentials
# from its own environment, never from the pickled configuration.
SECRET_OPTIONS = ("token", "oauth_client_secret")

_ENTRY_POINT = "__zr_entry_point__"
_JOB_TYPES = ("mapper", "reducer", "reduce_combiner", "vanilla")


class WrapResult(object):
    def __init__(self, cmd, tmpfs_size=0, environment=None, local_files_to_remove=None, title=None):
        self.cmd = cmd
        self.tmpfs_size = tmpfs_size
        self.environment = environment if environment is not None else {}
        self.local_files_to_remove = local_files_to_remove if local_files_to_remove is not None else []
        self.title = title


class OperationParameters(object):
    """The job parameters pickled together with the callable."""

    def __init__(
        self,
        input_format=None,
        output_format=None,
        operation_type=None,
        job_type=None,
        group_by=None,
        should_process_key_switch=False,
        input_table_count=0,
        output_table_count=0,
        use_kamr_descriptors=False,
        attributes=None,
        python_version=None,
        is_local_mode=False,
        has_state=False,
    ):
        self.input_format = input_format
        self.output_format = output_format
        self.operation_type = operation_type
        self.job_type = job_type
        self.group_by = group_by
        self.should_process_key_switch = should_process_key_switch
        self.input_table_count = input_table_count
        self.output_table_count = output_table_count
        self.use_kamr_descriptors = use_kamr_descriptors
        self.attributes = attributes if attributes is not None else {}
        self.python_version = python_version
        self.is_local_mode = is_local_mode
        self.has_state = has_state


class TempfilesManager(object):
    """A private directory for the files of one packing, removed on exit when asked."""

    def __init__(self, remove_temp_files, directory):
        self._remove_temp_files = remove_temp_files
        self._root_directory = directory
        self.tmp_dir = None
        self._files = []

    def __enter__(self):
        self.tmp_dir = tempfile.mkdtemp(prefix="zr_python_tmp_files", dir=self._root_directory)
        os.chmod(self.tmp_dir, 0o755)
        return self

    def __exit__(self, type, value, traceback):
        if self._remove_temp_files:
            shutil.rmtree(self.tmp_dir, ignore_errors=True)

    def create_tempfile(self, suffix="", prefix="", dir=None):
        """A new file; inside the manager's directory it is named exactly prefix +
        suffix when that name is free (jobs in local mode read it in place)."""
        if dir is None:
            dir = self.tmp_dir
        path = os.path.join(self.tmp_dir, prefix + suffix)
        if dir == self.tmp_dir and not os.path.exists(path):
            with open(path, "wb"):
                pass
        else:
            fd, path = tempfile.mkstemp(suffix=suffix, prefix=prefix, dir=dir)
            os.close(fd)
        os.chmod(path, 0o755)
        self._files.append(path)
        return path


def get_local_temp_directory(client):
    """Where job files are prepared locally: the configured directory, else the system's temporary one."""
    directory = get_config(client)["local_temp_directory"]
    return directory if directory is not None else tempfile.gettempdir()


def calc_md5_from_file(filename):
    """The MD5 of the file, in hexadecimal."""
    digest = hashlib.md5()
    with open(filename, "rb") as stream:
        for piece in iter(lambda: stream.read(1024), b""):
            digest.update(piece)
    return digest.hexdigest()


# Decorators.


def _is_callable(obj):
    return isinstance(obj, types.FunctionType) or callable(obj)


def _set_attribute(func, key, value):
    if not _is_callable(func):
        raise TypeError(
            'Failed to apply zr decorator since object "{0}" is not a function or (instance of) class with method __call__'.format(
                repr(func)
            )
        )
    if not hasattr(func, "attributes"):
        func.attributes = {}
    func.attributes[key] = value
    return func


def _argument_names(func):
    target = func if inspect.isfunction(func) or inspect.ismethod(func) else getattr(func, "__call__", func)
    try:
        return inspect.getfullargspec(target).args + inspect.getfullargspec(target).kwonlyargs
    except TypeError:
        return []


def _require_arguments(func, decorator, names):
    present = _argument_names(func)
    for name in names:
        if name not in present:
            raise TypeError('Decorator "{0}" applied to function {1} that has no argument "{2}"'.format(decorator, repr(func), name))


def aggregator(func):
    """The callable gets the iterator of all rows."""
    return _set_attribute(func, "is_aggregator", True)


def reduce_aggregator(func):
    """The callable gets the iterator of (key, rows) pairs."""
    return _set_attribute(func, "is_reduce_aggregator", True)


def raw(func):
    """The callable gets raw data rows."""
    return _set_attribute(func, "is_raw", True)


def raw_io(func):
    """The callable is called without arguments and handles its input and output."""
    return _set_attribute(func, "is_raw_io", True)


def with_context(func):
    """The callable gets the row's control attributes as the argument "context"."""
    _require_arguments(func, "with_context", ["context"])
    return _set_attribute(func, "with_context", True)


def with_brisk_schemas(func):
    """Decorator: the job function is called with the Brisk schemas of its inputs and outputs, which it must
    take as the arguments `brisk_input_schemas` and `brisk_output_schemas`."""
    _require_arguments(func, "with_brisk_schemas", ["brisk_input_schemas", "brisk_output_schemas"])
    return _set_attribute(func, "with_brisk_schemas", True)


def with_formats(func, input_format=None, output_format=None):
    """Marks the job function with its input and output formats; returns it."""
    if input_format is not None:
        _set_attribute(func, "input_format", input_format)
    if output_format is not None:
        _set_attribute(func, "output_format", output_format)
    return func


# Standalone executables.


def _is_standalone_binary():
    if SINGLE_INDEPENDENT_BINARY_CASE is not None:
        return SINGLE_INDEPENDENT_BINARY_CASE
    return bool(getattr(sys, "is_standalone_binary", False))


def _own_executable():
    return sys.executable if getattr(sys, "frozen", False) else sys.argv[0]


def initialize_python_job_processing():
    """Inside the self-contained executable: a job started from it processes its
    rows; outside a job, packing sends the executable itself."""
    from zr.packages import is_torvane_python

    if _is_standalone_binary() or is_torvane_python():
        enable_python_job_processing_for_standalone_binary()


def enable_python_job_processing_for_standalone_binary():
    """Lets a self-contained program be its own Python jobs: run as a job (ZR_FORBID_REQUESTS_FROM_JOB is
    set), it runs the job and exits; otherwise jobs are started with this program from now on."""
    global SINGLE_INDEPENDENT_BINARY_CASE
    if "ZR_FORBID_REQUESTS_FROM_JOB" in os.environ:
        from . import _py_runner

        if _is_standalone_binary() and len(sys.argv) <= 3:
            import time

            _py_runner.process_rows(sys.argv[1], sys.argv[2], start_time=time.time())
        else:
            _py_runner.main()
        sys.exit(0)
    SINGLE_INDEPENDENT_BINARY_CASE = True


# Packing.


def _simplified_name(function):
    name = getattr(function, "__name__", None)
    if name is None:
        name = getattr(type(function), "__name__", None)
    if name is None:
        return "operation"
    allowed = string.ascii_letters + string.digits
    return "".join(ch if ch in allowed else "_" for ch in name[:30])


def _local_interpreter_used(client):
    from zr.packages import is_torvane_python

    pickling = get_config(client)["pickling"]
    if pickling["python_binary"] is not None and pickling["use_local_python_in_jobs"] is not None:
        raise ZrError(
            "Options pickling/use_local_python_in_jobs and pickling/python_binary cannot be specified simultaneously"
        )
    if pickling["use_local_python_in_jobs"] is not None:
        return bool(pickling["use_local_python_in_jobs"])
    return pickling["python_binary"] is None and is_torvane_python()


class _JobFiles(object):
    """Turns local files into command-line arguments of the job: absolute paths
    when the job can read local files, else uploads under their base names."""

    def __init__(self, file_manager, use_local_files, client):
        self.file_manager = file_manager
        self.use_local_files = use_local_files
        self.client = client

    def argument(self, path, hash=None, executable=False):
        if self.use_local_files:
            return os.path.abspath(path)
        attributes = {}
        bypass = get_config(self.client)["pickling"]["modules_bypass_artifacts_cache"]
        if bypass is not None:
            attributes["bypass_artifacts_cache"] = bypass
        local_file = LocalFile(path, attributes=attributes)
        params = {"filename": path, "local_file": local_file}
        if hash is not None:
            params["hash"] = hash
        self.file_manager.add_files([params])
        name = os.path.basename(path)
        return "./" + name if executable else name


def _module_source(module):
    loader = getattr(module, "__loader__", None)
    source = None
    if loader is not None and hasattr(loader, "get_source"):
        source = loader.get_source(module.__name__)
    if source is None:
        with open(module.__file__) as stream:
            source = stream.read()
    return source


def _runner_source():
    """The job runner's source, carrying the sources of the modules it unpacks the module archives with (the
    path rules, then the archive package's, in the order they import each other), for a job interpreter that
    does not have them."""
    import importlib

    from library.python import archive

    from . import _py_runner

    placeholder = "\n_CARRIED = None\n"
    source = _module_source(_py_runner)
    if source.count(placeholder) != 1:
        raise ZrError("The job runner's source has no place for the modules it carries")
    names = ["safepath"] + ["archive." + part for part in archive.MODULES] + ["archive"]
    carried = tuple((name, _module_source(importlib.import_module("library.python." + name))) for name in names)
    return source.replace(placeholder, "\n_CARRIED = {!r}\n".format(carried))


def _builtin_runner_available():
    return "zr.wrapper._py_runner" in getattr(sys, "extra_modules", ())


def _main_module_info(function):
    """(path of the script that defined the callable, module name, kind)."""
    main = sys.modules.get("__main__")
    path = None
    if hasattr(sys, "ps1") or sys.flags.interactive:
        try:
            candidate = inspect.getsourcefile(function)
        except TypeError:
            candidate = None
        if candidate and os.path.isfile(candidate):
            path = candidate
    if path is None:
        candidate = getattr(main, "__file__", None)
        if candidate and os.path.isfile(candidate):
            path = candidate
    name = "_main_module"
    package = getattr(main, "__package__", None)
    if package:
        name = package + "." + name
    kind = "PY_COMPILED" if path is not None and path.endswith("pyc") else "PY_SOURCE"
    return path, name, kind


def _pickled_config(client):
    from .client_helpers import copy_config

    config = copy_config(client)
    for name in SECRET_OPTIONS:
        config[name] = None
    return config


def do_wrap(function, tempfiles_manager, local_mode, file_manager, params, client):
    """The job command of a Python callable: the function and the client configuration pickled, the
    interpreter or this program and (but for a self-contained program) the archives of the loaded
    modules and the main module, all as job files. An unknown job type raises ZrError."""
    from .local_mode import enable_local_files_usage_in_job

    if params.job_type not in _JOB_TYPES:
        raise ZrError("Incorrect job type: " + str(params.job_type))
    config = get_config(client)
    pickling = config["pickling"]
    environment = {"ZR_FORBID_REQUESTS_FROM_JOB": "1"}
    title = _simplified_name(function) if pickling["use_function_name_as_title"] else None
    files = _JobFiles(file_manager, enable_local_files_usage_in_job(client), client)

    standalone = _is_standalone_binary()
    local_interpreter = _local_interpreter_used(client)
    use_runner = True
    if standalone:
        caller = [files.argument(_own_executable(), executable=True)]
        use_runner = False
    elif pickling["python_binary"] is not None:
        caller = [pickling["python_binary"]]
    elif local_interpreter:
        caller = [files.argument(sys.executable, executable=True)]
        if _builtin_runner_available():
            use_runner = False
    else:
        caller = ["python" + str(sys.version_info[0])]
    if use_runner:
        runner_path = tempfiles_manager.create_tempfile(prefix="_py_runner", suffix=".py")
        with open(runner_path, "w") as stream:
            stream.write(_runner_source())
        caller.append(files.argument(runner_path))
    else:
        environment["K_PYTHON_ENTRY_POINT"] = _ENTRY_POINT

    for name in OPERATION_REQUIRED_MODULES:
        importlib.import_module(name)

    params.attributes = dict(getattr(function, "attributes", {}) or {})
    params.python_version = "{0}.{1}.{2}".format(*get_python_version())
    params.is_local_mode = local_mode
    framework = pickling["framework"]
    pickler = Pickler(framework)
    if pickling["load_additional_dill_types"] and hasattr(pickler.framework_module, "load_types"):
        pickler.framework_module.load_types(pickleable=True, unpickleable=False)
    function_path = tempfiles_manager.create_tempfile(prefix=_simplified_name(function), suffix=".pickle")
    with open(function_path, "wb") as stream:
        pickler.dump((function, params), stream)
    config_path = tempfiles_manager.create_tempfile(prefix="config_dump")
    with open(config_path, "wb") as stream:
        Pickler("dill").dump(_pickled_config(client), stream)
    arguments = caller + [files.argument(function_path), files.argument(config_path)]

    tmpfs_size = 0
    if not standalone:
        custom_interpreter = local_interpreter
        archives = _create_modules_archives(tempfiles_manager, custom_interpreter, client)
        modules = []
        for archive in archives:
            described = dict(archive)
            described["filename"] = files.argument(archive["filename"], hash=archive["hash"])
            modules.append(described)
            if archive["tmpfs"]:
                tmpfs_size += archive["size"]
        if tmpfs_size > 0:
            tmpfs_size = int(TMPFS_SIZE_ADDEND + TMPFS_SIZE_MULTIPLIER * tmpfs_size)
        from ._py_runner import get_platform_version

        info = {
            "modules": modules,
            "platform_version": get_platform_version(),
            "python_version": params.python_version,
            "ignore_kson_bindings": pickling["ignore_kson_bindings_for_incompatible_platforms"],
            "enable_modules_compatibility_filter": pickling["enable_modules_compatibility_filter"],
        }
        info_path = tempfiles_manager.create_tempfile(prefix="_modules_info")
        with open(info_path, "wb") as stream:
            import pickle

            pickle.dump(info, stream, protocol=2)
        main_source, main_name, main_kind = _main_module_info(function)
        main_path = tempfiles_manager.create_tempfile(prefix="_main_module", suffix=".py")
        if main_source is not None:
            shutil.copyfile(main_source, main_path)
        arguments += [files.argument(info_path), files.argument(main_path), main_name, main_kind]

    return WrapResult(cmd=" ".join(arguments), tmpfs_size=tmpfs_size, environment=environment, title=title)


def wrap(client, function, file_manager, tempfiles_manager, local_mode, params):
    """`do_wrap`, with no local files left to remove."""
    result = do_wrap(function, tempfiles_manager, local_mode, file_manager, params, client)
    result.local_files_to_remove = []
    return result


# Module archives.


def _is_builtin(name):
    builtins = getattr(sys, "extra_modules", ())
    return name in builtins or name + ".__init__" in builtins


def _find_existing_file(path):
    while path:
        if os.path.isfile(path):
            return path
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return None


def _module_filter(client):
    module_filter = get_config(client)["pickling"]["module_filter"]
    if isinstance(module_filter, str):
        module_filter = eval(module_filter)
    return module_filter


def _suffixes(client):
    extensions = get_config(client)["pickling"]["search_extensions"]
    if extensions is None:
        return list(importlib.machinery.all_suffixes())
    return ["." + extension for extension in extensions]


def _relative_path(module_names, file, suffixes):
    for suffix in suffixes:
        for name in module_names:
            parts = name.split(".")
            candidates = [
                "/".join(parts[:-1] + [parts[-1] + suffix]),
                "/".join(parts + ["__init__" + suffix]),
            ]
            for candidate in candidates:
                if file.endswith("/" + candidate) or file == candidate:
                    return candidate
    if file.endswith(".egg"):
        return os.path.basename(file)
    return None


_LDD_LINE = re.compile(r"^\t(\S+) => (\S+) \(0x")


def _shared_library_dependencies(path, library_filter):
    ldd = shutil.which("ldd")
    if ldd is None:
        raise ZrError(
            "Failed to list dynamic library dependencies, ldd not found. To disable automatic shared libraries "
            "collection set pickling/dynamic_libraries/enable_auto_collection option in config to False"
        )
    output = subprocess.run([ldd, path], capture_output=True, text=True).stdout
    result = []
    for line in output.splitlines():
        match = _LDD_LINE.match(line)
        if match is None:
            continue
        library = match.group(2)
        if library_filter is not None and not library_filter(library):
            continue
        result.append(library)
    return result


def _collect_files(custom_interpreter, client):
    """(file path, relative path in the archives) of every module to ship."""
    pickling = get_config(client)["pickling"]
    module_filter = _module_filter(client)
    suffixes = _suffixes(client)
    files = []
    taken = set()

    def add(path, relative):
        if relative not in taken:
            taken.add(relative)
            files.append((path, relative))

    generated_init = []
    for key, module in list(sys.modules.items()):
        if module is None:
            continue
        if module_filter is not None and not module_filter(module):
            continue
        name = getattr(module, "__name__", key)
        if "pkg_resources" in str(name) or "pkg_resources" in str(key):
            continue
        file = getattr(module, "__file__", None)
        if file is None:
            path = getattr(module, "__path__", None)
            if path is not None and pickling["create_init_file_for_package_modules"] and not (
                custom_interpreter and _is_builtin(name)
            ):
                generated_init.append(str(name).replace(".", "/") + "/__init__.py")
            continue
        if custom_interpreter and (_is_builtin(name) or _is_builtin(key) or file == "<frozen>"):
            continue
        found = _find_existing_file(file)
        if found is None:
            level = pickling["find_module_file_error_logging_level"]
            logger.log(
                logging.getLevelName(level), "Cannot locate file of the module (__name__: %s, __file__: %s)", name, file
            )
            continue
        if pickling["force_using_py_instead_of_pyc"] and found.endswith(".pyc") and os.path.isfile(found[:-1]):
            found = found[:-1]
        if name == "__main__":
            add(found, found.lstrip("/"))
            continue
        relative = _relative_path([str(name), str(key)], found, suffixes)
        if relative is None:
            logger.log(
                logging.getLevelName(pickling["find_module_file_error_logging_level"]),
                "Cannot determine relative path of module " + str(module),
            )
            continue
        add(found, relative)
        if pickling["enable_modules_compatibility_filter"] and found.endswith(".pyc") and os.path.isfile(found[:-1]):
            add(found[:-1], relative[:-1])
        libraries = pickling["dynamic_libraries"]
        if libraries["enable_auto_collection"] and sys.platform.startswith("linux") and found.endswith(".so"):
            for library in _shared_library_dependencies(found, libraries["library_filter"]):
                add(library, "_shared/" + os.path.basename(library))
    for path, relative in pickling["additional_files_to_archive"] or []:
        add(path, relative)
    return files, [relative for relative in generated_init if relative not in taken]


def _write_archive(path, members, generated, compression, level):
    raw = open(path, "wb")
    try:
        if compression == "gzip":
            stream = gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=level, mtime=0)
        else:
            stream = raw
        with tarfile.open(fileobj=stream, mode="w", dereference=True) as tar:
            for file, relative in members:
                info = tar.gettarinfo(file, arcname=relative)
                _normalize(info)
                with open(file, "rb") as data:
                    tar.addfile(info, data)
            for relative in generated:
                info = tarfile.TarInfo(relative)
                content = b"#"
                info.size = len(content)
                info.mode = 0o644
                _normalize(info)
                tar.addfile(info, io.BytesIO(content))
        if stream is not raw:
            stream.close()
    except Exception:
        logger.exception("Failed to write tar file %s", path)
        raise
    finally:
        raw.close()


def _normalize(info):
    info.mtime = 0
    info.uid = info.gid = 0
    info.uname = info.gname = ""


def create_modules_archive_default(tempfiles_manager, custom_python_used, client):
    """Archives of every loaded module's file, oldest files first, in chunks of at
    most `pickling/modules_chunk_size`; byte-identical for an unchanged program."""
    from .local_mode import is_local_mode

    config = get_config(client)
    pickling = config["pickling"]
    files, generated = _collect_files(custom_python_used, client)
    files.sort(key=lambda item: (os.path.getmtime(item[0]), item[1]))
    chunk_size = pickling["modules_chunk_size"]
    chunks = []
    current = []
    current_size = 0
    for file, relative in files:
        current.append((file, relative))
        current_size += get_disk_size(file)
        if current_size >= chunk_size:
            chunks.append(current)
            current = []
            current_size = 0
    if current or not chunks:
        chunks.append(current)

    compression = pickling["modules_archive_compression_codec"]
    suffix = ".tar.gz" if compression == "gzip" else ".tar"
    tmpfs = (pickling["enable_tmpfs_archive"] or _tmpfs_mounting(config)) and not is_local_mode(client)
    result = []
    for index, chunk in enumerate(chunks):
        path = tempfiles_manager.create_tempfile(prefix="modules_%02d" % index, suffix=suffix)
        chunk_generated = generated if index == 0 else []
        _write_archive(path, chunk, chunk_generated, compression, pickling["modules_archive_compression_level"])
        result.append(
            {
                "filename": path,
                "tmpfs": bool(tmpfs),
                "size": sum(get_disk_size(file) for file, _ in chunk) + 4096 * len(chunk_generated),
                "hash": calc_md5_from_file(path),
                "eggs": [relative for _, relative in chunk if relative.endswith(".egg")],
            }
        )
    return result


def _tmpfs_mounting(config):
    mount = config["mount_sandbox_in_tmpfs"]
    return mount if isinstance(mount, bool) else mount["enable"]


def _create_modules_archives(tempfiles_manager, custom_interpreter, client):
    function = get_config(client)["pickling"]["create_modules_archive_function"]
    if function is None:
        return create_modules_archive_default(tempfiles_manager, custom_interpreter, client)
    if inspect.isfunction(function) or inspect.ismethod(function):
        target = function
        skip = 1 if inspect.ismethod(function) else 0
    elif callable(function):
        target = function.__call__
        skip = 1
    else:
        raise ZrError("Cannot determine whether create_modules_archive_function callable or not")
    argument_count = len(inspect.getfullargspec(target).args) - skip
    result = function(tempfiles_manager) if argument_count > 0 else function()
    if isinstance(result, str):
        result = [{"filename": result, "hash": calc_md5_from_file(result), "tmpfs": False, "size": get_disk_size(result), "eggs": []}]
    return result

