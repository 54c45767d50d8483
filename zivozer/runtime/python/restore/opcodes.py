"""The opcode reader: the pickled bytes of a child's exception, opcode by opcode.

The bytes are read by pickletools, which makes no object but the opcode's own
argument (a text, bytes, a number) and checks every length that the data claims
against the bytes present, so none is allocated before. The reader counts the
opcodes and bounds what one opcode may cost to read, before it is converted; what
the opcodes make is counted by the value builder.
"""

import codecs
import io
import pickletools
import sys

from zivozer.runtime.python.restore.results import _Refused

# Restoring a failure imports nothing: what it needs is taken with the package. One of
# those is the codec of protocol 0's texts, which pickletools looks up through the
# codec registry (the registry imports a codec's module at its first lookup).
codecs.lookup("raw-unicode-escape")


# The most that the pickled value of a child's exception may make the reader do,
# counted before it makes anything:
# - opcodes, so that its memo and its stack stay within a number that the reader
#   visits; the bytes themselves are not limited, as a long text or bytes is one
#   opcode, read at the speed of a copy;
_OPCODES_LIMIT = 1 << 20
# - and the digits of an integer: reading one written in digits and showing one take
#   time that grows as the square of its digits. The interpreter refuses to convert
#   more than these by default, but may be told otherwise. Every opcode whose argument
#   is a line of digits (protocol 0's integers and memo indices) is read so, its line
#   no longer than these digits may be, before it is converted.
_INT_DIGITS_LIMIT = sys.int_info.default_max_str_digits
_INT_LIMIT = 10 ** _INT_DIGITS_LIMIT  # the least integer of more digits
_DIGIT_LINES = frozenset(opcode.code.encode("latin-1") for opcode in pickletools.opcodes
                         if opcode.arg in (pickletools.decimalnl_short, pickletools.decimalnl_long))


class _OpcodeStream(io.BytesIO):
    """The pickled bytes as pickletools reads them, with the line that follows an
    opcode whose argument is written in digits (protocol 0's) read only as long as
    its digits may be, so that too many are refused before they are converted."""

    def __init__(self, data):
        super(_OpcodeStream, self).__init__(data)
        self._size = len(data)
        self._last = b""  # the last byte read alone: an opcode, or a one-byte argument

    def read(self, size=-1):
        data = super(_OpcodeStream, self).read(size)
        self._last = data if size == 1 else b""
        return data

    def readline(self, size=-1):
        if self._last not in _DIGIT_LINES:
            return super(_OpcodeStream, self).readline(size)
        self._last = b""
        line = super(_OpcodeStream, self).readline(_INT_DIGITS_LIMIT + 3)  # a sign, an L, the line break
        if not line.endswith(b"\n") and self.tell() < self._size:
            raise _Refused("an integer of more than {} digits in an exception value".format(_INT_DIGITS_LIMIT))
        return line


def _opcodes(data):
    """(name, argument) of each opcode of `data`, at most `_OPCODES_LIMIT` of them."""
    count = 0
    for opcode, arg, _ in pickletools.genops(_OpcodeStream(data)):
        count += 1
        if count > _OPCODES_LIMIT:
            raise _Refused("an exception value of more than {} opcodes".format(_OPCODES_LIMIT))
        yield opcode.name, arg
