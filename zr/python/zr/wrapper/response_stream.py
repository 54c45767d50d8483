"""The file-like stream through which every streamed response is read."""


class ResponseStream(object):
    def __init__(self, get_response, iter_content, close, process_error, get_response_parameters):
        self._buffer = b""
        self._buffer_length = 0
        self._pos = 0
        self._get_response = get_response
        self._iter_content = iter_content
        self._close_actions = [close]
        self._process_error = process_error
        self._closed = False
        self._finished = False
        self._fetch()
        self.response_parameters = get_response_parameters()

    def _fetch(self):
        """Takes the next non-empty chunk into the buffer; False at the end."""
        while True:
            try:
                chunk = next(self._iter_content)
            except StopIteration:
                self._buffer = b""
                self._buffer_length = 0
                self._pos = 0
                if not self._finished:
                    self._finished = True
                    try:
                        self._process_error(self._get_response())
                    finally:
                        self.close()
                return False
            if chunk:
                self._buffer = chunk
                self._buffer_length = len(chunk)
                self._pos = 0
                return True

    def _can_fetch(self):
        return not self._finished and not self._closed

    def read(self, length=None):
        """Up to `length` bytes (all that is left with None); fewer only at the end. Reaching the end checks the
        response: an error the proxy reported after the body (in the trailers) is raised then."""
        if length == 0:
            return b""
        pieces = []
        if length is None:
            pieces.append(self._buffer[self._pos :])
            self._pos = self._buffer_length
            while self._can_fetch() and self._fetch():
                pieces.append(self._buffer)
                self._pos = self._buffer_length
            return b"".join(pieces)
        remaining = length
        while remaining > 0:
            available = self._buffer_length - self._pos
            if available >= remaining:
                pieces.append(self._buffer[self._pos : self._pos + remaining])
                self._pos += remaining
                remaining = 0
                break
            if available > 0:
                pieces.append(self._buffer[self._pos :])
                remaining -= available
                self._pos = self._buffer_length
            if not self._can_fetch() or not self._fetch():
                break
        return b"".join(pieces)

    def readline(self):
        """The next line with its newline (the last one may lack it); b"" at the end."""
        pieces = []
        while True:
            index = self._buffer.find(b"\n", self._pos)
            if index != -1:
                pieces.append(self._buffer[self._pos : index + 1])
                self._pos = index + 1
                break
            pieces.append(self._buffer[self._pos :])
            self._pos = self._buffer_length
            if not self._can_fetch() or not self._fetch():
                break
        return b"".join(pieces)

    def chunk_iter(self):
        """The rest of the body in the chunks it arrives in."""
        if self._pos < self._buffer_length:
            piece = self._buffer[self._pos :]
            self._pos = self._buffer_length
            yield piece
        while self._can_fetch() and self._fetch():
            self._pos = self._buffer_length
            yield self._buffer

    def add_close_action(self, action):
        """Calls `action(from_delete)` when the stream is closed (at once when it is closed already)."""
        if self._closed:
            action(False)
        else:
            self._close_actions.append(action)

    def close(self, from_delete=False):
        """Runs the close actions once; `from_delete` tells them the stream was dropped unread to its end."""
        if self._closed:
            return
        self._closed = True
        for action in self._close_actions:
            action(from_delete)

    def __iter__(self):
        while True:
            line = self.readline()
            if not line:
                return
            yield line

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration()
        return line


class ResponseStreamWithDel(ResponseStream):
    def __del__(self):
        if hasattr(self, "_closed"):
            self.close(from_delete=True)


class ResponseStreamWithReadRow(ResponseStreamWithDel):
    def _read_rows(self):
        return self.chunk_iter()


class EmptyResponseStream(object):
    response_parameters = None

    def read(self, length=None):
        return b""

    def readline(self):
        return b""

    def chunk_iter(self):
        return iter([])

    def _read_rows(self):
        return iter([])

    def close(self, from_delete=False):
        pass

    def add_close_action(self, action):
        pass

    def __iter__(self):
        return iter([])

    def __next__(self):
        raise StopIteration()
