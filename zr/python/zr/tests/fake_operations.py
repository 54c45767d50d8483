"""Operations of the fake proxy, run as local jobs.

A started operation runs on a thread of the fake: map, reduce, map_reduce and
vanilla jobs are child processes (`bash -c <command>`) in a sandbox directory
holding the job's files, with the spec's environment and the job variables;
input rows go to standard input in the job's input format, table i is read from
descriptor 3i+1 (i+3 with kamr descriptors), statistics from descriptor 5, and
standard error is kept as the job's stderr. Merge, sort and erase run inside the
fake. `FakeOperations.hold` keeps chosen operations running until a test lets
them go (or aborts them)."""

import copy
import fcntl
import os
import random
import shutil
import subprocess
import tempfile
import threading
import time

import zr.kson as kson

from .fake_cluster import NULL_TRANSACTION, FakeError, Raw, control_row, dump_rows, format_key, load_rows, select_rows

_FINISHED = ("completed", "failed", "aborted")


def _now():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime())


def _flatten_paths(value):
    if value is None:
        return []
    if isinstance(value, list):
        return list(value)
    return [value]


def _attributes_of(path):
    return dict(getattr(path, "attributes", None) or {})


def _plain(value):
    return kson.kson_to_json(value, print_attributes=False) if value is not None else None


class FakeJob(object):
    def __init__(self, id, operation, type, index):
        self.id = id
        self.operation = operation
        self.type = type
        self.index = index
        self.state = "running"
        self.error = None
        self.stderr = b""
        self.input = b""
        self.statistics = b""
        self.address = "localhost:%d" % (9000 + index)
        self.process = None
        self.start_time = _now()
        self.core_infos = None

    def record(self):
        result = {"id": self.id, "type": self.type, "state": self.state, "address": self.address, "start_time": self.start_time}
        if self.error is not None:
            result["error"] = self.error
        if self.stderr:
            result["stderr_size"] = len(self.stderr)
        if self.core_infos is not None:
            result["core_infos"] = self.core_infos
        return result


class FakeOperation(object):
    def __init__(self, id, type, spec, transaction_id, user):
        self.id = id
        self.type = type
        self.spec = spec
        self.transaction_id = transaction_id
        self.user = user
        self.state = "initializing"
        self.start_time = _now()
        self.finish_time = None
        self.error = None
        self.jobs = []
        self.aborted = threading.Event()
        self.released = threading.Event()
        self.parameters = {}
        self.alias = spec.get("alias")
        self.thread = None
        self.statistics = {}
        self.raw_spec = spec

    def progress(self):
        counts = {"running": 0, "completed": 0, "pending": 0, "failed": 0, "aborted": 0, "lost": 0}
        for job in self.jobs:
            counts[job.state] = counts.get(job.state, 0) + 1
        counts["total"] = len(self.jobs)
        return counts

    def attributes(self):
        result = {
            "id": self.id,
            "type": self.type,
            "operation_type": self.type,
            "state": self.state,
            "start_time": self.start_time,
            "spec": self.raw_spec,
            "authenticated_user": self.user,
            "brief_progress": {"jobs": self.progress(), "build_time": _now()},
            "progress": {"job_statistics": self.statistics},
            "runtime_parameters": self.parameters,
            "unrecognized_spec": {},
        }
        if self.alias is not None:
            result["alias"] = self.alias
        if self.finish_time is not None:
            result["finish_time"] = self.finish_time
        if self.state in _FINISHED:
            result["result"] = {"error": self.error} if self.error is not None else {}
        return result


class JobFailed(Exception):
    pass


class OperationAborted(Exception):
    pass


def move_fds(mapping):
    """Child side: the pipe ends go to their target descriptors."""

    def prepare():
        staged = {}
        for target, source in mapping.items():
            # Staged above every target, so that no target overwrites a staged copy.
            staged[target] = fcntl.fcntl(source, fcntl.F_DUPFD, 100)
        for target, source in staged.items():
            os.dup2(source, target)
            os.close(source)

    return prepare


class FakeOperations(object):
    def __init__(self, proxy):
        self.proxy = proxy
        self.cluster = proxy.cluster
        self.operations = {}
        self.root = tempfile.mkdtemp(prefix="zr_fake_jobs")
        self.hold_types = {}
        self.hold_ids = set()
        self.refuse_starts = 0
        self.refuse_code = 202
        # compression codec -> the compression ratio of tables written with it
        self.compression_ratios = {}
        self.max_active = 0
        self.base_environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        self._register()

    # Set-up.

    def hold(self, operation_type, run_jobs=True):
        """Operations of this type stay running until `release` or an abort (without
        running their jobs unless `run_jobs`)."""
        self.hold_types[operation_type] = run_jobs

    def release(self, operation_id):
        self.operations[operation_id].released.set()

    def close(self):
        for operation in list(self.operations.values()):
            operation.aborted.set()
            operation.released.set()
        for operation in list(self.operations.values()):
            if operation.thread is not None:
                operation.thread.join(10)
        shutil.rmtree(self.root, ignore_errors=True)

    def _register(self):
        proxy = self.proxy
        structured = "structured"
        proxy.command("start_operation", self.start_operation, output_type=structured, is_volatile=True)
        proxy.command("get_operation", self.get_operation, output_type=structured)
        proxy.command("list_operations", self.list_operations, output_type=structured)
        for name in ("abort_operation", "complete_operation", "suspend_operation", "resume_operation", "update_operation_parameters", "abort_job", "dump_job_context"):
            proxy.command(name, getattr(self, name), is_volatile=True)
        proxy.command("list_jobs", self.list_jobs, output_type=structured)
        proxy.command("get_job", self.get_job, output_type=structured)
        proxy.command("get_job_spec", self.get_job_spec, output_type=structured)
        proxy.command("get_job_input_paths", self.get_job_input_paths, output_type=structured)
        proxy.command("get_job_stderr", self.get_job_stderr, output_type="binary")
        proxy.command("get_job_input", self.get_job_input, output_type="binary", is_heavy=True)
        proxy.command("get_job_fail_context", self.get_job_input, output_type="binary", is_heavy=True)

    # Commands.

    def _operation(self, params):
        if "operation_alias" in params:
            for operation in self.operations.values():
                if operation.alias == str(params["operation_alias"]):
                    return operation
            raise FakeError(1915, "No such operation %s" % params["operation_alias"])
        operation = self.operations.get(str(params.get("operation_id")))
        if operation is None:
            raise FakeError(1915, "No such operation %s" % params.get("operation_id"))
        return operation

    def start_operation(self, params, input=None):
        if self.refuse_starts > 0:
            self.refuse_starts -= 1
            raise FakeError(self.refuse_code, "Limit for the number of concurrent operations has been reached")
        type = str(params["operation_type"])
        spec = _plain(params["spec"])
        raw_spec = params["spec"]
        transaction_id = params.get("transaction_id")
        if transaction_id in (None, NULL_TRANSACTION):
            transaction_id = None
        operation = FakeOperation(self.cluster.new_id(), type, spec, transaction_id, "root")
        operation.raw_spec = raw_spec
        self.operations[operation.id] = operation
        active = [other for other in self.operations.values() if other.state not in _FINISHED]
        self.max_active = max(self.max_active, len(active))
        operation.thread = threading.Thread(target=self._run, args=(operation,), name="FakeOperation", daemon=True)
        operation.thread.start()
        return {"operation_id": operation.id}

    def get_operation(self, params, input=None):
        operation = self._operation(params)
        attributes = operation.attributes()
        names = params.get("attributes")
        if names is not None:
            attributes = dict((name, attributes[name]) for name in names if name in attributes)
        return attributes

    def list_operations(self, params, input=None):
        operations = sorted(self.operations.values(), key=lambda operation: operation.start_time)
        state = params.get("state")
        if state is not None:
            operations = [operation for operation in operations if operation.state == str(state)]
        records = [dict((key, value) for key, value in operation.attributes().items() if key in ("id", "type", "state", "start_time")) for operation in operations]
        return {"operations": records, "incomplete": False}

    def abort_operation(self, params, input=None):
        operation = self._operation(params)
        if operation.state not in _FINISHED:
            operation.aborted.set()
            self._kill_jobs(operation)
        return None

    def complete_operation(self, params, input=None):
        operation = self._operation(params)
        operation.completed_by_request = True
        operation.released.set()
        self._kill_jobs(operation)
        return None

    def suspend_operation(self, params, input=None):
        self._operation(params).suspended = True

    def resume_operation(self, params, input=None):
        self._operation(params).suspended = False

    def update_operation_parameters(self, params, input=None):
        self._operation(params).parameters.update(_plain(params["parameters"]))

    def _job(self, job_id):
        for operation in self.operations.values():
            for job in operation.jobs:
                if job.id == str(job_id):
                    return job
        raise FakeError(203, "No such job %s" % job_id)

    def list_jobs(self, params, input=None):
        operation = self._operation(params)
        jobs = [job.record() for job in operation.jobs]
        state = params.get("job_state")
        if state is not None:
            jobs = [job for job in jobs if job["state"] == str(state)]
        if params.get("with_stderr"):
            jobs = [job for job in jobs if "stderr_size" in job]
        return {"jobs": jobs, "state_counts": operation.progress()}

    def get_job(self, params, input=None):
        return self._job(params["job_id"]).record()

    def get_job_spec(self, params, input=None):
        job = self._job(params["job_id"])
        return {"job_spec": {"type": job.type, "operation_id": job.operation.id}}

    def get_job_input_paths(self, params, input=None):
        job = self._job(params["job_id"])
        return [path for path in job.operation.raw_spec.get("input_table_paths", [])]

    def get_job_stderr(self, params, input=None):
        return Raw(self._job(params["job_id"]).stderr)

    def get_job_input(self, params, input=None):
        return Raw(self._job(params["job_id"]).input)

    def abort_job(self, params, input=None):
        job = self._job(params["job_id"])
        if job.process is not None and job.process.poll() is None:
            job.process.kill()

    def dump_job_context(self, params, input=None):
        job = self._job(params["job_id"])
        self.cluster.create({"path": params["path"], "type": "file", "recursive": True, "ignore_existing": True})
        self.cluster.write_file({"path": params["path"]}, job.input)

    # Running.

    def _kill_jobs(self, operation):
        for job in operation.jobs:
            if job.process is not None and job.process.poll() is None:
                try:
                    os.killpg(job.process.pid, 9)
                except OSError:
                    pass

    def _finish(self, operation, state, error=None):
        with self.cluster.lock:
            operation.state = state
            operation.error = error
            operation.finish_time = _now()

    def _run(self, operation):
        try:
            time.sleep(0.01)
            operation.state = "running"
            runner = getattr(self, "_run_" + operation.type, None)
            if runner is None:
                raise FakeError(1, "Operation type %s is not supported by the fake proxy" % operation.type)
            held = operation.type in self.hold_types or operation.id in self.hold_ids
            if not held or self.hold_types.get(operation.type, True):
                runner(operation)
            if held:
                while not operation.released.wait(0.02):
                    if operation.aborted.is_set():
                        raise OperationAborted()
            if operation.aborted.is_set():
                raise OperationAborted()
            self._finish(operation, "completed")
        except OperationAborted:
            for job in operation.jobs:
                if job.state == "running":
                    job.state = "aborted"
            self._finish(operation, "aborted", {"code": 1, "message": "Operation aborted by user request"})
        except JobFailed as failed:
            job_error = failed.args[0]
            self._finish(
                operation, "failed", {"code": 1, "message": "Operation has failed", "inner_errors": [job_error]}
            )
        except FakeError as error:
            self._finish(operation, "failed", error.body())
        except Exception as error:
            self._finish(operation, "failed", {"code": 1, "message": "Fake operation crashed: %r" % (error,)})

    # Tables.

    def _input_rows(self, operation, paths, sampling_rate=None):
        """[(table index, row index, row)] of the input tables."""
        result = []
        with self.cluster.lock:
            tree, _ = self.cluster.tree_of({"transaction_id": operation.transaction_id})
            for table_index, path in enumerate(paths):
                resolved, _ = self.cluster.resolve(tree, path)
                node = self.cluster.node(tree, resolved)
                for _, row_index, row in select_rows(node, _attributes_of(path)):
                    if sampling_rate is not None and random.random() >= sampling_rate:
                        continue
                    result.append((table_index, row_index, copy.deepcopy(row)))
        return result

    def _write_output(self, operation, path, rows, sorted_by=None):
        append = bool(_attributes_of(path).get("append", False))
        with self.cluster.lock:
            self.cluster.write_rows(path, rows, append=append, transaction_id=operation.transaction_id)
            tree, transaction = self.cluster.tree_of({"transaction_id": operation.transaction_id})
            resolved, _ = self.cluster.resolve(tree, path)
            node = self.cluster._writable(tree, transaction, resolved)
            codec = node.attributes.get("compression_codec")
            if codec in self.compression_ratios:
                node.attributes["compression_ratio"] = self.compression_ratios[codec]
            if sorted_by is not None:
                node.attributes["sorted"] = True
                node.attributes["sorted_by"] = list(sorted_by)
            else:
                node.attributes.pop("sorted", None)
                node.attributes.pop("sorted_by", None)

    def _run_merge(self, operation):
        spec = operation.raw_spec
        inputs = _flatten_paths(spec["input_table_paths"])
        output = spec["output_table_path"]
        mode = str(spec.get("mode", "ordered"))
        rows = [row for _, _, row in self._input_rows(operation, inputs)]
        sorted_by = None
        if mode == "sorted":
            sorted_by = list(spec.get("merge_by") or self._sorted_by(operation, inputs[0]))
            rows.sort(key=lambda row: [str(row.get(column)) for column in sorted_by])
        self._write_output(operation, output, rows, sorted_by)

    def _sorted_by(self, operation, path):
        with self.cluster.lock:
            tree, _ = self.cluster.tree_of({"transaction_id": operation.transaction_id})
            resolved, _ = self.cluster.resolve(tree, path)
            return list(self.cluster.node(tree, resolved).attributes.get("sorted_by") or [])

    def _run_sort(self, operation):
        spec = operation.raw_spec
        sort_by = [str(column) for column in spec["sort_by"]]
        rows = [row for _, _, row in self._input_rows(operation, _flatten_paths(spec["input_table_paths"]))]
        rows.sort(key=lambda row: _sort_key(row, sort_by))
        self._write_output(operation, spec["output_table_path"], rows, sort_by)

    def _run_erase(self, operation):
        path = operation.raw_spec["table_path"]
        erased = set(row_index for _, row_index, _ in self._input_rows(operation, [path]))
        whole = TablePathText(path)
        all_rows = self._input_rows(operation, [whole])
        self._write_output(operation, whole, [row for _, index, row in all_rows if index not in erased])

    # User jobs.

    def _job_files(self, operation, section, sandbox):
        with self.cluster.lock:
            tree, _ = self.cluster.tree_of({"transaction_id": operation.transaction_id})
            for path in section.get("file_paths", []) or []:
                attributes = _attributes_of(path)
                resolved, _ = self.cluster.resolve(tree, path)
                node = self.cluster.node(tree, resolved)
                name = str(attributes.get("file_name") or node.attributes.get("file_name") or resolved.rsplit("/", 1)[-1])
                target = os.path.join(sandbox, name)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as stream:
                    stream.write(node.data if node.type == "file" else node.data.dump(("json",)))
                if attributes.get("executable") or node.attributes.get("executable"):
                    os.chmod(target, 0o755)

    def _run_job(self, operation, section, job_type, input_data, output_count, job_index=0):
        job = FakeJob(self.cluster.new_id(), operation, job_type, len(operation.jobs))
        job.input = input_data
        operation.jobs.append(job)
        sandbox = tempfile.mkdtemp(prefix="job_", dir=self.root)
        try:
            self._job_files(operation, section, sandbox)
            if int(section.get("tmpfs_size") or 0) > 0 and section.get("tmpfs_path") == "tmpfs":
                os.makedirs(os.path.join(sandbox, "tmpfs"), exist_ok=True)
            environment = dict(self.base_environment)
            environment.update(dict((str(key), str(value)) for key, value in (section.get("environment") or {}).items()))
            environment.update(
                {
                    "ZR_OPERATION_ID": operation.id,
                    "ZR_JOB_ID": job.id,
                    "ZR_JOB_INDEX": str(job_index),
                    "ZR_START_ROW_INDEX": "0",
                    "HOME": sandbox,
                }
            )
            kamr = bool(section.get("use_kamr_descriptors"))
            descriptors = [index + 3 if kamr else 3 * index + 1 for index in range(output_count)]
            pipes = {}
            for descriptor in descriptors + ([5] if 5 not in descriptors else []):
                pipes[descriptor] = os.pipe()
            mapping = dict((descriptor, write) for descriptor, (read, write) in pipes.items())
            job.process = subprocess.Popen(
                ["/bin/bash", "-c", str(section["command"])],
                cwd=sandbox,
                env=environment,
                stdin=subprocess.PIPE,
                stderr=subprocess.PIPE,
                stdout=None if 1 in mapping else subprocess.DEVNULL,
                preexec_fn=move_fds(mapping),
                pass_fds=sorted(mapping),
                close_fds=True,
                start_new_session=True,
            )
            for read, write in pipes.values():
                os.close(write)
            outputs = {}
            readers = []
            for descriptor, (read, _) in pipes.items():
                readers.append(_reader(read, outputs, descriptor))
            stderr = {}
            readers.append(_reader(job.process.stderr.fileno(), stderr, "stderr", close=False))
            writer = threading.Thread(target=_feed, args=(job.process.stdin, input_data), daemon=True)
            writer.start()
            while job.process.poll() is None:
                if operation.aborted.is_set():
                    self._kill_jobs(operation)
                time.sleep(0.01)
            for reader in readers:
                reader.join()
            writer.join()
            job.stderr = stderr.get("stderr", b"")
            job.statistics = outputs.get(5, b"") if 5 not in descriptors else b""
            if operation.aborted.is_set():
                job.state = "aborted"
                raise OperationAborted()
            if job.process.returncode != 0:
                job.state = "failed"
                job.error = {"code": 1, "message": "Process exited with code %d" % job.process.returncode, "attributes": {}}
                raise JobFailed(job.error)
            job.state = "completed"
            return [outputs.get(descriptor, b"") for descriptor in descriptors]
        finally:
            shutil.rmtree(sandbox, ignore_errors=True)

    @staticmethod
    def _control_attributes(spec, job_io_key, section):
        attributes = dict(((spec.get(job_io_key) or {}).get("control_attributes") or {}))
        if section.get("enable_input_table_index"):
            attributes["enable_table_index"] = True
        return attributes

    @staticmethod
    def _serialize(indexed_rows, input_format, control_attributes, group_key=None):
        """The job's input: rows with the control rows its job I/O asks for."""
        key = format_key(input_format)
        rows = []
        current_table = None
        last_group = _NO_GROUP
        expect_row_index = None
        for table_index, row_index, row in indexed_rows:
            attributes = {}
            if control_attributes.get("enable_table_index") and table_index != current_table:
                attributes["table_index"] = table_index
            if control_attributes.get("enable_row_index") and (table_index != current_table or row_index != expect_row_index):
                attributes["row_index"] = row_index
            if group_key is not None and control_attributes.get("enable_key_switch"):
                group = group_key(row)
                if last_group is not _NO_GROUP and group != last_group:
                    attributes["key_switch"] = True
                last_group = group
            if attributes:
                rows.append(control_row(key, attributes))
            current_table = table_index
            expect_row_index = row_index + 1
            rows.append(row)
        return dump_rows(key, rows)

    def _user_job_rows(self, operation, section, job_type, indexed_rows, output_count, control_attributes, group_key=None, job_count=1):
        """Runs the section's jobs over the rows; the output data per table, in job order."""
        outputs = [[] for _ in range(output_count)]
        slices = _split(indexed_rows, job_count, group_key)
        for index, part in enumerate(slices):
            data = self._serialize(part, section.get("input_format"), control_attributes, group_key)
            for table, output in enumerate(self._run_job(operation, section, job_type, data, output_count, index)):
                outputs[table].append(output)
        key = format_key(section.get("output_format"))
        return [[row for data in per_table for row in load_rows(key, data)] for per_table in outputs]

    def _run_map(self, operation):
        spec = operation.raw_spec
        section = spec["mapper"]
        inputs = _flatten_paths(spec["input_table_paths"])
        outputs = _flatten_paths(spec.get("output_table_paths"))
        indexed = self._input_rows(operation, inputs)
        tables = self._user_job_rows(
            operation, section, "map", indexed, len(outputs), self._control_attributes(spec, "job_io", section),
            job_count=int(spec.get("job_count") or 1),
        )
        for path, rows in zip(outputs, tables):
            self._write_output(operation, path, rows)

    def _run_reduce(self, operation):
        spec = operation.raw_spec
        section = spec["reducer"]
        inputs = _flatten_paths(spec["input_table_paths"])
        outputs = _flatten_paths(spec.get("output_table_paths"))
        sort_by = [str(column) for column in spec.get("sort_by") or spec.get("reduce_by") or []]
        reduce_by = [str(column) for column in spec.get("reduce_by") or spec.get("join_by") or sort_by]
        indexed = sorted(self._input_rows(operation, inputs), key=lambda item: _sort_key(item[2], sort_by))
        tables = self._user_job_rows(
            operation, section, "partition_reduce", indexed, len(outputs), self._control_attributes(spec, "job_io", section),
            group_key=_group_key(reduce_by), job_count=int(spec.get("job_count") or 1),
        )
        for path, rows in zip(outputs, tables):
            self._write_output(operation, path, rows)

    def _run_map_reduce(self, operation):
        spec = operation.raw_spec
        inputs = _flatten_paths(spec["input_table_paths"])
        outputs = _flatten_paths(spec.get("output_table_paths"))
        sort_by = [str(column) for column in spec["sort_by"]]
        reduce_by = [str(column) for column in spec["reduce_by"]]
        mapper_output_count = int(spec.get("mapper_output_table_count") or 0)
        sampling_rate = ((spec.get("map_job_io") or {}).get("table_reader") or {}).get("sampling_rate")
        indexed = self._input_rows(operation, inputs, sampling_rate)
        mapper = spec.get("mapper")
        if mapper and mapper.get("command"):
            tables = self._user_job_rows(
                operation, mapper, "partition_map", indexed, 1 + mapper_output_count,
                self._control_attributes(spec, "map_job_io", mapper), job_count=int(spec.get("map_job_count") or 1),
            )
            for path, rows in zip(outputs[:mapper_output_count], tables[1:]):
                self._write_output(operation, path, rows)
            intermediate = [(0, index, row) for index, row in enumerate(tables[0])]
        else:
            intermediate = indexed
        intermediate.sort(key=lambda item: _sort_key(item[2], sort_by))
        reducer = spec["reducer"]
        reduce_outputs = outputs[mapper_output_count:]
        control = self._control_attributes(spec, "reduce_job_io", reducer)
        if not (mapper and mapper.get("command")):
            control["enable_table_index"] = control.get("enable_table_index") or bool(
                ((spec.get("map_job_io") or {}).get("control_attributes") or {}).get("enable_table_index")
            )
        tables = self._user_job_rows(
            operation, reducer, "partition_reduce", intermediate, len(reduce_outputs), control,
            group_key=_group_key(reduce_by), job_count=int(spec.get("partition_count") or 1),
        )
        for path, rows in zip(reduce_outputs, tables):
            self._write_output(operation, path, rows)

    def _run_vanilla(self, operation):
        spec = operation.raw_spec
        threads = []
        failures = []

        def run(task, index):
            try:
                self._run_job(operation, task, "vanilla", b"", 0, index)
            except (JobFailed, OperationAborted) as error:
                failures.append(error)

        for name, task in (spec.get("tasks") or {}).items():
            for index in range(int(task.get("job_count") or 1)):
                thread = threading.Thread(target=run, args=(task, index), daemon=True)
                thread.start()
                threads.append(thread)
        for thread in threads:
            thread.join()
        for failure in failures:
            raise failure


_NO_GROUP = object()


class TablePathText(str):
    """A path without its ranges and columns (the whole table)."""

    def __new__(cls, path):
        return str.__new__(cls, str(path))


def _sort_key(row, columns):
    return [(row.get(column) is not None, str(type(row.get(column))), row.get(column)) for column in columns]


def _group_key(columns):
    return lambda row: tuple(row.get(column) for column in columns)


def _split(indexed_rows, job_count, group_key):
    if job_count <= 1 or not indexed_rows:
        return [indexed_rows]
    size = max(1, (len(indexed_rows) + job_count - 1) // job_count)
    parts = []
    current = []
    for item in indexed_rows:
        if len(current) >= size and (group_key is None or group_key(item[2]) != group_key(current[-1][2])):
            parts.append(current)
            current = []
        current.append(item)
    if current:
        parts.append(current)
    return parts


def _reader(fd, outputs, key, close=True):
    def read():
        pieces = []
        while True:
            piece = os.read(fd, 65536)
            if not piece:
                break
            pieces.append(piece)
        outputs[key] = b"".join(pieces)
        if close:
            os.close(fd)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread


def _feed(stream, data):
    try:
        stream.write(data)
        stream.close()
    except (BrokenPipeError, OSError):
        pass

