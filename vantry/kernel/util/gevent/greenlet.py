"""Context-aware greenlets: contexts registered with a greenlet are left
whenever it gives up the processor and entered again when it resumes.

    class Ctx(object):
        def __enter__(self): ...      # may call getcurrent().registerContext(self)
        def __exit__(self, *exc): ...

    g = spawn(work)                   # Greenlet of this module
    g.registerContext(Ctx())

The hub calls `switch_out` of the greenlet it leaves; a greenlet resumes
through `switch`. `Greenlet` also logs an unhandled exception once and can
profile the thread CPU time spent in each greenlet.
"""

import logging
import sys

import gevent
import gevent.hub
from gevent import Greenlet as _GeventGreenlet
from gevent import GreenletExit

from kernel.util.config import Config
from kernel.util.errors import formatException, saveTraceback
from kernel.util.sys import atexit
from kernel.util.sys.gettime import threadCPUTime

__all__ = ["SwitchableContextMixin", "makeGreenletContextAware", "Greenlet", "spawn"]

cfg = Config("vq.vantry.util.gevent",
             "Greenlet:\n  Debug:\n    Profiling: false\n    PrintProfileOnExit: false\n",
             searchPackages=["kernel.util", "vq.vantry.util"])
_section = cfg.Greenlet


def _profiling():
    return bool(_section.Debug.Profiling)


class SwitchableContextMixin(object):
    def _contextList(self):
        try:
            return self.__dict__["_contexts"]
        except KeyError:
            contexts = self.__dict__["_contexts"] = []
            return contexts

    def registerContext(self, ctx):
        contexts = self._contextList()
        if ctx not in contexts:
            contexts.append(ctx)

    def unregisterContext(self, ctx):
        contexts = self._contextList()
        if ctx in contexts:
            contexts.remove(ctx)

    def switch(self, *args):
        for ctx in list(self._contextList()):
            ctx.__enter__()
        return super(SwitchableContextMixin, self).switch(*args)

    def switch_out(self):
        contexts = self._contextList()
        self.__dict__["_contexts"] = []
        try:
            for ctx in reversed(contexts):
                ctx.__exit__(None, None, None)
        finally:
            self.__dict__["_contexts"] = contexts
        base = getattr(super(SwitchableContextMixin, self), "switch_out", None)
        if base is not None:
            base()


def _awareClass(cls):
    return type(cls.__name__, (SwitchableContextMixin, cls) + cls.__bases__, {"__module__": cls.__module__})


def _hasMixin(cls):
    return SwitchableContextMixin in cls.__bases__


def makeGreenletContextAware(let=None):
    if let is None:
        let = gevent.getcurrent()
    if isinstance(let, type):
        if not _hasMixin(let):
            setattr(sys.modules[let.__module__], let.__name__, _awareClass(let))
        return
    cls = type(let)
    if _hasMixin(cls) or "_contextAware" in getattr(let, "__dict__", {}):
        return
    try:
        let.__class__ = _awareClass(cls)
        let.__dict__["_contexts"] = []
        return
    except TypeError:
        pass
    # A built-in type (the raw greenlet, the hub): the mixin's methods are
    # bound on the object, calling through to its class.
    contexts = []
    baseSwitch = cls.switch
    baseSwitchOut = getattr(cls, "switch_out", None)

    def registerContext(ctx):
        if ctx not in contexts:
            contexts.append(ctx)

    def unregisterContext(ctx):
        if ctx in contexts:
            contexts.remove(ctx)

    def switch(*args):
        for ctx in list(contexts):
            ctx.__enter__()
        return baseSwitch(let, *args)

    def switch_out():
        taken = list(contexts)
        del contexts[:]
        try:
            for ctx in reversed(taken):
                ctx.__exit__(None, None, None)
        finally:
            contexts[:] = taken
        if baseSwitchOut is not None:
            baseSwitchOut(let)

    let.registerContext = registerContext
    let.unregisterContext = unregisterContext
    let.switch = switch
    let.switch_out = switch_out
    let._contextAware = True


class Greenlet(SwitchableContextMixin, _GeventGreenlet):
    log = logging.getLogger("vq.vantry.util.gevent")
    NoLogExceptions = (GreenletExit,)
    _classInitStamp = threadCPUTime()
    _profile = {}

    def __init__(self, run=None, *args, **kwargs):
        if run is not None:
            run = self._wrapRun(run)
        _GeventGreenlet.__init__(self, run, *args, **kwargs)
        self.__dict__["_contexts"] = []
        if _profiling():
            self._switchInStamp = None

    def _wrapRun(self, run):
        def wrapped(*args, **kwargs):
            profiling = _profiling()
            if profiling:
                self._switchInStamp = threadCPUTime()
            try:
                return run(*args, **kwargs)
            except BaseException as err:
                excInfo = sys.exc_info()
                self.processException(err)
                if not getattr(err, "_logged", False):
                    self.log.error("Unhandled exception in {0}: {1}".format(self, formatException(err)))
                    try:
                        err._logged = True
                    except AttributeError:
                        pass
                else:
                    self.log.error("Unhandled exception in {0} : {1} (already reported)".format(self, err))
                if not isinstance(err, GreenletExit):
                    saveTraceback(err, blocktitle="GreenLet._report_error()", excInfo=excInfo)
                raise
            finally:
                if profiling:
                    self.switch_out()
        return wrapped

    def processException(self, err):
        if isinstance(err, self.NoLogExceptions):
            raise err

    def switch(self, *args):
        if _profiling():
            self._switchInStamp = threadCPUTime()
        return SwitchableContextMixin.switch(self, *args)

    def switch_out(self):
        if _profiling():
            stamp = self.__dict__.get("_switchInStamp")
            if stamp is not None:
                entry = Greenlet._profile.setdefault(str(self), [0.0, 0])
                entry[0] += threadCPUTime() - stamp
                entry[1] += 1
            self._switchInStamp = None
        SwitchableContextMixin.switch_out(self)

    @classmethod
    def printProfileResults(cls):
        rows = sorted((seconds, switches, desc) for desc, (seconds, switches) in cls._profile.items())
        for seconds, switches, desc in rows:
            print("{0:<80} {1:.4f} {2}".format(desc, seconds, switches))
        print("{0:<80} {1:.4f} {2}".format("TOTAL", sum(row[0] for row in rows), ""))
        print("{0:<80} {1:.4f} {2}".format("APP", threadCPUTime() - cls._classInitStamp, ""))


spawn = Greenlet.spawn


# An exception that the wrapped run has logged is not printed a second time
# by the hub's default error handler.
_hubPrintException = gevent.hub.Hub.print_exception


def _printException(self, context, type, value, tb):
    if isinstance(context, Greenlet) and getattr(value, "_logged", False):
        return
    return _hubPrintException(self, context, type, value, tb)


gevent.hub.Hub.print_exception = _printException

if _section.Debug.PrintProfileOnExit:
    atexit.register(Greenlet.printProfileResults)
