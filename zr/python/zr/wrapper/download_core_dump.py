"""Downloading the core dumps of an operation's jobs from its core table, plain
or in the sparse form (pages of data and skipped runs of zeros)."""

import os
import struct

import zr.logger as logger
from zr.common import ZrError

from .kpath import TablePath

SPARSE_PAGE_SIZE = 65536
SPARSE_RECORD_SIZE = 1 + SPARSE_PAGE_SIZE


def get_core_table_path(operation_id, client=None):
    """The core table of the operation; one without raises ZrError."""
    from .operation_commands import get_operation_attributes

    spec = get_operation_attributes(operation_id, fields=["spec"], client=client).get("spec", {})
    if "core_table_path" not in spec:
        raise ZrError("Operation {0} does not have a specified core_table_path".format(operation_id))
    return spec["core_table_path"]


def get_core_infos(job_id, operation_id=None, client=None):
    """The core dump descriptions of the job; a job without raises ZrError."""
    from .job_commands import list_jobs

    for job in list_jobs(operation_id, client=client)["jobs"]:
        if str(job["id"]) == str(job_id):
            if "core_infos" not in job:
                break
            return list(job["core_infos"])
    raise ZrError(
        "Operation {0} node is inconsistent with the core table: job {1} has no core infos".format(operation_id, job_id)
    )


def _text(value):
    if isinstance(value, bytes):
        return value.decode("latin-1")
    return value


def _data(value):
    if isinstance(value, str):
        return value.encode("latin-1")
    return value


class CoreDumpWriter(object):
    """Writes the rows of one job's cores into files "core.<executable>.<pid>"
    (with infos) or "core.<index>"."""

    def __init__(self, job_id, core_infos, core_indices, output_directory, sparse):
        self.job_id = job_id
        self.core_infos = core_infos
        self.core_indices = core_indices
        self.output_directory = output_directory
        self.sparse = sparse
        self.current_index = None
        self.current_file = None
        self.current_size = 0
        self.buffer = b""
        self.corrupted = False
        self.written = []
        self.sizes = {}

    def _file_name(self, index):
        if self.core_infos is not None and index < len(self.core_infos):
            info = self.core_infos[index]
            # The executable's name comes from the job: it names a file here, never a path.
            executable = str(_text(info.get("executable_name"))).replace(os.sep, "_").replace("\0", "_")
            return "core.{0}.{1}".format(executable, info.get("process_id"))
        return "core.{0}".format(index)

    def _open(self, index):
        self._close()
        self.current_index = index
        path = os.path.join(self.output_directory, self._file_name(index))
        self.current_file = open(path, "wb")
        self.current_size = 0
        self.buffer = b""
        self.corrupted = False
        self.written.append((index, path))

    def _process_records(self, final):
        while len(self.buffer) > SPARSE_RECORD_SIZE or (final and self.buffer):
            record = self.buffer[:SPARSE_RECORD_SIZE]
            marker = record[:1]
            if final and len(self.buffer) <= SPARSE_RECORD_SIZE:
                if marker != b"1":
                    logger.error("Sparse core dump is corrupted")
                    self.corrupted = True
                    self.buffer = b""
                    return
                self.current_file.write(record[1:])
                self.current_size += len(record) - 1
                self.buffer = b""
                return
            self.buffer = self.buffer[SPARSE_RECORD_SIZE:]
            if marker == b"1":
                self.current_file.write(record[1:])
                self.current_size += SPARSE_PAGE_SIZE
            elif marker == b"0":
                (length,) = struct.unpack("<Q", record[1:9])
                self.current_file.seek(length, os.SEEK_CUR)
                self.current_size += length
            else:
                logger.error("Sparse core dump is corrupted")
                self.corrupted = True
                self.buffer = b""
                return

    def feed(self, index, data):
        """Appends a piece of the core dump `index` to its file (sparse data expanded in place); the pieces of a
        corrupted dump are dropped."""
        if index != self.current_index:
            self._open(index)
        if self.corrupted:
            return
        if self.sparse:
            self.buffer += data
            self._process_records(final=False)
        else:
            self.current_file.write(data)
            self.current_size += len(data)

    def _close(self):
        if self.current_file is None:
            return
        if self.sparse and not self.corrupted:
            self._process_records(final=True)
        self.current_file.truncate(self.current_size)
        self.current_file.close()
        self.sizes[self.current_index] = self.current_size
        if self.core_infos is not None and self.current_index < len(self.core_infos):
            expected = self.core_infos[self.current_index].get("size")
            if expected is not None and expected != self.current_size:
                logger.error(
                    "Core dump %s has size %s, expected %s", self.current_index, self.current_size, expected
                )
        self.current_file = None

    def finish(self):
        """Closes the last file, logs the dumps that never arrived and the sizes written; returns the paths of the
        files."""
        self._close()
        if self.core_infos is not None:
            expected = self.core_indices if self.core_indices is not None else range(len(self.core_infos))
            for index in expected:
                if index not in self.sizes and "error" not in self.core_infos[index]:
                    logger.error("Core dump with index %s is missing in the core table", index)
        total = sum(self.sizes.values())
        usage = sum(os.stat(path).st_blocks * 512 for _, path in self.written)
        logger.info(
            "{0} core(-s) written, total size is {1} bytes, actual disk usage is {2} bytes".format(
                len(self.written), total, usage
            )
        )
        return [path for _, path in self.written]


def _rows_format():
    import zr.kson as kson

    from .format import JsonFormat, KsonFormat

    if kson.TYPE == "BINARY":
        return KsonFormat(encoding=None)
    return JsonFormat(encoding=None)


def download_core_dump(output_directory, job_id=None, operation_id=None, core_table_path=None, core_indices=None, client=None):
    """Writes the cores of a job (by default the first job of the core table) into
    `output_directory`; returns the paths of the files written."""
    from .cedar_commands import get_attribute
    from .table_commands import read_table

    if core_table_path is None:
        if operation_id is None:
            raise ZrError("At least one of operation_id and core_table_path should be specified")
        core_table_path = get_core_table_path(operation_id, client=client)
    if core_indices is not None and job_id is None:
        raise ZrError("core_indices could not be specified without specifying job_id")
    sparse = get_attribute(core_table_path, "sparse", default=False, client=client)
    if job_id is None:
        ranges = None
    elif core_indices is None:
        ranges = [{"exact": {"key": [job_id]}}]
    else:
        ranges = [{"exact": {"key": [job_id, index]}} for index in core_indices]
    path = TablePath(core_table_path, ranges=ranges, client=client)
    rows = read_table(path, format=_rows_format(), raw=False, client=client)

    def decoded(row):
        return dict((_text(key), value if _text(key) == "data" else _text(value)) for key, value in row.items())

    rows = (decoded(row) for row in rows)
    first = next(rows, None)
    if first is None:
        raise ZrError("Table {0} is empty".format(core_table_path))
    if job_id is None:
        job_id = first["job_id"]

    core_infos = None
    if operation_id is not None:
        core_infos = get_core_infos(job_id, operation_id, client=client)
        for index, info in enumerate(core_infos):
            if "error" in info:
                logger.error("Core dump with index {0} was not saved due to the following error: {1}".format(index, info["error"]))
    else:
        logger.warning("Operation id is not specified; core dump names will lack executable names")

    writer = CoreDumpWriter(job_id, core_infos, core_indices, output_directory, sparse)

    def job_rows():
        yield first
        for row in rows:
            yield row

    for row in job_rows():
        if row["job_id"] != job_id:
            break
        index = row.get("core_index", row.get("core_id"))
        writer.feed(int(index), _data(row["data"]))
    return writer.finish()
