"""Objects that notify registered links (greenlets or callables) on the
event loop, and the link classes for greenlets."""

import sys
import traceback
import weakref

import gevent
from gevent import getcurrent
from gevent.greenlet import (FailureSpawnedLink, SpawnedLink,  # noqa: F401
                             SuccessSpawnedLink)
from greenlet import greenlet as _rawGreenlet

__all__ = ["LinkedSet", "LinkedCompleted", "LinkedFailed", "GreenletEventLink", "GreenletLink",
           "SuccessGreenletLink", "FailureGreenletLink", "deduceReceiver", "Linkable", "LinkMixIn",
           "UserDataMixIn"]


class LinkedSet(Exception):
    def __init__(self, event):
        Exception.__init__(self, "{0!r} set".format(event), event)


class LinkedCompleted(Exception):
    def __init__(self, source):
        Exception.__init__(self, "{0!r} completed".format(source), source)


class LinkedFailed(Exception):
    def __init__(self, source):
        Exception.__init__(self, "{0!r} failed".format(source), source)


class _GreenletLinkBase(object):
    """A link that throws an exception into a greenlet."""

    def __init__(self, greenlet):
        self.greenlet = greenlet

    def __hash__(self):
        return hash(self.greenlet)

    def __eq__(self, other):
        return self.greenlet == getattr(other, "greenlet", other)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __repr__(self):
        return repr(self.greenlet)

    __str__ = __repr__

    def _exception(self, source):
        raise NotImplementedError

    def __call__(self, source):
        exc = self._exception(source)
        if exc is None:
            return
        if self.greenlet is getcurrent():
            raise exc
        self.greenlet.throw(exc)


class GreenletEventLink(_GreenletLinkBase):
    def _exception(self, event):
        return LinkedSet(event)


def _succeeded(source):
    successful = getattr(source, "successful", None)
    return successful() if successful is not None else True


class GreenletLink(_GreenletLinkBase):
    def _exception(self, source):
        return LinkedCompleted(source) if _succeeded(source) else LinkedFailed(source)


class SuccessGreenletLink(_GreenletLinkBase):
    def _exception(self, source):
        return LinkedCompleted(source) if _succeeded(source) else None


class FailureGreenletLink(_GreenletLinkBase):
    def _exception(self, source):
        return None if _succeeded(source) else LinkedFailed(source)


def deduceReceiver(receiver=None, GreenletLink=GreenletEventLink, SpawnedLink=SpawnedLink):
    current = getcurrent()
    if receiver is None or receiver is current:
        return GreenletLink(current)
    if not callable(receiver):
        if isinstance(receiver, _rawGreenlet):
            return GreenletLink(receiver)
        raise TypeError("Expected callable or greenlet: %r" % (receiver,))
    return SpawnedLink(receiver)


def _callLink(link, obj):
    try:
        link(obj)
    except Exception:
        traceback.print_exc()
        sys.stderr.write("Failed to notify link %r of %r\n\n" % (link, obj))


class Linkable(object):
    def __init__(self):
        self._links = set()

    def rawlink(self, receiver):
        self._links.add(receiver)

    def rawunlink(self, receiver):
        self._links.discard(receiver)

    def link(self, receiver=None, GreenletLink=GreenletEventLink, SpawnedLink=SpawnedLink):
        self._links.add(deduceReceiver(receiver, GreenletLink, SpawnedLink))

    def unlink(self, receiver=None, GreenletLink=GreenletEventLink, SpawnedLink=SpawnedLink):
        self._links.discard(deduceReceiver(receiver, GreenletLink, SpawnedLink))

    def _clearLinks(self):
        self._links.clear()

    def _notifyLinks(self):
        links = list(self._links)

        def notify():
            for link in links:
                if link in self._links:
                    _callLink(link, self)
        gevent.get_hub().loop.run_callback(notify)

    def _notifyLinksOnce(self):
        links, self._links = self._links, set()

        def notify():
            for link in links:
                _callLink(link, self)
        gevent.get_hub().loop.run_callback(notify)


class LinkMixIn(object):
    """`link`/`unlink` by receiver over the library's own link list."""

    _greenletLink = GreenletEventLink
    _spawnedLink = SpawnedLink

    def _linkWith(self, receiver, GreenletLink, SpawnedLink):
        link = deduceReceiver(receiver, GreenletLink, SpawnedLink)
        if self.ready() and (receiver is None or receiver is getcurrent()):
            link(self)
            return
        self.rawlink(link)

    def link(self, receiver=None):
        self._linkWith(receiver, self._greenletLink, self._spawnedLink)

    def unlink(self, receiver=None):
        if receiver is None:
            receiver = getcurrent()
        try:
            self._baseUnlink(receiver)
        except ValueError:
            pass


class UserDataMixIn(object):
    """`userData`: held weakly when the value allows it."""

    def __init__(self, *args, **kwargs):
        super(UserDataMixIn, self).__init__(*args, **kwargs)
        self.userData = None

    @property
    def userData(self):
        ref = self.__dict__.get("_userData")
        if isinstance(ref, weakref.ref):
            return ref()
        return ref

    @userData.setter
    def userData(self, value):
        try:
            self.__dict__["_userData"] = weakref.ref(value)
        except TypeError:
            self.__dict__["_userData"] = value

    @userData.deleter
    def userData(self):
        self.__dict__["_userData"] = None
