"""The `Transaction` context manager: starts (or adopts) a master transaction,
makes it current for the commands inside, keeps it alive with a pinger thread
and commits or aborts it on exit. Also the background aborter."""

import os
import signal
import sys
import threading
import time

import zr.logger as logger
from zr.common import ZR_NULL_TRANSACTION_ID, ZrError, ZrResponseError

from .common import time_option_to_milliseconds
from .config import del_command_param, get_command_param, get_config, get_option, set_command_param, set_option
from .errors import ZrTransactionPingError
from .transaction_commands import abort_transaction, commit_transaction, ping_transaction, start_transaction

PING_FAILED_MODES = ("call_function", "interrupt_main", "pass", "send_signal", "terminate_process")

_TRANSACTION_PARAMS = ("transaction_id", "ping_ancestor_transactions")


class TransactionStack(object):
    def __init__(self, initial_transaction_id, initial_ping_ancestor_transactions):
        self._stack = []
        self.initial_transaction = (initial_transaction_id, initial_ping_ancestor_transactions)

    def append(self, transaction_id, ping_ancestor_transactions):
        """Makes the transaction current (inside a with-statement)."""
        self._stack.append((transaction_id, ping_ancestor_transactions))

    def pop(self):
        """Makes the enclosing transaction current again."""
        self._stack.pop()

    def get(self):
        """(transaction id, ping ancestors) of the current transaction, or the initial one outside any."""
        if self._stack:
            return self._stack[-1]
        return self.initial_transaction

    def __len__(self):
        return len(self._stack)


def get_current_transaction_id(client=None):
    """The innermost current transaction, or "0-0-0-0"."""
    stack = get_option("_transaction_stack", client)
    if stack is None:
        return ZR_NULL_TRANSACTION_ID
    return stack.get()[0]


def _get_ping_failed_mode(client):
    config = get_config(client)
    if config["ping_failed_mode"] is not None:
        return config["ping_failed_mode"]
    if config["transaction_use_signal_if_ping_failed"]:
        return "send_signal"
    return "interrupt_main"


_ping_failed_signal_state = {"raised": False}


def _ping_failed_signal_handler(signum, frame):
    if _ping_failed_signal_state["raised"]:
        return
    _ping_failed_signal_state["raised"] = True
    raise ZrTransactionPingError()


def _make_pinger_client(client):
    """A client for the pinger thread over a copy of the configuration, sharing the
    connection state of the transaction's client (a sticky transaction must be
    pinged through the same connection)."""
    from .client_helpers import copy_config
    from .client_impl import ZrClient

    pinger_client = ZrClient(config=copy_config(client))
    for name in ("_driver", "_requests_session", "_token", "_token_cached", "_api_version", "_commands", "_fqdn"):
        setattr(pinger_client, name, get_option(name, client))
    return pinger_client


class Transaction(object):
    """A master transaction, current inside the with-statement.

    Without `transaction_id` a new transaction is started as a child of the
    current one and committed after a normal exit, aborted after an exception.
    `transaction_id="0-0-0-0"` means no transaction."""

    def __init__(
        self,
        timeout=None,
        deadline=None,
        attributes=None,
        ping=None,
        interrupt_on_failed=True,
        transaction_id=None,
        ping_ancestor_transactions=None,
        type="master",
        acquire=None,
        ping_period=None,
        ping_timeout=None,
        client=None,
    ):
        self.transaction_id = transaction_id
        self.sticky = type == "tablet" and get_config(client)["backend"] in (None, "http")
        self._client = client
        self._ping = ping
        self._finished = False
        self._used_with_statement = False
        self._pinger = None
        self._old_sigusr1_handler = None

        if transaction_id == ZR_NULL_TRANSACTION_ID:
            self._ping_ancestor_transactions = ping_ancestor_transactions
            self._acquire = False
            self._ping = False
            self._stack = self._ensure_stack(client)
            return

        if ping_ancestor_transactions is None:
            ping_ancestor_transactions = get_command_param("ping_ancestor_transactions", client)
        self._ping_ancestor_transactions = ping_ancestor_transactions
        self._stack = self._ensure_stack(client)

        if transaction_id is None:
            if timeout is None:
                config = get_config(client)
                timeout = max(
                    time_option_to_milliseconds(config["proxy"]["retries"]["total_timeout"] or 0),
                    config["proxy"]["request_timeout"],
                    config["transaction_timeout"],
                )
            timeout = int(time_option_to_milliseconds(timeout))
            if acquire is None:
                acquire = True
            if not acquire:
                raise RuntimeError(
                    "acquire={!r} (false value) is not allowed when transaction_id is not specified".format(acquire)
                )
            self.transaction_id = start_transaction(
                timeout=timeout, deadline=deadline, attributes=attributes, type=type, sticky=self.sticky, client=client
            )
        else:
            if acquire is None:
                acquire = False
            if (ping if ping is not None else acquire) and timeout is None:
                from .cedar_commands import get

                timeout = get("#{0}/@timeout".format(transaction_id), client=client)
        if ping is None:
            ping = acquire
        self._acquire = acquire
        self._ping = ping

        if ping:
            if self._ping_failed_mode(client) == "send_signal" and threading.current_thread() is threading.main_thread():
                _ping_failed_signal_state["raised"] = False
                self._old_sigusr1_handler = signal.signal(signal.SIGUSR1, _ping_failed_signal_handler)
            timeout = int(time_option_to_milliseconds(timeout))
            pinger_client = _make_pinger_client(client)
            self._pinger = PingTransaction(
                self.transaction_id,
                ping_period=ping_period if ping_period is not None else timeout / 3.0,
                ping_timeout=ping_timeout if ping_timeout is not None else timeout / 3.0,
                interrupt_on_failed=interrupt_on_failed,
                client=pinger_client,
            )
            self._pinger.start()

    @staticmethod
    def _ping_failed_mode(client):
        return _get_ping_failed_mode(client)

    @staticmethod
    def _ensure_stack(client):
        stack = get_option("_transaction_stack", client)
        if stack is None:
            stack = TransactionStack(
                get_command_param("transaction_id", client), get_command_param("ping_ancestor_transactions", client)
            )
            set_option("_transaction_stack", stack, client)
        return stack

    def is_pinger_alive(self):
        """Whether the transaction is still kept alive by its pinger (True without one)."""
        if self._pinger is None:
            return True
        return self._pinger.is_alive() and not self._pinger.failed

    def _set_command_params(self, transaction_id, ping_ancestor_transactions):
        log = get_config(self._client)["enable_logging_for_params_changes"]
        if log:
            logger.debug('Setting "transaction_id" and "ping_ancestor_transactions" to params (pid: %d)', os.getpid())
        for name, value in zip(_TRANSACTION_PARAMS, (transaction_id, ping_ancestor_transactions)):
            if value is None:
                del_command_param(name, self._client)
            else:
                set_command_param(name, value, self._client)
        if log:
            logger.debug("Set finished (pid: %d)", os.getpid())

    def __enter__(self):
        self._used_with_statement = True
        self._stack.append(self.transaction_id, self._ping_ancestor_transactions)
        self._set_command_params(self.transaction_id, self._ping_ancestor_transactions)
        return self

    def __exit__(self, type, value, traceback):
        try:
            if not self._acquire:
                return
            action = "commit" if type is None else "abort"
            try:
                if type is None:
                    self._commit()
                else:
                    logger.debug("Error %s, aborting transaction %s ...", repr(value), self.transaction_id)
                    self._abort()
            except ZrResponseError as error:
                if error.is_resolve_error() or error.is_no_such_transaction():
                    logger.warning("Transaction %s is missing, cannot %s", self.transaction_id, action)
                    if action == "commit":
                        raise
                else:
                    raise
        finally:
            self._stop_pinger()
            self._stack.pop()
            if self._old_sigusr1_handler is not None:
                signal.signal(signal.SIGUSR1, self._old_sigusr1_handler)
                self._old_sigusr1_handler = None
            self._set_command_params(*self._stack.get())

    def _stop_pinger(self):
        if self._pinger is not None:
            self._pinger.stop()

    def _abort(self):
        self._finished = True
        self._stop_pinger()
        abort_transaction(self.transaction_id, client=self._client)

    def _commit(self):
        if self._pinger is not None:
            self._pinger.prepare_stop()
        self._finished = True
        try:
            commit_transaction(self.transaction_id, client=self._client)
        finally:
            self._stop_pinger()

    def abort(self):
        """Aborts the transaction (nothing for a finished one or no transaction); inside its with-statement
        raises RuntimeError."""
        if self._used_with_statement:
            raise RuntimeError("Transaction is used with with_statement; explicit abort() is not allowed")
        if self._finished or self.transaction_id == ZR_NULL_TRANSACTION_ID:
            return
        self._abort()

    def commit(self):
        """Commits the transaction (nothing for no transaction); a finished one raises ZrError, and inside its
        with-statement RuntimeError."""
        if self._used_with_statement:
            raise RuntimeError("Transaction is used with with_statement; explicit commit() is not allowed")
        if self.transaction_id == ZR_NULL_TRANSACTION_ID:
            return
        if self._finished:
            raise ZrError("Transaction is already finished, cannot commit")
        self._commit()

    def __del__(self):
        pinger = getattr(self, "_pinger", None)
        if pinger is not None:
            pinger.stop()


class PingTransaction(threading.Thread):
    """A daemon thread that pings a transaction every `ping_period` milliseconds and
    reacts by the configured mode when a ping fails."""

    def __init__(self, transaction, ping_period, ping_timeout, interrupt_on_failed=True, client=None):
        super(PingTransaction, self).__init__(name="PingTransaction", daemon=True)
        config = get_config(client)
        self.transaction = transaction
        self.ping_period = ping_period
        self.ping_timeout = ping_timeout
        self.interrupt_on_failed = interrupt_on_failed
        self.client = client
        self.failed = False
        self.is_running = True
        self.sleep_period = min(ping_period / 5.0, config["transaction_sleep_period"])
        self._ignore_no_such_transaction_error = False
        self._stopped = False
        self._stop_event = threading.Event()
        self._retry_config = {
            "enable": True,
            "count": None,
            "total_timeout": ping_timeout,
            "backoff": {"policy": "constant_time", "constant_time": ping_period / 5.0},
            "additional_retriable_error_codes": [],
        }
        self.ping_failed_mode = _get_ping_failed_mode(client)
        if self.ping_failed_mode not in PING_FAILED_MODES:
            raise ZrError("Incorrect ping failed mode {}, expects one of {!r}".format(self.ping_failed_mode, PING_FAILED_MODES))
        self.ping_failed_function = config["ping_failed_function"]
        if self.ping_failed_mode == "call_function" and not callable(self.ping_failed_function):
            raise ZrError("Incorrect or missing ping_failed_function {}, must be callable".format(self.ping_failed_function))

    def prepare_stop(self):
        """From now on the transaction's end (committed, aborted) is not a ping failure."""
        self._ignore_no_such_transaction_error = True

    def stop(self):
        """Stops pinging and waits for the thread (at most a ping's time-out and two pauses; a warning after)."""
        if self._stopped:
            return
        self._stopped = True
        self.is_running = False
        self._stop_event.set()
        if self.ident is None:
            return
        if threading.current_thread() is self:
            return
        timeout = (self.ping_timeout + 2 * self.sleep_period) / 1000.0
        self.join(timeout)
        if self.is_alive():
            logger.warning("Ping request could not be completed within %.1lf seconds", self.ping_timeout / 1000.0)

    def _ping(self):
        ping_transaction(self.transaction, timeout=self.ping_timeout, retry_config=self._retry_config, client=self.client)

    def run(self):
        """Pings the transaction every `ping_period` until stopped; a failed ping ends the thread and, with
        `interrupt_on_failed`, acts as ping_failed_mode says (signal, interrupt of the main thread, exit)."""
        while self.is_running:
            try:
                self._ping()
            except ZrResponseError as error:
                if not (self._ignore_no_such_transaction_error and error.is_no_such_transaction()):
                    self._on_failure()
                    return
            except ZrError:
                self._on_failure()
                return
            except Exception:
                self._on_failure()
                return
            if self._stop_event.wait(self.ping_period / 1000.0):
                return

    def _on_failure(self):
        self.failed = True
        if not self.is_running:
            return
        if self.interrupt_on_failed:
            logger.exception("Ping failed (ping_failed_mode: %s, is_running: %s)", self.ping_failed_mode, self.is_running)
            mode = self.ping_failed_mode
            if mode == "send_signal":
                os.kill(os.getpid(), signal.SIGUSR1)
            elif mode == "interrupt_main":
                import _thread

                threading.Thread(target=_thread.interrupt_main, name="ping_failed_interrupt_main", daemon=True).start()
            elif mode == "terminate_process":
                import logging

                logging.shutdown()
                os.kill(os.getpid(), signal.SIGTERM)
            elif mode == "call_function":
                self.ping_failed_function()
        else:
            logger.exception("Failed to ping transaction %s, pinger stopped", self.transaction)
        self.is_running = False

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, type, value, traceback):
        self.stop()

    def __del__(self):
        if getattr(self, "_stopped", True) is False:
            self.stop()


# The background aborter.

_aborter_lock = threading.Lock()
_aborter_queue = []
_aborter_thread = [None]


def _aborter_loop():
    while True:
        with _aborter_lock:
            transaction = _aborter_queue.pop() if _aborter_queue else None
        if transaction is None:
            time.sleep(10)
            continue
        try:
            transaction.abort()
        except Exception as error:
            logger.warning("Failed to abort transaction %s: %s", transaction.transaction_id, repr(error))


def add_transaction_to_abort(transaction):
    """Hands a transaction to the background aborter."""
    if sys.is_finalizing():
        return
    with _aborter_lock:
        _aborter_queue.append(transaction)
        if _aborter_thread[0] is None:
            _aborter_thread[0] = threading.Thread(target=_aborter_loop, name="TransactionAborter", daemon=True)
            _aborter_thread[0].start()

