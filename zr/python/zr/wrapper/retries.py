"""The retry engine: runs an action, decides from the exception whether to try
again, pauses by the configured policy and stops at a count or a deadline."""

import copy
import datetime
import http.client
import inspect
import random
import socket
import time

import requests
import urllib3.exceptions

import zr.logger as logger
from zr.common import ZrError, ZrResponseError

from .common import time_option_to_milliseconds
from .errors import (
    ZrIncorrectResponse,
    ZrProxyUnavailable,
    ZrRequestQueueSizeLimitExceeded,
    ZrRequestRateLimitExceeded,
    ZrRequestTimedOut,
    ZrRetriableError,
    ZrRpcUnavailable,
    ZrTransportError,
)


def get_retriable_errors():
    """Failures of requests to the proxy that are worth repeating."""
    return (
        requests.exceptions.HTTPError,
        requests.exceptions.ConnectionError,
        requests.exceptions.ReadTimeout,
        requests.exceptions.Timeout,
        requests.exceptions.ChunkedEncodingError,
        http.client.IncompleteRead,
        http.client.BadStatusLine,
        socket.error,
        urllib3.exceptions.ReadTimeoutError,
        ZrIncorrectResponse,
        ZrProxyUnavailable,
        ZrRequestRateLimitExceeded,
        ZrRequestQueueSizeLimitExceeded,
        ZrRpcUnavailable,
        ZrRequestTimedOut,
        ZrRetriableError,
        ZrTransportError,
    )


def default_chaos_monkey(enable):
    """A chaos monkey that, when enabled, fails one call in five (for testing the retries)."""
    def chaos_monkey():
        return enable and random.randint(1, 5) == 1

    return chaos_monkey


def run_chaos_monkey(chaos_monkey):
    """Raises ZrRetriableError when the chaos monkey says so."""
    if chaos_monkey is not None and chaos_monkey():
        raise ZrRetriableError()


class Retrier(object):
    def __init__(self, retry_config, timeout=None, exceptions=(ZrError,), ignore_exceptions=(), chaos_monkey=None, logger=None):
        self.retry_config = copy.deepcopy(retry_config)
        self.exceptions = exceptions
        self.ignore_exceptions = ignore_exceptions
        self.timeout = timeout
        self._chaos_monkey = chaos_monkey
        self._logger = logger if logger is not None else _default_logger()

    def run(self):
        """Runs `action()` and returns its result. A failure in `exceptions` (or a ZrResponseError with one of the
        configured additional codes) is retried after a pause, unless retries are off, the attempt was the
        last of `count`, or the pause would pass `total_timeout`; then, and for any other exception, it is
        raised."""
        retry_count = self.retry_config["count"]
        total_timeout = self.retry_config["total_timeout"]
        deadline = None
        if total_timeout is not None:
            deadline = time.time() + time_option_to_milliseconds(total_timeout) / 1000.0

        attempt = 1
        while True:
            start_time = time.time()
            try:
                run_chaos_monkey(self._chaos_monkey)
                return self.action()
            except Exception as exception:
                if not isinstance(exception, self.exceptions) and not isinstance(exception, ZrResponseError):
                    raise
                if (retry_count is not None and attempt == retry_count) or not self.retry_config["enable"]:
                    raise
                if not self._is_retriable(exception):
                    raise
                self.except_action(exception, attempt)
                backoff = self.get_backoff(attempt, start_time)
                if deadline is not None and time.time() + backoff > deadline:
                    raise
                self.backoff_action(attempt, backoff)
                attempt += 1

    def _is_retriable(self, exception):
        if isinstance(exception, self.exceptions) and not isinstance(exception, self.ignore_exceptions):
            return True
        if isinstance(exception, ZrResponseError):
            for code in self.retry_config["additional_retriable_error_codes"] or []:
                if exception.contains_code(code):
                    return True
        return False

    def get_backoff(self, attempt, start_time):
        """The pause in seconds before the next attempt, by the configured policy: the rest of the request
        time-out ("rounded_up_to_request_timeout"), a constant, or exponential with random jitter. An unknown
        policy raises ZrError."""
        backoff_config = self.retry_config["backoff"]
        policy = backoff_config["policy"]
        if policy == "rounded_up_to_request_timeout":
            timeout = time_option_to_milliseconds(self.timeout) / 1000.0
            return max(0.0, timeout - (time.time() - start_time))
        if policy == "constant_time":
            return backoff_config["constant_time"] / 1000.0
        if policy == "exponential":
            exponential = backoff_config["exponential_policy"]
            base = min(exponential["max_timeout"], exponential["start_timeout"] * exponential["base"] ** attempt)
            return base / 1000.0 * (1.0 + exponential["decay_factor_bound"] * random.random())
        raise ZrError("Incorrect retry backoff policy '{0}'".format(policy))

    def action(self):
        """The attempt; subclasses define it."""
        raise NotImplementedError()

    def except_action(self, exception, attempt):
        """Called after a failed attempt that will be retried; does nothing by default."""
        pass

    def backoff_action(self, attempt, backoff):
        """Sleeps the pause (logged) before the next attempt."""
        self._logger.warning("Sleep for %.2lf seconds before next retry", backoff)
        time.sleep(backoff)
        self._logger.warning("New retry (%d) ...", attempt + 1)


def _default_logger():
    return logger.LOGGER


class IteratorRetrier(Retrier):
    """Yields the items of `_iterator()`; after a retriable failure the generator is
    made anew and must continue from the consumer's position."""

    _END = object()

    def __init__(self, retry_config, timeout=None, exceptions=(ZrError,), chaos_monkey=None):
        super(IteratorRetrier, self).__init__(retry_config, timeout=timeout, exceptions=exceptions, chaos_monkey=chaos_monkey)
        self._iter = None

    def _iterator(self):
        raise NotImplementedError()

    def action(self):
        """The next item of the current generator (made anew after a failure), or the end marker."""
        if self._iter is None:
            self._iter = self._iterator()
        return next(self._iter, self._END)

    def except_action(self, exception, attempt):
        """Drops the generator, so that the next attempt makes a new one."""
        self._iter = None

    def run(self):
        """The items of `_iterator()`, under retries: a failure while reading an item retries from a new generator."""
        while True:
            item = super(IteratorRetrier, self).run()
            if item is self._END:
                return
            yield item


def _parameter_count(function):
    try:
        return len(inspect.signature(function).parameters)
    except (TypeError, ValueError):
        return 1


def run_with_retries(action, retry_count=6, backoff=20.0, exceptions=(ZrError,), except_action=None, backoff_action=None):
    """Runs `action()` up to `retry_count` times on `exceptions`, pausing so that attempts start `backoff`
    seconds apart; `except_action` (with the error or without arguments) and `backoff_action` (error,
    attempt, seconds) are told of each failure. Returns the result, or raises the last error."""
    class SimpleRetrier(Retrier):
        def __init__(self):
            config = {
                "enable": True,
                "count": retry_count,
                "total_timeout": None,
                "backoff": {"policy": "rounded_up_to_request_timeout"},
                "additional_retriable_error_codes": [],
            }
            super(SimpleRetrier, self).__init__(
                retry_config=config, timeout=datetime.timedelta(seconds=backoff), exceptions=exceptions
            )
            self._exception = None

        def action(self):
            return action()

        def except_action(self, exception, attempt):
            self._exception = exception
            if except_action is not None:
                if _parameter_count(except_action) == 0:
                    except_action()
                else:
                    except_action(exception)

        def backoff_action(self, attempt, backoff_seconds):
            if backoff_action is not None:
                backoff_action(self._exception, attempt, backoff_seconds)
            time.sleep(backoff_seconds)

    return SimpleRetrier().run()
