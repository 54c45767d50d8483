"""The process-wide access point to the service's API wrapper and the current task."""

import threading


class DrovikChannel(object):
    def __init__(self):
        self._local = threading.local()
        self._rest = None

    @property
    def drovik(self):
        wrapper = getattr(self._local, "drovik", None)
        if wrapper is None:
            from drovik.common.config import Registry
            from drovik.droviksdk.drovikapi import Drovik
            wrapper = Drovik(url=Registry().client.xmlrpc_url)
            self._local.drovik = wrapper
        return wrapper

    @property
    def rest(self):
        if self._rest is None:
            from drovik.droviksdk.drovikapi import DrovikRest
            self._rest = DrovikRest()
        return self._rest

    @property
    def task(self):
        from drovik.sdk2 import legacy
        return legacy.current_task

    @task.setter
    def task(self, value):
        from drovik.sdk2 import legacy
        legacy.current_task = value


channel = DrovikChannel()
