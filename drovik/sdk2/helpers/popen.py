"""The platform's process module as task code sees it: once this module is
loaded, every `Popen` of the process logs its command under a short random id,
is recorded in the process registry while registration is enabled on the
starting thread, and shows a progress meter while it is waited for when its
output goes to a process log that has actions."""

import functools
import logging
import random
import subprocess

logger = logging.getLogger("sdk2.subprocess")

_MARK = "_drovik_logged"


def _process_log(*streams):
    from drovik.sdk2.helpers.process import ProcessLog
    for stream in streams:
        if isinstance(stream, ProcessLog.Pipe):
            return stream.log
    return None


def _install(popen):
    if getattr(popen, _MARK, False):
        return
    original_init, original_wait = popen.__init__, popen.wait

    @functools.wraps(original_init)
    def __init__(self, args, *rest, **kwargs):
        original_init(self, args, *rest, **kwargs)
        self._drovik_id = "%08x" % random.getrandbits(32)
        self._drovik_log = _process_log(kwargs.get("stdout"), kwargs.get("stderr"))
        logger.info("[%s] Running: %r", self._drovik_id, args)
        from drovik.sdk2.helpers.process import ProcessRegistry
        if ProcessRegistry.enabled():
            ProcessRegistry.register(self.pid, args)

    @functools.wraps(original_wait)
    def wait(self, timeout=None):
        log = getattr(self, "_drovik_log", None)
        meter = None
        if log is not None and self.returncode is None:
            meter = log.action("[{}] Waiting process {!r}{}".format(
                self._drovik_id, self.args, " ({} seconds timeout)".format(timeout) if timeout else ""))
        if meter is None:
            return original_wait(self, timeout=timeout)
        with meter:
            return original_wait(self, timeout=timeout)

    popen.__init__ = __init__
    popen.wait = wait
    setattr(popen, _MARK, True)


_install(subprocess.Popen)
