"""The load-average task."""

import os

__all__ = ["LoadAvgRunner"]


class LoadAvgRunner(object):
    def __init__(self, extended=False):
        self.extended = extended

    def run(self):
        load = os.getloadavg()[0]
        if not self.extended:
            return load
        from kernel.util.sys.ncpu import nCpu
        count = nCpu()
        return load, count, load / count

    __call__ = run
