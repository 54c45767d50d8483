"""What the job-side runner needs to feed rows through a callable: the row's
control attributes (`Context`), output streams on file descriptors, guarded
standard streams, grouping of reducer input by key, and the protection of the
output descriptors from what user code prints."""

import itertools
import os
import sys

from zr.common import ZrError



class ZrStandardStreamAccessError(ZrError):
    """Standard input or output used by a job that does not own them."""


class Context(object):
    """The control attributes of the row being processed."""

    def __init__(self, table_index=None, row_index=None, range_index=None, tablet_index=None):
        self.table_index = table_index
        self.row_index = row_index
        self.range_index = range_index
        self.tablet_index = tablet_index


class FDOutputStream(object):
    """Buffered writing of bytes to a file descriptor."""

    _BUFFER_SIZE = 64 * 1024

    def __init__(self, fd):
        self.fd = fd
        self._buffer = bytearray()

    def write(self, data):
        """Buffers `data`; a full buffer is written out."""
        self._buffer += data
        if len(self._buffer) >= self._BUFFER_SIZE:
            self.flush()

    def flush(self):
        """Writes the whole buffer to the descriptor."""
        view = memoryview(bytes(self._buffer))
        self._buffer = bytearray()
        while view:
            written = os.write(self.fd, view)
            view = view[written:]

    def close(self):
        """Flushes and closes the descriptor."""
        self.flush()
        os.close(self.fd)

    def dup(self):
        """A stream on a duplicate of the descriptor (flushed first)."""
        self.flush()
        return FDOutputStream(os.dup(self.fd))


def output_descriptor(table_index, use_kamr_descriptors):
    """The descriptor a job writes the table `table_index` to: 3 + index with kamr descriptors, else
    3 * index + 1."""
    return table_index + 3 if use_kamr_descriptors else 3 * table_index + 1


class StreamWrapper(object):
    """A standard stream that a job must not read or write."""

    _ALLOWED = ("fileno", "isatty", "tell", "encoding", "name", "mode", "close", "flush")

    def __init__(self, original_stream):
        self._original_stream = original_stream

    def __getattr__(self, name):
        if name in self._ALLOWED:
            return getattr(self._original_stream, name)
        raise ZrStandardStreamAccessError("Stdin, stdout are inaccessible for Python operations without raw_io attribute")

    def __iter__(self):
        raise ZrStandardStreamAccessError("Stdin, stdout are inaccessible for Python operations without raw_io attribute")


class WrappedStreams(object):
    def __init__(self, wrap_stdin=True, wrap_stdout=True):
        self.wrap_stdin = wrap_stdin
        self.wrap_stdout = wrap_stdout
        self._saved = None

    def __enter__(self):
        self._saved = (sys.stdin, sys.stdout)
        if self.wrap_stdin:
            sys.stdin = StreamWrapper(sys.stdin)
        if self.wrap_stdout:
            sys.stdout = StreamWrapper(sys.stdout)
        return self

    def __exit__(self, *args):
        sys.stdin, sys.stdout = self._saved
        return False


def convert_callable_to_generator(func):
    """The job function as a generator function: a function that returns None yields nothing; one that
    returns something other than an iterator raises ZrError."""
    def generator(*args, **kwargs):
        result = func(*args, **kwargs)
        if result is None:
            return
        if not hasattr(result, "__next__") and not hasattr(result, "send"):
            raise ZrError(
                'Non-yielding operation function should return generator or None. Did you mean "yield" instead of "return"?'
            )
        for item in result:
            yield item

    return generator


def _empty_generator():
    return
    yield


def extract_operation_methods(operation, context, with_brisk_schemas, brisk_input_schemas, brisk_output_schemas):
    """(start, run, finish): the object's start and finish methods as generators
    (empty when absent) and the call with the keyword arguments that apply."""
    start = convert_callable_to_generator(operation.start) if hasattr(operation, "start") else _empty_generator
    finish = convert_callable_to_generator(operation.finish) if hasattr(operation, "finish") else _empty_generator
    kwargs = {}
    if context is not None:
        kwargs["context"] = context
    if with_brisk_schemas:
        kwargs["brisk_input_schemas"] = brisk_input_schemas
        kwargs["brisk_output_schemas"] = brisk_output_schemas
    call = convert_callable_to_generator(operation)

    def run(*args):
        return call(*args, **kwargs)

    return start, run, finish


_PROTECTIONS = ("redirect_to_stderr", "drop", "close", "none")


def apply_stdout_fd_protection(output_streams, protection_type):
    """Keeps user code and native libraries that print on standard output from
    corrupting table output: output streams on descriptors 0 and 1 move to
    duplicates, then descriptor 1 becomes standard error, the null device, or
    stays closed."""
    if protection_type not in _PROTECTIONS:
        raise ZrError("Incorrect stdout_fd_protection: {0}".format(protection_type))
    if protection_type == "none":
        return output_streams
    sys.stdout.flush()
    result = []
    for stream in output_streams:
        if stream.fd in (0, 1):
            moved = stream.dup()
            os.close(stream.fd)
            stream = moved
        result.append(stream)
    if protection_type == "redirect_to_stderr":
        os.dup2(2, 1)
    elif protection_type == "drop":
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    return result


def check_job_environment_variables():
    """Warns on stderr when the job's environment lacks the operation's and job's ids."""
    for name in ("ZR_OPERATION_ID", "ZR_JOB_ID", "ZR_JOB_INDEX"):
        if name not in os.environ:
            sys.stderr.write(
                "Warning! {0} is not set. If this job is not run manually for testing purposes then this is a bug.\n".format(name)
            )


def update_context(context, rows):
    """Takes the current control attributes from the row stream."""
    if context is None:
        return
    table_index = rows.get_table_index() if hasattr(rows, "get_table_index") else None
    if table_index is not None:
        context.table_index = table_index
    if hasattr(rows, "get_row_index"):
        context.row_index = rows.get_row_index()
    if hasattr(rows, "get_range_index"):
        context.range_index = rows.get_range_index()
    if hasattr(rows, "get_tablet_index"):
        context.tablet_index = rows.get_tablet_index()


class _KeySwitchGroups(object):
    def __init__(self, rows, extract_key, context):
        self._rows = rows
        self._extract_key = extract_key
        self._context = context
        self._current = None
        self._pending = self._read()

    def _read(self):
        try:
            row = next(self._rows)
        except StopIteration:
            return None
        update_context(self._context, self._rows)
        return row

    def _group(self, first):
        yield first
        while True:
            row = self._read()
            if row is None:
                return
            if self._rows.get_key_switch():
                self._pending = row
                return
            yield row

    def __iter__(self):
        while True:
            if self._current is not None:
                for _ in self._current:
                    pass
                self._current = None
            if self._pending is None:
                return
            first, self._pending = self._pending, None
            self._current = self._group(first)
            yield self._extract_key(first), self._current


def group_by_key_switch(rows, extract_key_by_group_by, context=None):
    """(key, rows) pairs, a new group at every key switch of the row stream; asking
    for the next group first exhausts the previous one."""
    return iter(_KeySwitchGroups(iter(rows), extract_key_by_group_by, context))


def group_by_key(rows, extract_key_by_group_by, context=None):
    """(key, rows) pairs of consecutive rows with equal keys."""

    def with_context():
        for row in rows:
            update_context(context, rows)
            yield row

    return itertools.groupby(with_context(), key=extract_key_by_group_by)


def group_structured_rows_by_key_switch(structured_iterator):
    """Groups of a structured (typed) row iterator, cut at its key switches."""

    class _Group(object):
        def __init__(self, owner, first):
            self._owner = owner
            self._first = first

        def __iter__(self):
            for row, _ in self.with_context():
                yield row

        def with_context(self):
            yield self._first, self._owner._iterator
            while True:
                row = self._owner._read()
                if row is None:
                    return
                if self._owner._iterator.get_key_switch():
                    self._owner._pending = row
                    return
                yield row, self._owner._iterator

    class _Groups(object):
        def __init__(self, iterator):
            self._iterator = iterator
            self._pending = self._read()

        def _read(self):
            try:
                return next(self._iterator)
            except StopIteration:
                return None

        def __iter__(self):
            while self._pending is not None:
                first, self._pending = self._pending, None
                group = _Group(self, first)
                yield group
                if self._pending is None:
                    for _ in group.with_context():
                        pass

    return iter(_Groups(structured_iterator))
