"""Progress bars of uploads and downloads (over tqdm) and the reporters that
count the bytes passing through a stream."""

import os
import threading

_PIECE = 2 * 1024 * 1024


def _tqdm_class():
    import tqdm

    class CustomTqdm(tqdm.tqdm):
        def __init__(self, *args, **kwargs):
            kwargs.setdefault("unit", "iB")
            kwargs.setdefault("unit_scale", True)
            kwargs.setdefault("unit_divisor", 1024)
            kwargs.setdefault("ascii", True)
            super(CustomTqdm, self).__init__(*args, **kwargs)

        @staticmethod
        def format_meter(n, total, *args, **kwargs):
            text = tqdm.tqdm.format_meter(n, total, *args, **kwargs)
            if total is None:
                text = text.replace(" :", "", 1)
            return text

    CustomTqdm.monitor_interval = 0
    return CustomTqdm


class SimpleProgressBar(object):
    def __init__(self, default_status, size_hint=None, filename_hint=None, enable=None):
        self.default_status = default_status
        self.size_hint = size_hint
        self.filename_hint = filename_hint
        self.enable = enable
        self._tqdm = None
        self.status = None

    def _description(self, status):
        if self.filename_hint:
            return "[{}]: {}".format(status.upper(), os.path.basename(self.filename_hint))
        return "[{}]".format(status.upper())

    def start(self):
        """Shows the bar (unless disabled; with `enable` None, tqdm decides from the terminal) with the default
        status; returns the bar."""
        disable = None if self.enable is None else not self.enable
        self._tqdm = _tqdm_class()(total=self.size_hint, disable=disable, leave=False)
        self.set_status(self.default_status)
        return self

    def set_status(self, status):
        """Shows `status` in front of the bar."""
        self.status = status
        if self._tqdm is not None:
            self._tqdm.set_description(self._description(status))

    def update(self, size):
        """Advances the bar by `size` bytes."""
        if self._tqdm is not None:
            self._tqdm.update(size)

    def finish(self, status="ok"):
        """Shows the final `status` and removes the bar."""
        self.set_status(status)
        if self._tqdm is not None:
            self._tqdm.close()
            self._tqdm = None


class FakeProgressReporter(object):
    def __init__(self, *args, **kwargs):
        pass

    def start(self):
        return self

    def set_status(self, status):
        pass

    def update(self, size):
        pass

    def finish(self, status="ok"):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.finish()


class _ReporterBase(object):
    def __init__(self, monitor):
        self._monitor = monitor

    def __enter__(self):
        self._monitor.start()
        return self

    def __exit__(self, type, value, traceback):
        self._monitor.finish("ok" if type is None else "error")


class IteratorProgressReporter(_ReporterBase):
    """Counts the bytes of every chunk it passes on."""

    def wrap(self, iterable):
        """The chunks of `iterable`, each counted once passed on."""
        for chunk in iterable:
            yield chunk
            self._monitor.update(_length(chunk))


def _length(chunk):
    if isinstance(chunk, (list, tuple)):
        return sum(len(piece) for piece in chunk)
    return len(chunk)


class FileProgressReporter(_ReporterBase):
    """A file-like object over a stream that counts what is read, in 2 MiB steps."""

    def __init__(self, monitor, stream):
        super(FileProgressReporter, self).__init__(monitor)
        self._stream = stream

    def read(self, length=None):
        """Reads `length` bytes (all with None) in pieces of 2 MiB, counting each."""
        if length is None:
            pieces = []
            while True:
                piece = self._stream.read(_PIECE)
                if not piece:
                    break
                self._monitor.update(len(piece))
                pieces.append(piece)
            return b"".join(pieces)
        pieces = []
        remaining = length
        while remaining > 0:
            piece = self._stream.read(min(remaining, _PIECE))
            if not piece:
                break
            self._monitor.update(len(piece))
            pieces.append(piece)
            remaining -= len(piece)
        return b"".join(pieces)

    def close(self):
        """Finishes the bar and closes the stream."""
        self._monitor.finish()
        self._stream.close()

    def __getattr__(self, name):
        return getattr(self._stream, name)


class ParallelProgressReporter(_ReporterBase):
    """Wraps the sub-streams of parallel transfers and counts under a lock."""

    def __init__(self, monitor):
        super(ParallelProgressReporter, self).__init__(monitor)
        self._lock = threading.Lock()

    def wrap_stream(self, iterable):
        """The chunks of one sub-stream, each counted once passed on."""
        for chunk in iterable:
            yield chunk
            with self._lock:
                self._monitor.update(_length(chunk))

    def update(self, size):
        """Counts `size` bytes."""
        with self._lock:
            self._monitor.update(size)
