"""The interpreter's deterministic profiler, with profiles appended to a log
file as compressed, base64-encoded lines."""

import base64
import cProfile
import functools
import io
import marshal
import os
import pstats
import time
import zlib

import library.python.fs as fs


class Profiler(object):
    LOG_FILE_NAME = "/var/tmp/drovik_profiler_{0}.log"

    def __init__(self, name=None, log_path=None, sort_field=-1):
        self.name = name or "default"
        self.log_path = log_path or self.LOG_FILE_NAME.format(self.name)
        self.sort_field = sort_field
        self._profile = cProfile.Profile()

    def enable(self):
        self._profile.enable()

    def disable(self):
        self._profile.disable()

    def _stats(self, stream):
        return pstats.Stats(self._profile, stream=stream)

    def dump_to_str(self, sort=None):
        stream = io.StringIO()
        stats = self._stats(stream)
        stats.strip_dirs().sort_stats(self.sort_field if sort is None else sort).print_stats()
        return stream.getvalue()

    def dump_to_console(self, sort=-1):
        print(self.dump_to_str(sort))

    def dump_to_file(self, file_name=None):
        """Appends: time, tab, name, tab, base64 of the zlib-compressed marshalled
        statistics (uncompressed when compression fails), line feed. The log file
        is readable by its owner only (0600)."""
        self._profile.create_stats()
        data = marshal.dumps(self._profile.stats)
        try:
            data = zlib.compress(data)
        except zlib.error:
            pass
        line = "{}\t{}\t{}\n".format(time.time(), self.name, base64.b64encode(data).decode("ascii"))
        # the default log lies in /var/tmp, where another user can take its name
        # first: never written through a link, see open_own_file_or_private
        fd, _ = fs.open_own_file_or_private(file_name or self.log_path)
        with os.fdopen(fd, "a") as f:
            f.write(line)

    @classmethod
    def profiler(cls, log_path=None):
        """Decorator: profiles each call under the function's name and appends the
        profile to the log file after the call, also when it fails."""
        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                profiler = cls(func.__name__, log_path)
                profiler.enable()
                try:
                    return func(*args, **kwargs)
                finally:
                    profiler.disable()
                    profiler.dump_to_file()
            return wrapper
        return decorator
