"""Removal of the proxy's framing: data frames (0x01, a 4-byte little-endian
signed length, the payload) and keep-alive frames (0x02)."""

import struct

import zr.logger as logger
from zr.common import ZrError

DATA_FRAME_TAG = 0x01
KEEP_ALIVE_FRAME_TAG = 0x02


class UnframingStream(object):
    """Reads the raw body of a framed response."""

    def __init__(self, response, chunk_size):
        self._iter = response.framed_iter_content(chunk_size=chunk_size, decode_unicode=False)
        self._buffer = b""
        self._position = 0

    def read(self, size):
        """Up to `size` bytes of the current chunk (taking the next one when it is used up); b"" at the end."""
        if self._position >= len(self._buffer):
            self._buffer = b""
            self._position = 0
            for chunk in self._iter:
                if chunk:
                    self._buffer = chunk
                    break
            else:
                return b""
        result = self._buffer[self._position : self._position + size]
        self._position += len(result)
        return result

    def read_full(self, size):
        """Exactly `size` bytes, fewer only at the end."""
        pieces = []
        remaining = size
        while remaining > 0:
            piece = self.read(remaining)
            if not piece:
                break
            pieces.append(piece)
            remaining -= len(piece)
        return b"".join(pieces)


def _framing_error(response, message):
    logger.error(message)
    response.framing_error = ZrError(message)


def _unframe(response, chunk_size):
    stream = UnframingStream(response, chunk_size if chunk_size is not None else 64 * 1024)
    while True:
        tag = stream.read_full(1)
        if not tag:
            return
        tag = tag[0]
        if tag == KEEP_ALIVE_FRAME_TAG:
            continue
        if tag != DATA_FRAME_TAG:
            raise ZrError("Incorrect frame tag {}".format(tag))
        header = stream.read_full(4)
        if len(header) < 4:
            _framing_error(
                response,
                "Unexpected end of framing stream: incomplete data frame size: expected 4 bytes, got {}".format(
                    len(header)
                ),
            )
            return
        remaining = struct.unpack("<i", header)[0]
        while remaining > 0:
            piece = stream.read(remaining if chunk_size is None else min(chunk_size, remaining))
            if not piece:
                _framing_error(
                    response,
                    "Unexpected end of framing stream: incomplete data frame: expected {} more bytes".format(remaining),
                )
                return
            remaining -= len(piece)
            yield piece


def unframed_iter_content(response, chunk_size=1, decode_unicode=False):
    """The response's payload with the framing removed, in pieces: keep-alive frames are dropped, an
    unknown frame tag raises ZrError, and a stream cut inside a frame ends the payload with the error
    recorded in the response's `framing_error`."""
    pieces = _unframe(response, chunk_size)
    if decode_unicode:
        import requests.utils

        return requests.utils.stream_decode_response_unicode(pieces, response)
    return pieces
