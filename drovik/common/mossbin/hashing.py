"""What a stored file's content is: its MD5 and per-block SHA1 sums, and its MIME type."""

import hashlib
import logging
import mimetypes
import os
import queue
import threading

from drovik.common.mossbin import MB


class MimeTypes(object):
    MAGIC_SIZE = 2048

    @classmethod
    def get_type(cls, file_name, data=None, logger=None):
        mime = mimetypes.guess_type(file_name or "", strict=False)[0]
        if not mime:
            try:
                import magic
            except ImportError:
                magic = None
            if magic is not None:
                try:
                    if data is not None:
                        mime = magic.from_buffer(data[:cls.MAGIC_SIZE], mime=True)
                    elif file_name and os.path.isfile(file_name):
                        mime = magic.from_file(file_name, mime=True)
                except Exception as ex:
                    (logger or logging).warning("Cannot detect MIME type of file %s: %s", file_name, ex)
        if not mime or mime == "application/octet-stream":
            return ""
        return mime


class HashCalculator(object):
    """MD5 of a stream and SHA1 of each of its 4 MiB blocks, computed on a
    thread of its own (from a file, or from the pieces given to `update`)."""

    SHA1_BLOCK_SIZE = 4 * MB
    _END = object()

    def __init__(self, path=None):
        self._md5 = hashlib.md5()
        self._sha1 = hashlib.sha1()
        self._in_block = 0
        self._blocks = []
        self._queue = None if path else queue.Queue(maxsize=64)
        self._error = None
        self._thread = threading.Thread(target=self._run, args=(path,), name="HashCalculator")
        self._thread.daemon = True
        self._thread.start()

    def _consume(self, data):
        self._md5.update(data)
        view = memoryview(data)
        while view:
            piece = view[:self.SHA1_BLOCK_SIZE - self._in_block]
            self._sha1.update(piece)
            self._in_block += len(piece)
            view = view[len(piece):]
            if self._in_block == self.SHA1_BLOCK_SIZE:
                self._blocks.append(self._sha1.hexdigest())
                self._sha1 = hashlib.sha1()
                self._in_block = 0

    def _run(self, path):
        try:
            if path:
                with open(path, "rb") as f:
                    while True:
                        data = f.read(self.SHA1_BLOCK_SIZE)
                        if not data:
                            break
                        self._consume(data)
            else:
                while True:
                    data = self._queue.get()
                    if data is self._END:
                        break
                    self._consume(data)
        except Exception as ex:
            self._error = ex
        if self._in_block or not self._blocks:
            self._blocks.append(self._sha1.hexdigest())

    def update(self, data):
        if data:
            self._queue.put(bytes(data))

    def stop(self):
        if self._queue is not None and self._thread.is_alive():
            self._queue.put(self._END)
        self._thread.join()

    def _finished(self):
        self._thread.join()
        if self._error is not None:
            raise self._error

    @property
    def md5(self):
        self._finished()
        return self._md5.hexdigest()

    @property
    def sha1_blocks(self):
        self._finished()
        return list(self._blocks)
