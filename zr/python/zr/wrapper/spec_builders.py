"""Builders of operation specs: one builder class per operation type, with nested
builders for the user-job sections (mapper, reducer, reduce combiner, vanilla
tasks) and the job I/O sections. Calls chain:

    spec_builder = MapSpecBuilder() \\
        .begin_mapper() \\
            .command(mapper) \\
            .format("json") \\
        .end_mapper() \\
        .input_table_paths("//tmp/input") \\
        .output_table_paths("//tmp/output")
    run_operation(spec_builder)

Building resolves and creates the tables, chooses the formats, packs Python
callables, uploads local files and fills defaults from the configuration."""

import copy
import os

import zr.logger as logger
from zr.common import ZrError, flatten, update

from .cedar_commands import exists, get, remove_with_empty_dirs
from .common import GB, MB, get_started_by, round_up_to
from .config import get_config
from .file_commands import LocalFile, _touch_file_in_cache
from .kpath import FilePath, TablePath
from .local_mode import is_local_mode
from .prepare_operation import (
    IntermediateOperationPreparationContext,
    SimpleOperationPreparationContext,
    TypedJob,
    run_operation_preparer,
)
from .table_helpers import (
    FileManager,
    _is_python_function,
    _prepare_destination_tables,
    _prepare_operation_formats,
    _prepare_python_command,
    _prepare_source_tables,
    _prepare_stderr_table,
)


def spec_option(description=None, nested_spec_builder=None):
    """Marks a builder method as an option of the spec."""

    def decorator(func):
        func.description = description
        func.__doc__ = description
        func.nested_spec_builder = nested_spec_builder
        func.is_spec_method = True
        return func

    return decorator


def _option(key, description=None):
    """An option method that sets `key` (a None value leaves the key absent)."""

    @spec_option(description)
    def method(self, value):
        return self._set_spec_value(key, value)

    method.__name__ = key
    return method


def _flag_option(key, description=None):
    @spec_option(description)
    def method(self, flag=True):
        return self._set_spec_value(key, flag)

    method.__name__ = key
    return method


def _raw_option(key, description=None):
    """An option that stores whatever it gets (None included)."""

    @spec_option(description)
    def method(self, value):
        self._spec[key] = value
        return self

    method.__name__ = key
    return method


def _deepcopy_option(key, description=None):
    @spec_option(description)
    def method(self, value):
        self._spec[key] = copy.deepcopy(value)
        return self

    method.__name__ = key
    return method


class _SpecHolder(object):
    def _set_spec_value(self, key, value):
        if value is not None:
            self._spec[key] = value
        return self


def _to_kson_paths(paths):
    return [path.to_kson_type() if hasattr(path, "to_kson_type") else path for path in paths]


# Job I/O sections.


class JobIOSpecBuilder(_SpecHolder):
    def __init__(self, user_job_spec_builder=None, io_name=None, spec=None):
        self._spec = spec if spec is not None else {}
        self._spec_patch = {}
        self._user_job_spec_builder = user_job_spec_builder
        self._io_name = io_name

    table_reader = _option("table_reader")
    table_writer = _option("table_writer")
    error_file_writer = _option("error_file_writer")
    control_attributes = _option("control_attributes")
    buffer_row_count = _option("buffer_row_count")
    pipe_io_pool_size = _option("pipe_io_pool_size")

    def _end_job_io(self):
        assert self._user_job_spec_builder is not None
        parent = self._user_job_spec_builder
        self._user_job_spec_builder = None
        getattr(parent, self._io_name)(self)
        return parent

    def _apply_spec_patch(self, patch):
        # The patch given earlier wins.
        self._spec_patch = update(patch, self._spec_patch)

    def build(self):
        """The section's spec, with the patches of the configuration and the operation under what it sets."""
        result = update(self._spec_patch, copy.deepcopy(self._spec))
        self._spec_patch = {}
        return result


def _job_io_section(class_name, io_name):
    """A job I/O section bound to its key; its end method hands it to the parent."""

    def __init__(self, user_job_spec_builder=None, spec=None):
        JobIOSpecBuilder.__init__(self, user_job_spec_builder, io_name, spec)

    return type(class_name, (JobIOSpecBuilder,), {"__init__": __init__, "end_" + io_name: JobIOSpecBuilder._end_job_io})


PartitionJobIOSpecBuilder = _job_io_section("PartitionJobIOSpecBuilder", "partition_job_io")
SortJobIOSpecBuilder = _job_io_section("SortJobIOSpecBuilder", "sort_job_io")
MergeJobIOSpecBuilder = _job_io_section("MergeJobIOSpecBuilder", "merge_job_io")
ReduceJobIOSpecBuilder = _job_io_section("ReduceJobIOSpecBuilder", "reduce_job_io")
MapJobIOSpecBuilder = _job_io_section("MapJobIOSpecBuilder", "map_job_io")


# User-job sections.


def _control_attributes_mode(format):
    return getattr(format, "_mode", None)


def _has_encoding(format):
    return getattr(format, "_encoding", "utf-8") is not None


def _group_key_to_bytes(group_by):
    if group_by is None:
        return None
    return [key.encode("utf-8") if isinstance(key, str) else key for key in group_by]


class UserJobSpecBuilder(_SpecHolder):
    def __init__(self, spec_builder=None, job_type=None, job_name=None, spec=None):
        self._spec = spec if spec is not None else {}
        self._spec_patch = {}
        self._user_spec = {}
        self._spec_builder = spec_builder
        self._job_type = job_type
        self._job_name = job_name if job_name is not None else job_type
        self._prepared_output_schemas = []

    command = _option("command", "A shell command, a Python callable or a TypedJob")
    file_paths = _option("file_paths")
    layer_paths = _option("layer_paths", "Paths of Caddock layers in Rodadud")
    format = _option("format")
    input_format = _option("input_format")
    output_format = _option("output_format")
    environment = _option("environment")
    cpu_limit = _option("cpu_limit")
    gpu_limit = _option("gpu_limit")
    memory_limit = _option("memory_limit")
    memory_reserve_factor = _option("memory_reserve_factor")
    tmpfs_path = _option("tmpfs_path")
    tmpfs_size = _option("tmpfs_size")
    max_stderr_size = _option("max_stderr_size")
    custom_statistics_count_limit = _option("custom_statistics_count_limit")
    job_time_limit = _option("job_time_limit", "Milliseconds")
    enable_input_table_index = _flag_option("enable_input_table_index")
    copy_files = _flag_option("copy_files")
    use_kamr_descriptors = _flag_option("use_kamr_descriptors")
    check_input_fully_consumed = _flag_option("check_input_fully_consumed")
    disk_space_limit = _option("disk_space_limit")
    inode_limit = _option("inode_limit")
    port_count = _option("port_count")
    set_container_cpu_limit = _flag_option("set_container_cpu_limit")

    @spec_option("Sets one variable of the job's environment")
    def environment_variable(self, key, value):
        self._spec.setdefault("environment", {})[key] = str(value)
        return self

    @spec_option("Adds a file to the job's files")
    def add_file_path(self, path):
        self._spec.setdefault("file_paths", []).append(path)
        return self

    @spec_option("A spec dictionary of the section (it wins over the options)")
    def spec(self, spec):
        if spec is not None:
            self._user_spec = copy.deepcopy(spec)
        return self

    def __deepcopy__(self, memo):
        result = self.__class__.__new__(self.__class__)
        memo[id(self)] = result
        command = self._spec.get("command")
        for name, value in self.__dict__.items():
            if name == "_spec":
                spec = dict((key, copy.deepcopy(item, memo)) for key, item in value.items() if key != "command")
                if "command" in value:
                    spec["command"] = command
                setattr(result, name, spec)
            else:
                setattr(result, name, copy.deepcopy(value, memo))
        return result

    def _end_script(self, parent_method_name):
        assert self._spec_builder is not None
        parent = self._spec_builder
        self._spec_builder = None
        getattr(parent, parent_method_name)(self)
        return parent

    def _apply_spec_patch(self, patch):
        self._spec_patch = update(patch, self._spec_patch)

    def _prepare_job_files(self, spec, command, formats, operation_type, group_by, should_process_key_switch,
                           input_count, output_count, local_files_to_remove, uploaded_files, client):
        from .py_wrapper import OperationParameters, TempfilesManager, get_local_temp_directory
        from .local_mode import enable_local_files_usage_in_job

        config = get_config(client)
        file_manager = FileManager(client)
        zr_files = []
        for path in flatten(spec.get("file_paths", [])):
            if isinstance(path, LocalFile):
                file_manager.add_files(path)
            else:
                zr_files.append(FilePath(path, client=client))
        if "local_files" in spec:
            file_manager.add_files(spec.pop("local_files"))

        tmpfs_size = 0
        use_local_files = _is_python_function(command) and enable_local_files_usage_in_job(client)
        remove_temp_files = config["clear_local_temp_files"] and not use_local_files
        with TempfilesManager(remove_temp_files, get_local_temp_directory(client)) as tempfiles_manager:
            if _is_python_function(command):
                input_format, output_format = formats
                if group_by is not None and not _has_encoding(input_format):
                    group_by = _group_key_to_bytes(group_by)
                params = OperationParameters(
                    input_format=input_format,
                    output_format=output_format,
                    operation_type=operation_type,
                    job_type=self._job_type,
                    group_by=group_by,
                    should_process_key_switch=should_process_key_switch,
                    input_table_count=input_count,
                    output_table_count=output_count,
                    use_kamr_descriptors=bool(spec.get("use_kamr_descriptors", False)),
                )
                wrapped = _prepare_python_command(
                    command, file_manager, tempfiles_manager, params, is_local_mode(client), client=client
                )
                spec["command"] = wrapped.cmd
                tmpfs_size = wrapped.tmpfs_size
                if wrapped.environment:
                    spec["environment"] = update(spec.get("environment", {}), wrapped.environment)
                if wrapped.title:
                    spec["title"] = wrapped.title
                local_files_to_remove.extend(wrapped.local_files_to_remove or [])
            if use_local_files and not remove_temp_files and config["clear_local_temp_files"]:
                local_files_to_remove.append(tempfiles_manager.tmp_dir)
            uploaded = file_manager.upload_files()
        files = list(uploaded) + _to_kson_paths(zr_files)
        if files:
            spec["file_paths"] = files
        else:
            spec.pop("file_paths", None)
        uploaded_files.extend(file_manager.uploaded_files)
        return spec, tmpfs_size

    def _apply_tmpfs(self, spec, packed_tmpfs_size, client):
        config = get_config(client)
        mount = config["mount_sandbox_in_tmpfs"]
        if isinstance(mount, bool):
            enable, additional = mount, 0
        else:
            enable, additional = mount["enable"], mount["additional_tmpfs_size"]
        if enable:
            total = packed_tmpfs_size
            for path in spec.get("file_paths", []):
                total += round_up_to(self._disk_size_of(path, client), 4 * 1024)
            total += additional
            if "tmpfs_size" in spec:
                total = spec["tmpfs_size"]
            if total > 0:
                spec["tmpfs_size"] = total
                spec["copy_files"] = True
                spec["tmpfs_path"] = "."
        else:
            size = spec.get("tmpfs_size") or packed_tmpfs_size
            if size > 0 and "tmpfs_path" not in spec:
                spec["tmpfs_path"] = "tmpfs"
                spec["tmpfs_size"] = size
        return spec

    @staticmethod
    def _disk_size_of(path, client):
        attributes = getattr(path, "attributes", None) or {}
        if "disk_size" in attributes:
            return attributes["disk_size"]
        node = get(str(FilePath(str(path), client=client)) + "/@", attributes=["type", "uncompressed_data_size"], client=client)
        if node["type"] == "table":
            raise ZrError('Attributes "disk_size" must be specified for table file "{0}"'.format(str(path)))
        return node["uncompressed_data_size"]

    def _apply_memory_limit(self, spec, client):
        config = get_config(client)
        memory_limit = spec.get("memory_limit")
        if memory_limit is None:
            memory_limit = config["memory_limit"]
        if memory_limit is None:
            memory_limit = config["user_job_spec_defaults"].get("memory_limit")
        if memory_limit is not None:
            memory_limit = int(memory_limit)
        elif config["kamr_mode"]["use_kamr_defaults"]:
            memory_limit = 4 * GB
        tmpfs_size = spec.get("tmpfs_size", 0) or 0
        if config["pickling"]["add_tmpfs_archive_size_to_memory_limit"] and tmpfs_size > 0:
            memory_limit = (memory_limit if memory_limit is not None else 512 * MB) + tmpfs_size
        if memory_limit is not None:
            spec["memory_limit"] = memory_limit
        return spec

    def build(self, context, operation_type, requires_command, requires_format, job_io, has_input_query,
              local_files_to_remove, uploaded_files, group_by=None, is_reducer_of_map_reduce=False, client=None):
        """(spec, input paths, output paths) of the section; a spec of None drops it."""
        if self._spec_builder is not None:
            raise ZrError("The job spec builder is incomplete")
        config = get_config(client)
        spec = update(self._spec_patch, self._spec)
        self._spec_patch = {}
        if job_io is None:
            enable_key_switch = False
        else:
            enable_key_switch = (job_io.get("control_attributes") or {}).get("enable_key_switch")

        command = spec.get("command")
        if command is None:
            if not requires_command:
                return None, None, None
            raise ZrError("You should specify job command")

        should_process_key_switch = False
        formats = (None, None)
        input_paths, output_paths = context.get_input_paths(), context.get_output_paths()
        if not requires_format:
            pass
        elif isinstance(command, TypedJob):
            job_name = type(command).__name__
            if any(key in spec for key in ("format", "input_format", "output_format")):
                raise ZrError("Typed job {} must not be used with explicit format specification".format(job_name))
            if has_input_query:
                raise ZrError('Typed job {} is incompatible with "input_query" spec field'.format(job_name))
            control_attributes = job_io.setdefault("control_attributes", {}) if job_io is not None else {}
            if not is_reducer_of_map_reduce:
                control_attributes["enable_row_index"] = True
            control_attributes["enable_key_switch"] = True
            spec["enable_input_table_index"] = True
            preparer = run_operation_preparer(command, context, input_control_attributes=dict(control_attributes))
            input_format, output_format, input_paths, output_paths = preparer.result()
            self._prepared_output_schemas = list(preparer._output_schemas)
            formats = (input_format, output_format)
            should_process_key_switch = True
        else:
            format = spec.pop("format", None)
            formats = _prepare_operation_formats(
                format, spec.get("input_format"), spec.get("output_format"), command,
                [path for path in (input_paths or []) if path is not None] if input_paths is not None else [],
                output_paths or [], client,
            )
            should_process_key_switch = (
                group_by is not None
                and _control_attributes_mode(formats[0]) == "iterator"
                and _is_python_function(command)
                and enable_key_switch is not False
            )
        if should_process_key_switch and job_io is not None:
            job_io.setdefault("control_attributes", {})["enable_key_switch"] = True
        if formats[0] is not None:
            spec["input_format"] = formats[0].to_kson_type()
        if formats[1] is not None:
            spec["output_format"] = formats[1].to_kson_type()

        if _is_python_function(command) and config["pickling"]["dynamic_libraries"]["enable_auto_collection"]:
            environment = spec.setdefault("environment", {})
            parts = [environment["LD_LIBRARY_PATH"]] if "LD_LIBRARY_PATH" in environment else []
            environment["LD_LIBRARY_PATH"] = os.pathsep.join(parts + ["./modules/_shared", "./tmpfs/modules/_shared"])

        spec, packed_tmpfs_size = self._prepare_job_files(
            spec, command, formats, operation_type, group_by, should_process_key_switch,
            len(input_paths or []), len(output_paths or []), local_files_to_remove, uploaded_files, client,
        )

        kamr = config["kamr_mode"]
        if "use_kamr_descriptors" not in spec:
            spec["use_kamr_descriptors"] = kamr["use_kamr_style_destination_fds"]
        if "check_input_fully_consumed" not in spec:
            spec["check_input_fully_consumed"] = kamr["check_input_fully_consumed"]

        spec = self._apply_tmpfs(spec, packed_tmpfs_size, client)
        spec = self._apply_memory_limit(spec, client)
        spec = update(spec, self._user_spec)
        spec = update(config["user_job_spec_defaults"], spec)
        return spec, input_paths, output_paths


def _user_job_section(class_name, job_type):
    """A user-job section of one job type; its end method hands it to the parent's
    setter of that name."""

    def __init__(self, spec_builder=None):
        UserJobSpecBuilder.__init__(self, spec_builder, job_type=job_type)

    def end(self):
        return self._end_script(job_type)

    end.__name__ = "end_" + job_type
    return type(class_name, (UserJobSpecBuilder,), {"__init__": __init__, end.__name__: end})


MapperSpecBuilder = _user_job_section("MapperSpecBuilder", "mapper")
ReducerSpecBuilder = _user_job_section("ReducerSpecBuilder", "reducer")
ReduceCombinerSpecBuilder = _user_job_section("ReduceCombinerSpecBuilder", "reduce_combiner")


class TaskSpecBuilder(UserJobSpecBuilder):
    def __init__(self, name=None, spec_builder=None):
        super(TaskSpecBuilder, self).__init__(spec_builder, job_type="vanilla", job_name=name)

    job_count = _raw_option("job_count")

    def end_task(self):
        """Hands the task to the vanilla operation's builder under its name; returns that builder."""
        assert self._spec_builder is not None
        parent = self._spec_builder
        self._spec_builder = None
        parent.task(self._job_name, self)
        return parent


# ACL builders.


def _acl_builders():
    from .acl_commands import AclBuilder

    class OperationAclBuilder(AclBuilder):
        def __init__(self, spec_builder):
            super(OperationAclBuilder, self).__init__(possible_permissions=["read", "manage"])
            self._spec_builder = spec_builder

        def end_acl(self):
            self._spec_builder.acl(self.build())
            return self._spec_builder

    class IntermediateDataAclBuilder(AclBuilder):
        def __init__(self, spec_builder):
            super(IntermediateDataAclBuilder, self).__init__()
            self._spec_builder = spec_builder

        def end_intermediate_data_acl(self):
            self._spec_builder.intermediate_data_acl(self.build())
            return self._spec_builder

    return OperationAclBuilder, IntermediateDataAclBuilder


OperationAclBuilder, IntermediateDataAclBuilder = _acl_builders()


# Finalization and touching of an operation's files.


class Finalizer(object):
    """Runs once the operation has finished: removes local temporary files,
    suggests (or runs) merges of outputs made of small chunks, and removes empty
    outputs in the kamr mode."""

    def __init__(self, local_files_to_remove, output_table_paths, spec, client=None):
        self.local_files_to_remove = local_files_to_remove
        self.output_table_paths = output_table_paths
        self.spec = spec
        self.client = client

    def __call__(self, state):
        config = get_config(self.client)
        if config["clear_local_temp_files"]:
            import shutil

            for path in self.local_files_to_remove:
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                elif os.path.lexists(path):
                    os.remove(path)
        if state == "completed":
            for table in self.output_table_paths:
                self.check_for_merge(table)
        if config["kamr_mode"]["delete_empty_tables"]:
            from .table_commands import is_empty

            for table in self.output_table_paths:
                if is_empty(table, client=self.client):
                    remove_with_empty_dirs(table, client=self.client)

    def check_for_merge(self, table):
        """After a completed operation, when the output table has many small chunks (the thresholds of
        auto_merge_output): merges it in place (action "merge"; a failure is logged) or logs the command that
        would; action "none" does nothing."""
        config = get_config(self.client)
        action = config["auto_merge_output"]["action"]
        if action == "none":
            return
        names = ["chunk_count", "compressed_data_size", "compression_ratio", "uncompressed_data_size", "sorted"]
        attributes = get(str(TablePath(table, client=self.client)) + "/@", attributes=names, client=self.client)
        chunk_count = attributes.get("chunk_count", 0)
        if chunk_count < config["auto_merge_output"]["min_chunk_count"]:
            return
        if attributes["compressed_data_size"] // chunk_count > config["auto_merge_output"]["max_chunk_size"]:
            return
        # A job merges about 500 MB of compressed data (16 GB of raw data at most) and about 10000 chunks
        # at most, but never less than 10000 bytes.
        data_size_per_job = min(16 * GB, int(500 * MB / float(attributes["compression_ratio"])))
        data_size_per_job = min(data_size_per_job, attributes["uncompressed_data_size"] // max(1, chunk_count // 10000))
        data_size_per_job = max(data_size_per_job, 10000)
        mode = "sorted" if attributes.get("sorted") else "ordered"
        table_text = str(TablePath(table, client=self.client))
        if action == "merge":
            from .run_operation_commands import run_merge

            spec = {"combine_chunks": True, "data_size_per_job": data_size_per_job}
            if "pool" in self.spec:
                spec["pool"] = self.spec["pool"]
            try:
                run_merge(source_table=table_text, destination_table=table_text, mode=mode, spec=spec, client=self.client)
            except ZrError:
                logger.exception("Failed to merge table %s", table_text)
        else:
            from .http_helpers import get_proxy_url

            logger.info(
                "Chunks of output table {0} are too small. "
                "This may cause suboptimal system performance. "
                "If this table is not temporary then consider running the following command:\n"
                "zr merge --mode {1} --proxy {3} --src {0} --dst {0} "
                "--spec '{{combine_chunks=true;data_size_per_job={2}}}'".format(
                    table_text, mode, data_size_per_job, get_proxy_url(required=False, client=self.client)
                )
            )


class Toucher(object):
    """Touches the operation's uploaded files in the cache, so that they do not
    expire while the start of the operation is retried."""

    def __init__(self, uploaded_files, client=None):
        self.uploaded_files = uploaded_files
        self.client = client

    def __call__(self):
        for path in self.uploaded_files:
            _touch_file_in_cache(path, client=self.client)


def _noop(*args, **kwargs):
    pass


# Operation spec builders.


def _prepare_key_list(spec, key, kind, required, kamr_default, client):
    value = spec.get(key)
    if value is None and kamr_default is not None and get_config(client)["kamr_mode"]["use_kamr_sort_reduce_columns"]:
        value = kamr_default
    if value is None:
        if required:
            raise ZrError("{} option is required".format(key))
        return
    value = flatten(value)
    if len(value) == 1 and "," in str(value[0]):
        logger.info('Comma found in column name "%s". Did you mean to %s by a composite key?', value[0], kind)
    spec[key] = value


def _get_section(spec, path):
    node = spec
    for key in path:
        if not isinstance(node, dict) or key not in node:
            return None
        node = node[key]
    return node


def _has_section(spec, path):
    node = spec
    for key in path:
        if not isinstance(node, dict) or key not in node:
            return False
        node = node[key]
    return True


def _set_section(spec, path, value):
    node = spec
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value


class SpecBuilder(_SpecHolder):
    def __init__(self, operation_type, user_job_scripts=None, job_io_types=None, spec=None):
        self.operation_type = operation_type
        self._spec = spec if spec is not None else {}
        self._user_job_scripts = list(user_job_scripts or [])
        self._job_io_types = list(job_io_types or [])
        self._local_files_to_remove = []
        self._uploaded_files = []
        self._input_table_paths = []
        self._output_table_paths = []
        self._user_spec = {}
        self._prepared_spec = None

    pool = _option("pool")
    weight = _option("weight")
    pool_trees = _option("pool_trees")
    tentative_pool_trees = _option("tentative_pool_trees")
    resource_limits = _option("resource_limits")
    max_share_ratio = _option("max_share_ratio")
    time_limit = _option("time_limit", "Milliseconds")
    title = _option("title")
    owners = _option("owners")
    acl = _option("acl")
    max_stderr_count = _option("max_stderr_count")
    alias = _option("alias")
    max_failed_job_count = _option("max_failed_job_count")
    unavailable_chunk_strategy = _option("unavailable_chunk_strategy")
    unavailable_chunk_tactics = _option("unavailable_chunk_tactics")
    scheduling_tag = _option("scheduling_tag")
    scheduling_tag_filter = _option("scheduling_tag_filter")
    max_data_size_per_job = _option("max_data_size_per_job")
    secure_vault = _option("secure_vault")
    stderr_table_path = _option("stderr_table_path")
    core_table_path = _option("core_table_path")
    input_query = _option("input_query")
    job_node_account = _option("job_node_account")
    suspend_operation_if_account_limit_exceeded = _flag_option("suspend_operation_if_account_limit_exceeded")
    enable_job_splitting = _flag_option("enable_job_splitting")
    description = _option("description")

    @spec_option("Sets one value of the secure vault")
    def secure_vault_variable(self, key, value):
        self._spec.setdefault("secure_vault", {})[key] = str(value)
        return self

    @spec_option("A spec dictionary of lower priority than the options")
    def spec(self, spec):
        if spec is not None:
            self._user_spec = copy.deepcopy(spec)
        return self

    @spec_option("The operation's ACL", nested_spec_builder=OperationAclBuilder)
    def begin_acl(self):
        return OperationAclBuilder(self)

    def get_input_table_paths(self):
        """The input tables as prepared (`prepare`)."""
        return self._input_table_paths

    def get_output_table_paths(self):
        """The output tables as prepared (`prepare`)."""
        return self._output_table_paths

    def supports_user_job_spec(self):
        """Whether the operation runs user jobs (only those get a finalizer and a toucher)."""
        return False

    def get_finalizer(self, spec, client=None):
        """What to run once the operation has finished (`Finalizer`), or a no-op for operations without user jobs."""
        if not self.supports_user_job_spec():
            return _noop
        return Finalizer(self._local_files_to_remove, self._output_table_paths, spec, client=client)

    def get_toucher(self, client=None):
        """What keeps the uploaded files alive in the file cache while the start is retried (`Toucher`), or a
        no-op for operations without user jobs."""
        if not self.supports_user_job_spec():
            return _noop
        return Toucher(self._uploaded_files, client=client)

    # Preparation.

    def _apply_spec_patch(self, spec, patch):
        patch = copy.deepcopy(patch)
        for path in self._user_job_scripts:
            if not (_has_section(spec, path) and _has_section(patch, path)):
                continue
            section_patch = _get_section(patch, path)
            if isinstance(section_patch, UserJobSpecBuilder):
                section_patch = section_patch._spec
            section = _get_section(spec, path)
            if isinstance(section, UserJobSpecBuilder):
                section._apply_spec_patch(section_patch)
            else:
                _set_section(spec, path, update(section_patch, section))
        for io_type in self._job_io_types:
            if io_type not in patch:
                continue
            section_patch = patch[io_type]
            if isinstance(section_patch, JobIOSpecBuilder):
                section_patch = section_patch._spec
            if io_type not in spec:
                spec[io_type] = JobIOSpecBuilder()
            if isinstance(spec[io_type], JobIOSpecBuilder):
                spec[io_type]._apply_spec_patch(section_patch)
            else:
                spec[io_type] = update(section_patch, spec[io_type])
        return update(patch, spec)

    def _prepare_source_and_destination(self, spec, client, single_output=False, replace_missing=True):
        if "input_table_paths" not in spec:
            raise ZrError("You should specify input_table_paths")
        self._input_table_paths = _prepare_source_tables(spec["input_table_paths"], replace_missing, client=client)
        spec["input_table_paths"] = _to_kson_paths(self._input_table_paths)
        key = "output_table_path" if single_output else "output_table_paths"
        if key in spec:
            self._output_table_paths = _prepare_destination_tables(spec[key], client=client)
            if single_output:
                spec[key] = self._output_table_paths[0].to_kson_type()
            else:
                spec[key] = _to_kson_paths(self._output_table_paths)
        return spec

    def _prepare_tables(self, spec, client):
        return self._prepare_source_and_destination(spec, client)

    def _finish_prepare(self, spec, client):
        config = get_config(client)
        if spec.get("stderr_table_path") is not None:
            spec["stderr_table_path"] = _prepare_stderr_table(spec["stderr_table_path"], client=client).to_kson_type()
        for io_type in self._job_io_types:
            section = spec.get(io_type)
            if isinstance(section, JobIOSpecBuilder):
                section = section.build()
            elif section is None:
                section = {}
            table_writer = update(config["table_writer"], section.get("table_writer"))
            if table_writer:
                section["table_writer"] = table_writer
            spec[io_type] = section
        if "started_by" not in spec:
            spec["started_by"] = get_started_by(command_length_limit=config["started_by_command_length_limit"])
        if config["pool"] is not None and "pool" not in spec:
            spec["pool"] = config["pool"]
        if config["kamr_mode"]["use_kamr_defaults"] and "data_size_per_job" not in spec:
            spec["data_size_per_job"] = 4 * GB
        return spec

    def prepare(self, client=None):
        """The first half of building: the configured spec overrides and the user's spec applied, the input and
        output tables checked and made, the common fields filled (started_by, pool, ...). Without input tables
        raises ZrError."""
        config = get_config(client)
        spec = copy.deepcopy(self._spec)
        spec = self._apply_spec_patch(spec, config["spec_overrides"])
        spec = self._apply_spec_patch(spec, self._user_spec)
        spec = self._prepare_tables(spec, client)
        if self._is_empty_kamr_run(spec):
            self._prepared_spec = spec
            return
        self._prepared_spec = self._finish_prepare(spec, client)

    def _is_empty_kamr_run(self, spec):
        return False

    # Building.

    def _build_section(self, spec, key, context, job_io_key, client, requires_command=True, requires_format=True,
                       group_by=None, is_reducer_of_map_reduce=False):
        section = spec.get(key)
        if not isinstance(section, UserJobSpecBuilder):
            return None, None, section is not None
        job_io = spec.setdefault(job_io_key, {}) if job_io_key is not None else None
        result, input_paths, output_paths = section.build(
            context,
            self.operation_type,
            requires_command,
            requires_format,
            job_io,
            "input_query" in spec,
            self._local_files_to_remove,
            self._uploaded_files,
            group_by=group_by,
            is_reducer_of_map_reduce=is_reducer_of_map_reduce,
            client=client,
        )
        if result is None:
            del spec[key]
            return None, None, False
        spec[key] = result
        return input_paths, output_paths, True

    def _build_user_jobs(self, spec, client):
        return spec

    def _uses_spec_defaults(self):
        return True

    def build(self, client=None):
        """The complete spec to start the operation with (prepared first when it was not): user jobs built, their
        files uploaded, the spec defaults of the configuration applied, and each job told whether it may call
        the cluster."""
        if self._prepared_spec is None:
            self.prepare(client)
        config = get_config(client)
        spec = self._build_user_jobs(copy.deepcopy(self._prepared_spec), client)
        if self._uses_spec_defaults():
            spec = update(config["spec_defaults"], spec)
        allow = "1" if config["allow_http_requests_to_zr_from_job"] else "0"
        sections = [path for path in self._user_job_scripts if _has_section(spec, path)]
        if self.operation_type == "vanilla":
            recorded = set(name for path in self._user_job_scripts for name in path[1:])
            sections += [("tasks", name) for name in spec.get("tasks", {}) if name not in recorded]
        for path in sections:
            section = _get_section(spec, path)
            if isinstance(section, dict):
                environment = section.setdefault("environment", {})
                environment.setdefault("ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB", allow)
        return spec


def _section_setter(key, copy_value=False):
    @spec_option(nested_spec_builder=None)
    def method(self, value):
        self._spec[key] = copy.deepcopy(value) if copy_value else value
        return self

    method.__name__ = key
    return method


def _begin(key, builder_class):
    @spec_option(nested_spec_builder=builder_class)
    def method(self):
        return builder_class(self)

    method.__name__ = "begin_" + key
    return method


class _WithJobIO(object):
    """The "job_io" section of operations with one kind of job."""

    job_io = _section_setter("job_io", copy_value=True)

    @spec_option(nested_spec_builder=JobIOSpecBuilder)
    def begin_job_io(self):
        return JobIOSpecBuilder(self, "job_io")


class _OperationWithUserJobs(SpecBuilder):
    def supports_user_job_spec(self):
        return True

    def _context(self, client):
        return SimpleOperationPreparationContext(self._input_table_paths, self._output_table_paths, client)

    def _set_paths(self, spec, input_paths, output_paths, single_output=False):
        if input_paths is not None:
            spec["input_table_paths"] = _to_kson_paths(input_paths)
        if output_paths is not None and "output_table_paths" in spec:
            spec["output_table_paths"] = _to_kson_paths(output_paths)


class MapSpecBuilder(_WithJobIO, _OperationWithUserJobs):
    def __init__(self):
        super(MapSpecBuilder, self).__init__("map", user_job_scripts=[("mapper",)], job_io_types=["job_io"])

    data_size_per_job = _option("data_size_per_job")
    job_count = _option("job_count")
    input_table_paths = _option("input_table_paths")
    output_table_paths = _option("output_table_paths")
    ordered = _option("ordered")
    mapper = _section_setter("mapper")
    begin_mapper = _begin("mapper", MapperSpecBuilder)

    def _build_user_jobs(self, spec, client):
        inputs, outputs, _ = self._build_section(spec, "mapper", self._context(client), "job_io", client)
        self._set_paths(spec, inputs, outputs)
        return spec


class ReduceSpecBuilder(_WithJobIO, _OperationWithUserJobs):
    def __init__(self, spec=None):
        super(ReduceSpecBuilder, self).__init__(
            "reduce", user_job_scripts=[("reducer",)], job_io_types=["job_io"], spec=spec
        )

    data_size_per_job = _option("data_size_per_job")
    job_count = _option("job_count")
    reduce_by = _option("reduce_by")
    sort_by = _option("sort_by")
    join_by = _option("join_by")
    input_table_paths = _option("input_table_paths")
    output_table_paths = _option("output_table_paths")
    pivot_keys = _option("pivot_keys")
    consider_only_primary_size = _flag_option("consider_only_primary_size")
    enable_key_guarantee = _option("enable_key_guarantee")
    reducer = _section_setter("reducer")
    begin_reducer = _begin("reducer", ReducerSpecBuilder)

    def _prepare_tables(self, spec, client):
        spec = self._prepare_source_and_destination(spec, client)
        if "sort_by" not in spec:
            if spec.get("reduce_by") is not None:
                spec["sort_by"] = spec["reduce_by"]
            elif spec.get("join_by") is not None:
                spec["sort_by"] = spec["join_by"]
        _prepare_key_list(spec, "reduce_by", "reduce", False, ["key"], client)
        _prepare_key_list(spec, "sort_by", "sort", True, ["key", "subkey"], client)
        _prepare_key_list(spec, "join_by", "join_reduce", False, None, client)
        return spec

    def _build_user_jobs(self, spec, client):
        group_by = spec.get("join_by") or spec.get("reduce_by")
        inputs, outputs, _ = self._build_section(spec, "reducer", self._context(client), "job_io", client, group_by=group_by)
        self._set_paths(spec, inputs, outputs)
        return spec


class JoinReduceSpecBuilder(_WithJobIO, _OperationWithUserJobs):
    def __init__(self):
        super(JoinReduceSpecBuilder, self).__init__("join_reduce", user_job_scripts=[("reducer",)], job_io_types=["job_io"])

    data_size_per_job = _option("data_size_per_job")
    job_count = _option("job_count")
    join_by = _option("join_by")
    input_table_paths = _option("input_table_paths")
    output_table_paths = _option("output_table_paths")
    consider_only_primary_size = _flag_option("consider_only_primary_size")
    reducer = _section_setter("reducer")
    begin_reducer = _begin("reducer", ReducerSpecBuilder)

    def _prepare_tables(self, spec, client):
        spec = self._prepare_source_and_destination(spec, client)
        _prepare_key_list(spec, "join_by", "join_reduce", True, None, client)
        return spec

    def _build_user_jobs(self, spec, client):
        inputs, outputs, _ = self._build_section(
            spec, "reducer", self._context(client), "job_io", client, group_by=spec.get("join_by")
        )
        self._set_paths(spec, inputs, outputs)
        return spec


def _sorted_schema(schema, sort_by):
    if schema is None:
        return []
    if hasattr(schema, "build_schema_sorted_by"):
        try:
            return schema.build_schema_sorted_by(sort_by).to_kson_type()
        except (ValueError, TypeError):
            return schema.to_kson_type() if hasattr(schema, "to_kson_type") else schema
    return schema


class MapReduceSpecBuilder(_OperationWithUserJobs):
    def __init__(self):
        super(MapReduceSpecBuilder, self).__init__(
            "map_reduce",
            user_job_scripts=[("mapper",), ("reducer",), ("reduce_combiner",)],
            job_io_types=["map_job_io", "sort_job_io", "reduce_job_io"],
        )

    sort_by = _option("sort_by")
    reduce_by = _option("reduce_by")
    partition_count = _option("partition_count")
    partition_data_size = _option("partition_data_size")
    map_job_count = _option("map_job_count")
    data_size_per_map_job = _option("data_size_per_map_job")
    map_selectivity_factor = _option("map_selectivity_factor")
    mapper_output_table_count = _option("mapper_output_table_count")
    intermediate_data_account = _option("intermediate_data_account")
    intermediate_data_replication_factor = _option("intermediate_data_replication_factor")
    intermediate_compression_codec = _option("intermediate_compression_codec")
    intermediate_data_acl = _option("intermediate_data_acl")
    input_table_paths = _option("input_table_paths")
    output_table_paths = _option("output_table_paths")
    sort_locality_timeout = _option("sort_locality_timeout")
    data_size_per_sort_job = _option("data_size_per_sort_job")
    force_reduce_combiners = _flag_option("force_reduce_combiners")
    mapper = _section_setter("mapper")
    reducer = _section_setter("reducer")
    reduce_combiner = _section_setter("reduce_combiner")
    map_job_io = _section_setter("map_job_io", copy_value=True)
    sort_job_io = _section_setter("sort_job_io", copy_value=True)
    reduce_job_io = _section_setter("reduce_job_io", copy_value=True)
    begin_mapper = _begin("mapper", MapperSpecBuilder)
    begin_reducer = _begin("reducer", ReducerSpecBuilder)
    begin_reduce_combiner = _begin("reduce_combiner", ReduceCombinerSpecBuilder)
    begin_map_job_io = _begin("map_job_io", MapJobIOSpecBuilder)
    begin_sort_job_io = _begin("sort_job_io", SortJobIOSpecBuilder)
    begin_reduce_job_io = _begin("reduce_job_io", ReduceJobIOSpecBuilder)

    @spec_option(nested_spec_builder=IntermediateDataAclBuilder)
    def begin_intermediate_data_acl(self):
        return IntermediateDataAclBuilder(self)

    def _prepare_tables(self, spec, client):
        spec = self._prepare_source_and_destination(spec, client)
        if "sort_by" not in spec and spec.get("reduce_by") is not None:
            spec["sort_by"] = spec["reduce_by"]
        _prepare_key_list(spec, "reduce_by", "reduce", True, ["key"], client)
        _prepare_key_list(spec, "sort_by", "sort", True, ["key", "subkey"], client)
        return spec

    def _build_user_jobs(self, spec, client):
        outputs = list(self._output_table_paths)
        inputs = list(self._input_table_paths)
        mapper_output_count = spec.get("mapper_output_table_count", 0) or 0
        mapper = spec.get("mapper")
        intermediate_schemas = None
        has_mapper = False
        if isinstance(mapper, UserJobSpecBuilder):
            command = mapper._spec.get("command")
            stream_count = 1
            if isinstance(command, TypedJob):
                stream_count = command.get_intermediate_stream_count() or 1
            context = SimpleOperationPreparationContext(inputs, [None] * stream_count + outputs[:mapper_output_count], client)
            mapper_inputs, mapper_outputs, has_mapper = self._build_section(
                spec, "mapper", context, "map_job_io", client, requires_command=False
            )
            if has_mapper:
                if mapper_inputs is not None:
                    spec["input_table_paths"] = _to_kson_paths(mapper_inputs)
                if mapper_outputs is not None:
                    outputs[:mapper_output_count] = mapper_outputs[stream_count:]
                if isinstance(command, TypedJob):
                    intermediate_schemas = mapper._prepared_output_schemas[:stream_count]
                    spec["mapper"]["output_streams"] = [
                        {"schema": _sorted_schema(schema, spec["sort_by"])} for schema in intermediate_schemas
                    ]
        elif mapper is not None:
            has_mapper = True
        if not has_mapper:
            spec.setdefault("map_job_io", {}).setdefault("control_attributes", {})["enable_table_index"] = True

        def later_stage_context(stage_outputs):
            if has_mapper:
                return IntermediateOperationPreparationContext(intermediate_schemas or [None], stage_outputs, client)
            return SimpleOperationPreparationContext(inputs, stage_outputs, client)

        if "reduce_combiner" in spec:
            self._build_section(
                spec, "reduce_combiner", later_stage_context([None]), "sort_job_io", client,
                requires_command=False, group_by=spec.get("reduce_by"),
            )
        reducer_outputs = outputs[mapper_output_count:]
        reducer_inputs, built_outputs, _ = self._build_section(
            spec, "reducer", later_stage_context(reducer_outputs), "reduce_job_io", client,
            group_by=spec.get("reduce_by"), is_reducer_of_map_reduce=True,
        )
        if built_outputs is not None:
            outputs[mapper_output_count:] = built_outputs
        if not has_mapper and reducer_inputs is not None:
            spec["input_table_paths"] = _to_kson_paths(reducer_inputs)
        if "output_table_paths" in spec:
            spec["output_table_paths"] = _to_kson_paths(outputs)
        return spec


def _merge_mode_is_sorted(paths, client):
    """Whether every source is sorted (by a prefix of the columns it names)."""
    from .batch_helpers import batch_apply
    from .common import is_prefix

    nodes = batch_apply(
        lambda path, client: get(str(path) + "/@", attributes=["sorted", "sorted_by"], client=client), paths, client=client
    )
    for path, node in zip(paths, nodes):
        if not node.get("sorted", False):
            return False
        if path.columns is not None and not is_prefix(list(node.get("sorted_by", [])), list(path.columns)):
            return False
    return True


class MergeSpecBuilder(_WithJobIO, SpecBuilder):
    def __init__(self, spec=None):
        super(MergeSpecBuilder, self).__init__("merge", job_io_types=["job_io"], spec=spec)

    mode = _option("mode")
    merge_by = _option("merge_by")
    job_count = _option("job_count")
    data_size_per_job = _option("data_size_per_job")
    input_table_paths = _option("input_table_paths")
    output_table_path = _option("output_table_path")
    combine_chunks = _option("combine_chunks")
    force_transform = _option("force_transform")
    schema_inference_mode = _option("schema_inference_mode")

    def _prepare_tables(self, spec, client):
        spec = self._prepare_source_and_destination(spec, client, single_output=True, replace_missing=False)
        mode = spec.get("mode", "auto")
        if mode == "auto":
            real = [path for path in self._input_table_paths]
            mode = "sorted" if real and _merge_mode_is_sorted(real, client) else "ordered"
        spec["mode"] = mode
        return spec


class SortSpecBuilder(SpecBuilder):
    def __init__(self, spec=None):
        super(SortSpecBuilder, self).__init__(
            "sort", job_io_types=["partition_job_io", "sort_job_io", "merge_job_io"], spec=spec
        )

    sort_by = _option("sort_by")
    partition_count = _option("partition_count")
    partition_data_size = _option("partition_data_size")
    data_size_per_partition_job = _option("data_size_per_partition_job")
    intermediate_data_account = _option("intermediate_data_account")
    intermediate_data_medium = _option("intermediate_data_medium")
    intermediate_compression_codec = _option("intermediate_compression_codec")
    intermediate_data_replication_factor = _option("intermediate_data_replication_factor")
    input_table_paths = _option("input_table_paths")
    output_table_path = _option("output_table_path")
    partition_job_count = _option("partition_job_count")
    sort_locality_timeout = _option("sort_locality_timeout")
    data_size_per_sorted_merge_job = _option("data_size_per_sorted_merge_job")
    samples_per_partition = _option("samples_per_partition")
    schema_inference_mode = _option("schema_inference_mode")
    partition_job_io = _section_setter("partition_job_io")
    sort_job_io = _section_setter("sort_job_io")
    merge_job_io = _section_setter("merge_job_io")
    begin_partition_job_io = _begin("partition_job_io", PartitionJobIOSpecBuilder)
    begin_sort_job_io = _begin("sort_job_io", SortJobIOSpecBuilder)
    begin_merge_job_io = _begin("merge_job_io", MergeJobIOSpecBuilder)

    def _prepare_tables(self, spec, client):
        from .batch_helpers import batch_apply

        if "input_table_paths" not in spec:
            raise ZrError('You should specify "input_table_paths"')
        self._input_table_paths = _prepare_source_tables(spec["input_table_paths"], replace_unexisting_by_empty=False, client=client)
        for table, table_exists in zip(self._input_table_paths, batch_apply(exists, self._input_table_paths, client=client)):
            if not table_exists:
                raise ZrError("Table %s should exist" % table)
        spec["input_table_paths"] = _to_kson_paths(self._input_table_paths)
        if get_config(client)["kamr_mode"]["treat_unexisting_as_empty"] and not self._input_table_paths:
            self._empty = True
            return spec
        if spec.get("output_table_path") is None:
            if len(self._input_table_paths) != 1:
                raise ZrError("You must specify destination sort table in case of multiple source tables")
            source = self._input_table_paths[0]
            if source.has_delimiters():
                raise ZrError("Source table must not have delimiters in case of inplace sort")
            destination = TablePath(str(source), client=client)
        else:
            destination = spec["output_table_path"]
        self._output_table_paths = _prepare_destination_tables(destination, client=client)
        spec["output_table_path"] = self._output_table_paths[0].to_kson_type()
        _prepare_key_list(spec, "sort_by", "sort", True, ["key", "subkey"], client)
        return spec

    def _is_empty_kamr_run(self, spec):
        return getattr(self, "_empty", False)


class RemoteCopySpecBuilder(_WithJobIO, SpecBuilder):
    def __init__(self):
        super(RemoteCopySpecBuilder, self).__init__("remote_copy", job_io_types=["job_io"])

    cluster_name = _option("cluster_name")
    network_name = _option("network_name")
    cluster_connection = _option("cluster_connection")
    input_table_paths = _option("input_table_paths")
    output_table_path = _option("output_table_path")
    copy_attributes = _option("copy_attributes")
    attribute_keys = _option("attribute_keys")
    schema_inference_mode = _option("schema_inference_mode")

    def _prepare_tables(self, spec, client):
        # The sources live on the other cluster: they are taken as given.
        if "input_table_paths" not in spec:
            raise ZrError("You should specify input_table_paths")
        self._input_table_paths = [TablePath(path, client=client) for path in flatten(spec["input_table_paths"])]
        spec["input_table_paths"] = _to_kson_paths(self._input_table_paths)
        if "output_table_path" in spec:
            self._output_table_paths = _prepare_destination_tables(spec["output_table_path"], client=client)
            spec["output_table_path"] = self._output_table_paths[0].to_kson_type()
        return spec


class EraseSpecBuilder(_WithJobIO, SpecBuilder):
    def __init__(self):
        super(EraseSpecBuilder, self).__init__("erase", job_io_types=["job_io"])

    table_path = _option("table_path")
    combine_chunks = _option("combine_chunks")
    schema_inference_mode = _option("schema_inference_mode")

    def _prepare_tables(self, spec, client):
        if "table_path" not in spec:
            raise ZrError("You should specify table_path")
        paths = _prepare_source_tables(spec["table_path"], client=client)
        self._input_table_paths = paths
        spec["table_path"] = paths[0].to_kson_type() if len(paths) == 1 else _to_kson_paths(paths)
        return spec


class VanillaSpecBuilder(_OperationWithUserJobs):
    def __init__(self):
        super(VanillaSpecBuilder, self).__init__("vanilla")
        self._spec["tasks"] = {}

    @spec_option("Adds a task (a builder or a dictionary)")
    def task(self, name, task):
        self._user_job_scripts.append(("tasks", name))
        self._spec["tasks"][name] = task
        return self

    @spec_option("Adds the tasks of a dictionary")
    def tasks(self, tasks):
        for name, task in tasks.items():
            self.task(name, task)
        return self

    @spec_option(nested_spec_builder=TaskSpecBuilder)
    def begin_task(self, name):
        self._user_job_scripts.append(("tasks", name))
        return TaskSpecBuilder(name, self)

    def _prepare_tables(self, spec, client):
        return spec

    def _uses_spec_defaults(self):
        return False

    def _build_user_jobs(self, spec, client):
        context = SimpleOperationPreparationContext([], [], client)
        for path in self._user_job_scripts:
            section = _get_section(spec, path)
            if not isinstance(section, UserJobSpecBuilder):
                continue
            result, _, _ = section.build(
                context, self.operation_type, True, False, None, False,
                self._local_files_to_remove, self._uploaded_files, client=client,
            )
            _set_section(spec, path, result)
        return spec
