"""The liveness task."""

__all__ = ["PingRunner"]


class PingRunner(object):
    def run(self):
        return True

    __call__ = run
