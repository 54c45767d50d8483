"""The suite's older logging facility: a class-wide registry of writers
with per-level formats (`Log`) and its installer (`LogInstaller`).

    LogInstaller("/var/log/tool.log", logInfo=True).install()
    Log("worker").info("started")
"""

import sys
import threading
import time
import traceback

from kernel.util.console import colors, isTerminal
from kernel.util.sys.dirut import rotateFile

PROTO, DEBUG, INFO, WARN, ERROR, FATAL, TRACE = "PROTO", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL", "TRACE"
_LEVELS = (PROTO, DEBUG, INFO, WARN, ERROR, FATAL, TRACE)


def fullFormat(level, desc, message):
    now = time.time()
    return "%s +%03d %s [ %s ] %s" % (time.strftime("%d/%m %H:%M:%S", time.localtime(now)),
                                      int(now * 1000) % 1000, level, desc, message)


def plainFormat(level, desc, message):
    return "%s [ %s ] %s" % (level, desc, message)


def fullPlainFormat(level, desc, message):
    return message


defaultLogFormats = dict((level, plainFormat if level == TRACE else fullFormat) for level in _LEVELS)
colorLogFormat = {
    DEBUG: (fullFormat, colors.gray), PROTO: (fullFormat, colors.gray), INFO: fullFormat,
    WARN: (fullFormat, colors.yellow), ERROR: (fullFormat, colors.magenta),
    FATAL: (fullFormat, colors.magenta + colors.bold), TRACE: plainFormat,
}


class Log(object):
    writers = {}
    lock = threading.RLock()
    prefix = ""

    def __init__(self, desc=None, object=None):
        self.description = desc
        self.object = object
        self.downgraded = set()

    @classmethod
    def clear(cls):
        with cls.lock:
            for writer in list(cls.writers):
                try:
                    writer.close()
                except EnvironmentError:
                    pass
            cls.writers.clear()

    @classmethod
    def addWriter(cls, writer, formats=None):
        with cls.lock:
            cls.writers[writer] = defaultLogFormats if formats is None else formats

    @classmethod
    def removeWriter(cls, writer):
        with cls.lock:
            cls.writers.pop(writer, None)

    @classmethod
    def protoEnabled(cls):
        with cls.lock:
            return any(PROTO in formats for formats in cls.writers.values())

    def desc(self):
        return str(self.object) if self.object is not None else str(self.description)

    def disableLevel(self, level):
        self.downgraded.add(level)

    def enableLevel(self, level):
        self.downgraded.discard(level)

    def _log(self, level, logString, data=None):
        with self.lock:
            if level in self.downgraded:
                level = DEBUG
            extra = None
            if data is not None:
                data = str(data)
                if len(data.splitlines()) <= 1:
                    logString = "%s %s" % (logString, data)
                else:
                    extra = data
            for writer, formats in list(self.writers.items()):
                if writer is self.object or level not in formats:
                    continue
                formatter = formats[level]
                shown = level
                if isinstance(formatter, tuple):
                    formatter, color = formatter
                    shown = color + level + colors.default
                writer.write(formatter(shown, self.desc(), self.prefix + str(logString)) + "\n")
                if extra is not None:
                    writer.write(extra if extra.endswith("\n") else extra + "\n")
                writer.flush()

    def info(self, logString, data=None):
        self._log(INFO, logString, data)

    __call__ = info

    def warn(self, logString, data=None):
        self._log(WARN, logString, data)

    def error(self, logString, data=None):
        self._log(ERROR, logString, data)

    def debug(self, logString, data=None):
        self._log(DEBUG, logString, data)

    def proto(self, logString, data=None):
        self._log(PROTO, logString, data)

    def fatal(self, logString, data=None):
        self._log(FATAL, logString, data)
        traceback.print_exc(file=self)

    def write(self, logString):
        self._log(TRACE, logString)

    def flush(self):
        pass


gLogInstaller = None


class LogInstaller(object):
    def __init__(self, fileName=None, logInfo=False, logDebug=False, logProto=False, rotateAtMidnight=False):
        global gLogInstaller
        if gLogInstaller is not None:
            gLogInstaller.uninstall()
        gLogInstaller = self
        self.fileName = fileName
        self.logInfo = logInfo
        self.logDebug = logDebug
        self.logProto = logProto
        self.rotateAtMidnight = rotateAtMidnight
        self.file = None
        self.added = []

    def _switchedOn(self):
        return [level for level, on in ((INFO, self.logInfo), (PROTO, self.logProto), (DEBUG, self.logDebug)) if on]

    def _add(self, writer, formats):
        Log.addWriter(writer, formats)
        self.added.append(writer)

    def install(self):
        quiet = (INFO, PROTO, DEBUG)
        if self.fileName:
            try:
                self.file = open(self.fileName, "a")
            except EnvironmentError:
                self.file = None
        if self.file is None:
            formats = colorLogFormat if isTerminal() else defaultLogFormats
            self._add(sys.stderr, dict((k, v) for k, v in formats.items() if k not in quiet))
            on = self._switchedOn()
            if on:
                self._add(sys.stdout, dict((k, v) for k, v in formats.items() if k in on))
        else:
            on = self._switchedOn()
            self._add(self.file, dict((k, v) for k, v in defaultLogFormats.items() if k not in quiet or k in on))

    def uninstall(self):
        for writer in self.added:
            Log.removeWriter(writer)
        self.added = []
        if self.file is not None:
            try:
                self.file.close()
            except EnvironmentError:
                pass
            self.file = None

    def rotate(self):
        self.uninstall()
        if self.fileName:
            rotateFile(self.fileName)
        self.install()

    __call__ = install

    def __enter__(self):
        self.uninstall()
        self.install()
        return self

    def __exit__(self, *exc):
        self.uninstall()
