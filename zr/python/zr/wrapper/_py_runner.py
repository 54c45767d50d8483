"""The job-side runner of packed Python jobs: unpacks the module archives, makes
them importable, rebuilds the main script's names, restores the client
configuration and the callable, and feeds the job's input rows through the
callable into the output descriptors.

Arguments: the callable's pickle, the configuration dump and, with modules, the
modules-information file, the main-script file, the main module's name and its
kind ("PY_SOURCE" or "PY_COMPILED")."""

import os
import subprocess
import sys
import time


def get_platform_version():
    """The platform name and, on Linux, (distributor id, release, codename)."""
    version = [sys.platform]
    if sys.platform in ("linux", "linux2"):
        try:
            # (Popen and communicate, as the oldest interpreter the client accepts has them)
            process = subprocess.Popen(["lsb_release", "-a"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       universal_newlines=True)
            output = process.communicate()[0]
        except OSError:
            return tuple(version) + ((),)
        except Exception:
            return tuple(version)
        fields = {}
        for line in output.splitlines():
            if ":" not in line:
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower().replace(" ", "_")] = value.strip()
        version.append((fields.get("distributor_id"), fields.get("release"), fields.get("codename")))
    return tuple(version)


# The sources of the modules the runner unpacks the module archives with, put here by the client when it writes
# this file out for an interpreter that may not have them (py_wrapper._runner_source): (name below library.python,
# source) in the order they import each other, a package after its modules.
_CARRIED = None
# The package they are made modules of.
_CARRIER = "_zr_carried"


def _archive_module():
    if _CARRIED is None:
        from library.python import archive

        return archive
    import types

    names = [name for name, _ in _CARRIED]
    packages = set([_CARRIER])
    for name in names:
        parts = name.split(".")
        packages.update(".".join([_CARRIER] + parts[:index]) for index in range(1, len(parts)))
    modules = {}
    for full in sorted(packages) + [_CARRIER + "." + name for name in names]:
        if full in modules:
            continue
        module = types.ModuleType(full)
        if full in packages:
            module.__path__ = []
            module.__package__ = full
        else:
            module.__package__ = full.rsplit(".", 1)[0]
        modules[full] = sys.modules[full] = module
        if "." in full:
            parent, _, last = full.rpartition(".")
            setattr(modules[parent], last, module)
    for name, source in _CARRIED:
        module = modules[_CARRIER + "." + name]
        exec(compile(source, "<library.python.{}>".format(name), "exec"), module.__dict__)
    return modules[_CARRIER + ".archive"]


def _extract_modules(modules_info):
    """Unpacks the module archives sent with the job into "modules" (or "tmpfs/modules"); they come from
    outside the job, so a member that would reach outside, or an archive that cannot be read, raises
    tarfile.TarError (library.python.archive).
    Returns the paths of the eggs among them."""
    import gzip

    import contextlib

    archive_module = _archive_module()
    eggs = []
    # the archives unpacked into one directory have their links judged once, when all are unpacked
    with contextlib.ExitStack() as unpackings:
        opened = {}
        for archive in modules_info["modules"]:
            destination = "modules"
            if archive.get("tmpfs") and os.path.isdir("tmpfs"):
                destination = "tmpfs/modules"
            filename = archive["filename"]
            stream = gzip.open(filename, "rb") if filename.endswith(".gz") else open(filename, "rb")
            with stream:
                with archive_module.open_tar(fileobj=stream, mode="r") as tar:
                    if destination not in opened:
                        opened[destination] = unpackings.enter_context(archive_module.Unpacking(destination))
                    opened[destination].extract(tar)
            for egg in archive.get("eggs", []):
                eggs.append(os.path.join(".", destination, egg))
    return eggs


def _remove_matching(directories, predicate):
    for directory in directories:
        for root, _, files in os.walk(directory):
            for name in files:
                path = os.path.join(root, name)
                if predicate(path):
                    os.remove(path)


def _apply_compatibility_filter(modules_info):
    import shutil

    directories = ["./modules", "./tmpfs/modules"]
    client_platform = tuple(modules_info.get("platform_version") or ())
    platforms_differ = client_platform != get_platform_version()
    versions_differ = modules_info.get("python_version") != "{0}.{1}.{2}".format(*sys.version_info[:3])

    def compiled_or_hashlib(path):
        return (path.endswith(".pyc") and os.path.exists(path[:-1])) or "hashlib" in path

    if modules_info.get("enable_modules_compatibility_filter"):
        if platforms_differ:
            _remove_matching(
                directories,
                lambda path: (path.endswith(".so") and os.path.basename(path) != "kson_lib.so") or compiled_or_hashlib(path),
            )
        elif versions_differ:
            _remove_matching(directories, compiled_or_hashlib)
    if platforms_differ and modules_info.get("ignore_kson_bindings"):
        for directory in directories:
            shutil.rmtree(os.path.join(directory, "zr_kson_bindings"), ignore_errors=True)


def _load_main_module(main_filename, main_module_name, main_module_type):
    import importlib.machinery
    import importlib.util
    import types

    if "." in main_module_name:
        __import__(main_module_name.rsplit(".", 1)[0])
    if main_module_type == "PY_COMPILED":
        loader = importlib.machinery.SourcelessFileLoader(main_module_name, main_filename)
    else:
        loader = importlib.machinery.SourceFileLoader(main_module_name, main_filename)
    spec = importlib.util.spec_from_file_location(main_module_name, main_filename, loader=loader)
    # the module as importlib.util.module_from_spec (3.5) makes it
    module = types.ModuleType(spec.name)
    module.__loader__, module.__spec__, module.__package__, module.__file__ = loader, spec, spec.parent, spec.origin
    if spec.cached is not None:
        module.__cached__ = spec.cached
    sys.modules[main_module_name] = module
    loader.exec_module(module)
    main = sys.modules.get("__main__")
    namespace = main.__dict__ if main is not None else globals()
    for name, value in module.__dict__.items():
        if not name.startswith("__"):
            namespace[name] = value


def main():
    """The job's entry point for Python jobs: unpacks the modules of the client's program, loads its main
    module, then `process_rows` with the pickled function and configuration."""
    own_directory = os.path.dirname(os.path.abspath(__file__)) if "__file__" in globals() else None
    if sys.path and own_directory is not None and os.path.abspath(sys.path[0] or ".") == own_directory:
        del sys.path[0]
    start_time = time.time()

    if len(sys.argv) > 3:
        import pickle

        modules_info_file, main_filename, main_module_name, main_module_type = sys.argv[3:7]
        with open(modules_info_file, "rb") as stream:
            modules_info = pickle.load(stream)
        eggs = _extract_modules(modules_info)
        sys.path = eggs + ["./modules", "./tmpfs/modules"] + sys.path
        _apply_compatibility_filter(modules_info)
        import zr.wrapper.version_check  # noqa: F401  (stops an interpreter that is too old)

        _load_main_module(main_filename, main_module_name, main_module_type)

    process_rows(sys.argv[1], sys.argv[2], start_time)


def _frozen_to_plain(row):
    from zr.wrapper.mappings import FrozenDict

    if isinstance(row, FrozenDict):
        return row.as_dict()
    return row


def _with_table_switches(rows, output_format):
    """Plain rows for the output format: frozen maps become maps, tagged rows
    (`OutputRow`) are preceded by a switch to their table."""
    from zr.wrapper.format import StructuredBriskFormat, create_table_switch
    from zr.wrapper.schema import OutputRow

    structured = isinstance(output_format, StructuredBriskFormat)
    current = 0
    for row in rows:
        if isinstance(row, OutputRow) and not structured:
            if row.table_index != current:
                current = row.table_index
                yield _table_switch(output_format, current, create_table_switch)
            yield _frozen_to_plain(row.row)
        else:
            yield _frozen_to_plain(row)


def _table_switch(output_format, index, create_table_switch):
    if output_format.name() == "json":
        return {"$value": None, "$attributes": {"table_index": index}}
    return create_table_switch(index)


def _load_config(config_dump_filename):
    import zr.wrapper.config as config_module
    from zr.wrapper.pickling import Unpickler

    with open(config_dump_filename, "rb") as stream:
        config = Unpickler("dill").load(stream)
    config_module.config = config
    return config


def _check_bindings(format, is_local_mode):
    from zr.wrapper.format import KsonFormat, StructuredBriskFormat

    if is_local_mode:
        return
    if isinstance(format, KsonFormat):
        format._check_bindings()
    elif isinstance(format, StructuredBriskFormat):
        from zr.wrapper.brisk import check_brisk_bindings

        check_brisk_bindings()


def process_rows(operation_dump_filename, config_dump_filename, start_time):
    """Runs the pickled job function over the job's input rows: reads them in the job's format, calls the
    function (per row, per key group for reducers, or on the whole stream) and writes what it yields to the
    output tables' descriptors."""
    from zr.common import ZrError
    from zr.wrapper import py_runner_helpers as helpers
    from zr.wrapper.format import BriskFormat, StructuredBriskFormat, extract_key
    from zr.wrapper.pickling import Unpickler
    from zr.wrapper.user_statistics import write_statistics

    config = _load_config(config_dump_filename)
    helpers.check_job_environment_variables()
    pickling = config["pickling"]
    unpickler = Unpickler(pickling["framework"])
    if pickling["load_additional_dill_types"] and hasattr(unpickler.framework_module, "load_types"):
        unpickler.framework_module.load_types(pickleable=True, unpickleable=False)
    with open(operation_dump_filename, "rb") as stream:
        operation, params = unpickler.load(stream)

    if pickling["enable_job_statistics"] and start_time is not None:
        write_statistics({"python_job_preparation_time": int((time.time() - start_time) * 1000)})

    python_version = "{0}.{1}.{2}".format(*sys.version_info[:3])
    if pickling["check_python_version"] and params.python_version != python_version:
        sys.stderr.write("Python version on cluster differs from local python version\n")
        sys.exit(1)

    attributes = params.attributes or {}
    is_raw_io = attributes.get("is_raw_io", False)
    is_raw = attributes.get("is_raw", False)
    is_aggregator = attributes.get("is_aggregator", False)
    is_reduce_aggregator = attributes.get("is_reduce_aggregator", False)
    uses_context = attributes.get("with_context", False)
    uses_brisk_schemas = attributes.get("with_brisk_schemas", False)
    structured = isinstance(params.input_format, StructuredBriskFormat)

    if structured:
        if is_raw_io:
            raise ZrError("@zr.wrapper.raw_io decorator is not compatible with TypedJob")
        if is_raw:
            raise ZrError("@zr.wrapper.raw decorator is not compatible with TypedJob")
        if uses_context and (is_aggregator or is_reduce_aggregator):
            raise ZrError(
                "@zr.wrapper.with_context decorator is not compatible with @zr.wrapper.aggregator and "
                "@zr.wrapper.reduce_aggregator; instead, use `for row, context in rows.with_context()`"
            )
        if uses_context and params.job_type != "mapper":
            raise ZrError("@zr.wrapper.with_context decorator may be used only with mappers")

    if is_raw_io or params.job_type == "vanilla":
        operation()
        return

    _check_bindings(params.input_format, params.is_local_mode)
    stdin = sys.stdin.buffer
    rows = params.input_format.load_rows(stdin, raw=is_raw)
    is_reducer = not is_aggregator and params.job_type != "mapper" and not is_raw
    group_by = params.group_by

    def extract_key_by_group_by(row):
        return extract_key(row, group_by or [])

    context = None
    if uses_context:
        if structured:
            context = rows
        else:
            single = params.operation_type in ("map", "reduce") and params.input_table_count == 1
            context = helpers.Context(table_index=0 if single else None)

    brisk_input_schemas = brisk_output_schemas = None
    if uses_brisk_schemas:
        if not isinstance(params.input_format, BriskFormat) or not isinstance(params.output_format, BriskFormat):
            raise ZrError("Both input and output formats must be Brisk when the function is marked with_brisk_schemas")
        brisk_input_schemas = params.input_format.get_schemas()
        brisk_output_schemas = params.output_format.get_schemas()

    streams = [
        helpers.FDOutputStream(helpers.output_descriptor(index, params.use_kamr_descriptors))
        for index in range(params.output_table_count)
    ]
    protection = pickling["stdout_fd_protection"]
    streams = helpers.apply_stdout_fd_protection(streams, protection)

    safe = pickling["safe_stream_mode"]
    wrap_stdout = safe and protection == "none"
    with helpers.WrappedStreams(wrap_stdin=safe, wrap_stdout=wrap_stdout):
        start, run, finish = helpers.extract_operation_methods(
            operation, context if not structured else None, uses_brisk_schemas, brisk_input_schemas, brisk_output_schemas
        )

        def mapped_rows():
            for row in rows:
                if context is not None and not structured:
                    helpers.update_context(context, rows)
                yield row

        groups = None
        if is_aggregator:
            result = helpers.convert_callable_to_generator(operation)(rows)
        elif not is_reducer:

            def mapping():
                for item in start():
                    yield item
                for row in mapped_rows():
                    for item in run(row):
                        yield item
                for item in finish():
                    yield item

            result = mapping()
        else:
            if structured:
                groups = helpers.group_structured_rows_by_key_switch(rows)
            elif params.should_process_key_switch:
                groups = helpers.group_by_key_switch(rows, extract_key_by_group_by, context)
            else:
                groups = helpers.group_by_key(rows, extract_key_by_group_by, context)
            if is_reduce_aggregator:
                result = helpers.convert_callable_to_generator(operation)(groups)
            else:

                def reducing():
                    for item in start():
                        yield item
                    for group in groups:
                        arguments = (group,) if structured else group
                        for item in run(*arguments):
                            yield item
                    for item in finish():
                        yield item

                result = reducing()

        output = _with_table_switches(result, params.output_format)
        if streams:
            params.output_format.dump_rows(output, streams, raw=is_raw)
        else:
            for _ in output:
                pass

        # The job consumes its whole input.
        if groups is not None:
            for group in groups:
                pass
        else:
            for _ in rows:
                pass

    for stream in streams:
        stream.flush()


if __name__ == "__main__":
    main()
