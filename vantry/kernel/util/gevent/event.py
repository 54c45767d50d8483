"""gevent's event and asynchronous result with links by receiver (a set
event throws `LinkedSet` into a linked greenlet) and user data."""

import gevent.event

from kernel.util.gevent.linkable import (FailureGreenletLink, FailureSpawnedLink, GreenletEventLink,
                                         GreenletLink, LinkedSet, LinkMixIn, SpawnedLink,
                                         SuccessGreenletLink, SuccessSpawnedLink, UserDataMixIn)

__all__ = ["Event", "AsyncResult", "LinkedSet"]


class Event(gevent.event.Event, LinkMixIn, UserDataMixIn):
    _greenletLink = GreenletEventLink
    _spawnedLink = SpawnedLink
    _baseUnlink = gevent.event.Event.unlink

    def __init__(self):
        gevent.event.Event.__init__(self)
        self.userData = None

    link = LinkMixIn.link
    unlink = LinkMixIn.unlink


class AsyncResult(gevent.event.AsyncResult, LinkMixIn, UserDataMixIn):
    _greenletLink = GreenletLink
    _spawnedLink = SpawnedLink
    _baseUnlink = gevent.event.AsyncResult.unlink

    def __init__(self):
        gevent.event.AsyncResult.__init__(self)
        self.userData = None

    link = LinkMixIn.link
    unlink = LinkMixIn.unlink

    def link_value(self, receiver=None):
        self._linkWith(receiver, SuccessGreenletLink, SuccessSpawnedLink)

    def link_exception(self, receiver=None):
        self._linkWith(receiver, FailureGreenletLink, FailureSpawnedLink)
