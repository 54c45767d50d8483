"""Entry point of the ZR job that runs one child zivozer.

The job's standard error carries one JSON record a line: {"type": "log" |
"result", "value": text}. Whatever libraries write to descriptor 2 goes to the
file "stderr" of the job's directory instead.
"""

import json
import logging
import os
import sys
import traceback

import jsonpickle
from google.protobuf import json_format

BASIC_FORMAT = logging.BASIC_FORMAT


def remap_fd(fp, path):
    """Points descriptor fp at the file `path`; returns a new stream on the
    descriptor's former target."""
    saved = os.fdopen(os.dup(fp.fileno()), "w", encoding="utf-8", errors="backslashreplace")
    target = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    fp.flush()
    os.dup2(target, fp.fileno())
    os.close(target)
    return saved


def emit_record(stream, type, value):
    stream.write(json.dumps({"type": type, "value": value}) + "\n")
    stream.flush()


def _log_record_value(record, formatted):
    attributes = dict(vars(record))
    attributes["msg"] = formatted
    attributes["args"] = None
    attributes.pop("exc_info", None)
    return jsonpickle.encode(attributes, unpicklable=False)


class JsonStreamHandler(logging.StreamHandler):
    """Writes each log record as a "log" record."""

    def emit(self, record):
        try:
            emit_record(self.stream, "log", _log_record_value(record, self.format(record)))
        except Exception:
            self.handleError(record)


def setup_logging(stream):
    handler = JsonStreamHandler(stream)
    handler.setFormatter(logging.Formatter(BASIC_FORMAT))
    root = logging.getLogger()
    root.setLevel(logging.DEBUG)
    root.addHandler(handler)
    zr_logger = logging.getLogger("Zr")
    try:
        import zr.logger

        zr_logger = zr.logger.LOGGER
    except ImportError:
        pass
    if zr_logger is not root:
        zr_logger.addHandler(handler)
    return handler


def _install_excepthook(stream):
    def hook(exc_type, exc, tb):
        for line in "".join(traceback.format_exception(exc_type, exc, tb)).splitlines():
            emit_record(stream, "log", line)

    sys.excepthook = hook


def main():
    stream = remap_fd(sys.stderr, "stderr")
    _install_excepthook(stream)
    setup_logging(stream)
    if len(sys.argv) < 2:
        print("Usage: {} block_spec".format(sys.argv[0]))
        sys.exit(1)
    from zivozer.api import zivozer_pb2
    from zivozer.runtime import dispatch

    with open(sys.argv[1], encoding="utf-8") as spec:
        job = json_format.Parse(spec.read(), zivozer_pb2.JobInstance())
    result = zivozer_pb2.JobResult()
    result.ParseFromString(dispatch.dispatch(job.SerializeToString()))
    emit_record(stream, "result", json_format.MessageToJson(result))
