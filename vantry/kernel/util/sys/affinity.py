"""Pins processes to processors: Linux scheduler affinity (FreeBSD cpusets
are not carried; their calls raise NotImplementedError here, as on other
systems)."""

import ctypes
import os

from kernel.util.sys.syslibs import sysname

__all__ = ["setProcessAffinity", "getProcessAffinity", "getCpuList"]

_LINUX = sysname == "linux"
_BITS, _WORD = (1024, ctypes.c_ulong) if _LINUX else (128, ctypes.c_long)
_WORD_BITS = ctypes.sizeof(_WORD) * 8
_WORDS = (_BITS + _WORD_BITS - 1) // _WORD_BITS


class CpuLevel(object):
    Root, CpuSet, Which = 1, 2, 3


class CpuWhich(object):
    Tid, Pid, CpuSet, Irq, Jail = 1, 2, 3, 4, 5


class CpuSetMask(ctypes.Structure):
    _fields_ = [("bits", _WORD * _WORDS)]

    def __init__(self, cpus=None):
        ctypes.Structure.__init__(self)
        if cpus is None:
            self.setAll()
        else:
            self.clear()
            for cpu in cpus:
                self.set(cpu)

    def clear(self):
        for i in range(_WORDS):
            self.bits[i] = 0

    def setAll(self):
        for i in range(_WORDS):
            self.bits[i] = -1 if _WORD is ctypes.c_long else (1 << _WORD_BITS) - 1

    def _place(self, n):
        if not 0 <= n < _BITS:
            raise ValueError("cpu {0} is out of the mask".format(n))
        return n // _WORD_BITS, n % _WORD_BITS

    def set(self, n):
        word, bit = self._place(n)
        value = self.bits[word] | (1 << bit)
        self.bits[word] = value if _WORD is not ctypes.c_long else ctypes.c_long(value).value

    def unset(self, n):
        word, bit = self._place(n)
        self.bits[word] = self.bits[word] & ~(1 << bit)

    def isset(self, n):
        word, bit = self._place(n)
        return bool(self.bits[word] & (1 << bit))

    def __iter__(self):
        for n in range(_BITS):
            if self.isset(n):
                yield n

    def __repr__(self):
        return "<CpuSetMask ({0})>".format(", ".join(str(n) for n in self))


if _LINUX:
    def getCpuList():
        return list(range(os.sysconf("SC_NPROCESSORS_CONF")))

    # The interpreter's own bindings of sched_getaffinity and sched_setaffinity
    # make the same calls with a mask of this size.
    def getProcessAffinity(pid=None):
        return sorted(os.sched_getaffinity(0 if pid is None else pid))

    def setProcessAffinity(pid=None, cpus=None):
        mask = CpuSetMask(getCpuList() if cpus is None else cpus)
        os.sched_setaffinity(0 if pid is None else pid, list(mask))
else:
    def _unsupported(*args, **kwargs):
        raise NotImplementedError("processor affinity is not supported on {0}".format(sysname))

    getCpuList = getProcessAffinity = setProcessAffinity = _unsupported


def createCpuSet():
    raise NotImplementedError("cpusets are not supported on {0}".format(sysname))


def setProcessCpuSet(cpuSet, pid=None):
    raise NotImplementedError("cpusets are not supported on {0}".format(sysname))


def getProcessCpuSet(pid=None, rootId=False):
    raise NotImplementedError("cpusets are not supported on {0}".format(sysname))
