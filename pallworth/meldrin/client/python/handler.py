"""A logging handler that sends every record as one message of a log-shipping session."""

import logging
import sys
import traceback

from pallworth.meldrin.client.python import Client


class MeldrinHandler(logging.Handler):
    """Opens one client and one session; each record becomes one message.

    log_level sets the client's own diagnostics (to standard error; None: none) and
    filters no records: the handler's level (setLevel) does that.
    """

    def __init__(self, uri, shared_secret_key=None, max_inflight_bytes=None, log_level=None,
                 grpc_reconnect_delay=None, grpc_max_message_size=None, session_meta=None,
                 enable_fork_support=True):
        logging.Handler.__init__(self)
        self._client = Client(uri, shared_secret_key, max_inflight_bytes, log_level,
                              grpc_reconnect_delay, grpc_max_message_size, enable_fork_support)
        self._session = self._client.create_session(meta=session_meta)

    def emit(self, record):
        try:
            payload = self.format(record)
            self._session.send(payload, record.created, {"log_level": record.levelname})
        except Exception as e:
            sys.stderr.write("MeldrinHandler error {0}\n{1}".format(e, traceback.format_exc()))

    def close(self):
        self._session.close()
        logging.Handler.close(self)
