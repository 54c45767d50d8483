"""Installs a context-aware greenlet class as gevent's default."""

import gevent
import gevent.greenlet

from kernel.util.gevent import greenlet as _greenlet

__all__ = ["monkeyPatchGevent"]

_NAMES = ("spawn", "spawn_later", "spawn_link", "spawn_link_value", "spawn_link_exception")


def monkeyPatchGevent(Greenlet=None):
    if Greenlet is None:
        Greenlet = _greenlet.Greenlet
    gevent.Greenlet = Greenlet
    for name in _NAMES:
        method = getattr(Greenlet, name, None)
        if method is not None:
            setattr(gevent, name, method)
    gevent.greenlet.Greenlet = Greenlet
    _greenlet.makeGreenletContextAware()
