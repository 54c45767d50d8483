"""Statistics signals: small metric events pushed by any code of the service
without waiting, and handed in batches by a background thread to handlers
that send them to the REST API, to the server's database or to the local
log-shipping agent."""

import collections
import copy
import datetime
import json
import logging
import threading
import time

from drovik.common import config as _config
from drovik.common.patterns import ThreadSafeSingletonMeta
from drovik.common.types.statistics import ALL_SIGNALS, SignalType, ZRSignalType

DEFAULT_UPDATE_INTERVAL = 5


class SignalHandler(object):
    types = ()

    def handle(self, signal_type, signals):
        raise NotImplementedError

    def reset(self):
        pass


class Signaler(object, metaclass=ThreadSafeSingletonMeta):
    TYPE_KEY = "type"
    handlers = collections.defaultdict(list)

    def __init__(self, *handlers, logger=None, update_interval=DEFAULT_UPDATE_INTERVAL, component=None,
                 enabled=None, all_signals=None, config=None):
        self.logger = logger or logging.getLogger(__name__)
        self.update_interval = update_interval
        self.component = component
        if enabled is None:
            enabled = (config or _config.Registry()).common.statistics.enabled
        self.enabled = bool(enabled)
        self.all_signals = bool(all_signals)
        self._pending = collections.defaultdict(list)
        self._lock = threading.Lock()
        self._wakeup = threading.Event()
        self._processed = threading.Event()
        self._thread = None
        self.register(*handlers)

    def register(self, *handlers):
        for handler in handlers:
            for signal_type in handler.types:
                if handler not in Signaler.handlers[signal_type]:
                    Signaler.handlers[signal_type].append(handler)

    def push(self, signals):
        if not self.enabled:
            return
        if isinstance(signals, dict):
            signals = [signals]
        with self._lock:
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._loop, name="Signaler", daemon=True)
                self._thread.start()
            for signal in signals:
                if self.all_signals:
                    self._pending[ALL_SIGNALS].append(signal)
                    continue
                signal = dict(signal)
                signal_type = signal.pop(self.TYPE_KEY, None)
                if signal_type is None:
                    self.logger.error("Unable to process signal with no type %r", signal)
                    continue
                self._pending[signal_type].append(signal)

    def _loop(self):
        while True:
            self._wakeup.wait(self.update_interval)
            self._wakeup.clear()
            self._process()
            self._processed.set()

    def _process(self):
        with self._lock:
            if not self._pending:
                return
            pending, self._pending = self._pending, collections.defaultdict(list)
        try:
            for signal_type, signals in pending.items():
                handlers = list(Signaler.handlers.get(signal_type, ()))
                if signal_type is not ALL_SIGNALS:
                    handlers += [h for h in Signaler.handlers.get(ALL_SIGNALS, ()) if h not in handlers]
                if not handlers:
                    self.logger.warning("No handlers for type %s", signal_type)
                for handler in handlers:
                    handler.handle(signal_type, signals)
        except Exception:
            self.logger.exception("Error sending API usage statistics")

    def wait(self):
        if not self.enabled:
            return
        self._processed.clear()
        self._wakeup.set()
        self._processed.wait(self.update_interval)

    def reset(self):
        with self._lock:
            self._pending = collections.defaultdict(list)
            self._thread = None
        for handlers in list(Signaler.handlers.values()):
            for handler in handlers:
                handler.reset()


def _api_datetime(value):
    from drovik.common import api
    return api.DateTime.encode(value)


def _utcnow():
    return datetime.datetime.utcnow()


class AggregatingClientSignalHandler(SignalHandler):
    types = (SignalType.TASK_OPERATION,)

    def __init__(self, aggregate_by=(), sum_by=(), fixed_args=None, replace_timestamp=True, api=None, logger=None):
        self.aggregate_by = list(aggregate_by)
        self.sum_by = list(sum_by)
        self.fixed_args = dict(fixed_args or {})
        self.replace_timestamp = replace_timestamp
        self.api = api
        self.logger = logger or logging.getLogger(__name__)

    def aggregate(self, signals):
        groups = collections.OrderedDict()
        for signal in signals:
            signal = dict(signal, **self.fixed_args)
            key = tuple(signal.get(name) for name in self.aggregate_by)
            group = groups.get(key)
            if group is None:
                groups[key] = signal
            else:
                for name in self.sum_by:
                    group[name] = group.get(name, 0) + signal.get(name, 0)
        result = []
        now = _utcnow()
        for signal in groups.values():
            when = now if self.replace_timestamp else (signal.get("timestamp") or signal.get("date") or now)
            stamp = _api_datetime(when) if isinstance(when, datetime.datetime) else when
            signal["date"] = signal["timestamp"] = stamp
            result.append(signal)
        return result

    def _client(self):
        if self.api is None:
            from drovik.common.rest import Client
            self.api = Client()
        return self.api

    def handle(self, signal_type, signals):
        self._client().statistics[signal_type].create(self.aggregate(signals))


class ApiCallClientSideHandler(AggregatingClientSignalHandler):
    types = (SignalType.API_CALL_CLIENT_SIDE,)


class ClientSignalHandler(SignalHandler):
    types = (SignalType.EXCEPTION_STATISTICS, SignalType.TASK_EXCEPTION_STATISTICS)

    def __init__(self, token=None, url=None, task_id=None):
        from drovik.common.fs import read_settings_value_from_file
        from drovik.common.rest import Client
        if token is None:
            token = read_settings_value_from_file(_config.Registry().client.auth.oauth_token)
        self.task_id = task_id
        self.api = Client(url, auth=token, min_timeout=Client.DEFAULT_TIMEOUT * 10,
                          max_timeout=Client.MAX_TIMEOUT * 10)

    def handle(self, signal_type, signals):
        out = []
        for signal in signals:
            signal = dict(signal)
            stamp = signal.get("timestamp") or signal.get("date")
            if isinstance(stamp, datetime.datetime):
                signal["date"] = signal["timestamp"] = _api_datetime(stamp)
            if self.task_id is not None and signal_type == SignalType.EXCEPTION_STATISTICS:
                signal.pop("component", None)
                signal["task_id"] = self.task_id
            out.append(signal)
        if self.task_id is not None and signal_type == SignalType.EXCEPTION_STATISTICS:
            signal_type = SignalType.TASK_EXCEPTION_STATISTICS
        self.api.statistics[signal_type].create(out)


class SignalHandlerForAgentR(ClientSignalHandler):
    types = (SignalType.EXCEPTION_STATISTICS, SignalType.MOSSBIN_API_CALL, SignalType.RESOURCE_REGISTRATION,
             SignalType.RESOURCE_SYNC, SignalType.RESOURCES_SYNC_TO_MOSSBIN_DELAY, SignalType.TASK_HARDWARE_METRICS,
             SignalType.COREDUMPS)


class ServerSignalHandler(SignalHandler):
    types = (ALL_SIGNALS,)

    def __init__(self, config=None):
        self.config = config
        self.logger = logging.getLogger(__name__)
        self._db = None

    def _database(self):
        if self._db is None:
            from drovik.vqdrovik.database import mapping
            settings = self.config or _config.Registry()
            self._db = mapping.get_connection()[settings.common.statistics.database]
        return self._db

    def handle(self, signal_type, signals):
        try:
            self.logger.debug("Inserting %s signal(s) of type %s", len(signals), signal_type)
            self._database()[signal_type].insert_many([dict(s) for s in signals])
        except Exception:
            self.logger.exception("Failed to insert signals.")

    def reset(self):
        self._db = None


def _iso(value):
    if isinstance(value, datetime.datetime):
        return value.isoformat() + "Z"
    raise TypeError(repr(value))


class MDSignalHandler(SignalHandler):
    types = (ALL_SIGNALS,)
    MAX_CHUNK_SIZE = 1000

    def __init__(self, signals_group):
        self.signals_group = signals_group
        self.logger = logging.getLogger(__name__)
        self._client = None
        self._session = None

    @staticmethod
    def _client_class():
        try:
            from pallworth.meldrin.client.python import Client
        except ImportError:
            return None
        return Client

    def _uri(self):
        group = (_config.Registry().common.meldrin or {}).get(self.signals_group) or {}
        return group.get("uri")

    def handle(self, signal_type, signals):
        client_class = self._client_class()
        if client_class is None:
            self.logger.warning("Cannot send signals, Meldrin is not available")
            return
        uri = self._uri()
        if not uri:
            self.logger.warning("Cannot send signals, Meldrin socket not defined")
            return
        try:
            if self._client is None:
                self._client = client_class(uri, log_level=logging.ERROR)
            if self._session is None:
                self._session = self._client.create_session()
            for i in range(0, len(signals), self.MAX_CHUNK_SIZE):
                chunk = signals[i:i + self.MAX_CHUNK_SIZE]
                self._session.send(json.dumps({signal_type: chunk}, default=_iso) + "\n", time.time())
        except Exception:
            self.logger.exception("Failed to insert signals.")
            session, self._session = self._session, None
            if session is not None:
                try:
                    session.close()
                except Exception as ex:
                    self.logger.warning("Failed to close the log-shipping session: %s", ex)

    def reset(self):
        self._client = None
        self._session = None


class MDSignalHandlerServiceApiCalls(MDSignalHandler):
    types = (SignalType.API_CALL,)

    def __init__(self):
        super(MDSignalHandlerServiceApiCalls, self).__init__("serviceapi_calls_statistics")


class MDSignalHandlerResourceAudit(MDSignalHandler):
    types = (ZRSignalType.RESOURCE_AUDIT,)

    def __init__(self):
        super(MDSignalHandlerResourceAudit, self).__init__("resource_audit_statistics")


class MDSignalHandlerServiceApi(MDSignalHandler):
    types = tuple(t for t in SignalType if t != SignalType.API_CALL)

    def __init__(self):
        super(MDSignalHandlerServiceApi, self).__init__("serviceapi_statistics")


class MDSignalHandlerForProxy(MDSignalHandler):
    types = (SignalType.EXCEPTION_STATISTICS, SignalType.MOSSBIN_API_CALL, SignalType.PROXY_API_CALL,
             SignalType.PROXY_REQUESTS_DYNAMIC_NETS)

    def __init__(self):
        super(MDSignalHandlerForProxy, self).__init__("proxy_statistics")


class SignalHandlerInternalServiceApi(SignalHandler):
    """Hands the signals to the internal service API's sender (`sender`, a callable)."""
    types = (ALL_SIGNALS,)

    def __init__(self, sender=None):
        self.sender = sender

    def handle(self, signal_type, signals):
        if self.sender is not None:
            self.sender(signal_type, copy.deepcopy(signals))
