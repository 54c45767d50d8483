"""A read-only byte stream over an iterator of byte strings."""

import io


class StringIterIO(io.RawIOBase):
    def __init__(self, strings_iter, add_eoln=False):
        self._iter = iter(strings_iter)
        self._separator = b"\n" if add_eoln else b""
        self._active = True
        self._current = b""
        self._position = 0
        self._started = False
        self._take_next(first=True)

    def readable(self):
        return True

    def _take_next(self, first=False):
        """Moves to the next string; False at the end."""
        try:
            self._current = next(self._iter)
        except StopIteration:
            self._current = b""
            self._active = False
            return False
        self._position = 0
        return True

    def read(self, size=None):
        """Up to `size` bytes of the joined pieces (all that is left with None or a negative size)."""
        if size is None or size < 0:
            if not self._active:
                return b""
            pieces = [self._current[self._position :]]
            pieces.extend(self._iter)
            self._active = False
            self._current = b""
            self._position = 0
            return self._separator.join(pieces)
        result = []
        while size > 0 and self._active:
            piece = self._current[self._position : self._position + size]
            result.append(piece)
            self._position += len(piece)
            size -= len(piece)
            if self._position >= len(self._current) and size > 0:
                separator = self._separator[:size]
                result.append(separator)
                size -= len(separator)
                self._take_next()
        return b"".join(result)

    def readline(self, size=-1):
        """The next line with its newline; with a separator, a piece's end ends the line too."""
        result = []
        while self._active:
            index = self._current.find(b"\n", self._position)
            if index != -1:
                result.append(self._current[self._position : index + 1])
                self._position = index + 1
                return b"".join(result)
            result.append(self._current[self._position :])
            self._position = len(self._current)
            more = self._take_next()
            if self._separator:
                if more or result:
                    result.append(self._separator)
                return b"".join(result)
            if not more:
                break
        return b"".join(result)

    def __iter__(self):
        while True:
            line = self.readline()
            if not line:
                return
            yield line
