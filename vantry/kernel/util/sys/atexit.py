"""Exit handlers that run in the order of registration, each failure logged."""

import atexit as _atexit
import logging

from kernel.util.functional import memoized

__all__ = ["register", "unregister"]


class ExitHandler(object):
    def __init__(self):
        self.callbacks = {}
        _atexit.register(self.run)

    def register(self, callback, *args, **kwargs):
        assert callable(callback), "Callback must be callable"
        self.callbacks[callback] = (args, kwargs)

    def unregister(self, callback):
        self.callbacks.pop(callback, None)

    def run(self):
        for callback, (args, kwargs) in list(self.callbacks.items()):
            try:
                callback(*args, **kwargs)
            except Exception as e:
                logging.getLogger("vq.vantry.util.atexit").error(str(e), exc_info=True)


@memoized
def exitHandler():
    return ExitHandler()


def register(callback, *args, **kwargs):
    exitHandler().register(callback, *args, **kwargs)


def unregister(callback):
    exitHandler().unregister(callback)
