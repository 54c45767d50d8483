"""Framed console messages."""

import sys

__all__ = ["StderrRedirect", "printOutputMessage", "printUnresolvedHosts"]


class StderrRedirect(object):
    def __init__(self, stream):
        self.stream = stream
        self.saved = sys.stderr

    def __enter__(self):
        if self.stream is not sys.stderr:
            sys.stderr = self.stream
        return self

    def __exit__(self, *exc):
        sys.stderr = self.saved
        return False


def printOutputMessage(title, message=None, additional=None, error=False):
    stream = sys.stderr if error else sys.stdout
    stream.write("=" * 80 + "\n")
    stream.write(title + "\n")
    for block in (additional, message):
        if block is not None:
            stream.write("-" * 80 + "\n")
            if block:
                stream.write(block + "\n")
    stream.write("=" * 80 + "\n")
    stream.write("\n")
    try:
        stream.flush()
    except IOError:
        pass


def printUnresolvedHosts(unresolvedHosts):
    if unresolvedHosts:
        hosts = list(unresolvedHosts)
        printOutputMessage("Failure on %d host(s): %s" % (len(hosts), " ".join(hosts)), "Can't resolve hostname",
                           error=True)
