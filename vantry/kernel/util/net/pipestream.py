"""`PipeStream`: the codec of `StreamBase` over a `Pipe`."""

import os

from kernel.util.net.pipe import Pipe
from kernel.util.streams.streambase import StreamBase

__all__ = ["PipeStream", "createPipeStream"]


class PipeStream(Pipe, StreamBase):
    def __init__(self, r=None, w=None):
        Pipe.__init__(self, r, w)
        StreamBase.__init__(self, None)
        self.slave = self
        self.write = self.writeAll
        self.read = self.readBuf = self.readExact


def createPipeStream():
    """Two streams over two pipes: whatever one writes, the other reads."""
    r1, w1 = os.pipe()
    r2, w2 = os.pipe()
    return PipeStream(r1, w2), PipeStream(r2, w1)
