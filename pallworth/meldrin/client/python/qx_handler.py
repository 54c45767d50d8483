"""A logging handler configured by the deployment platform's DEPLOY_* variables."""

import logging
import os

from pallworth.meldrin.client.python import MeldrinHandler


def _env(name):
    value = os.environ.get(name)
    if value is None:
        raise NameError("{0} env is not specified".format(name))
    return value


class MeldrinQxHandler(logging.Handler):
    """Sends records through a MeldrinHandler whose endpoint, secret and session meta
    come from the environment; fork support is always on."""

    def __init__(self, logger_name=None, uri=None, max_inflight_bytes=None, log_level=None,
                 grpc_reconnect_delay=None, grpc_max_message_size=None):
        if logger_name is None:
            logger_name = _env("DEPLOY_LOGS_DEFAULT_NAME")
        session_meta = {
            "deploy_box": _env("DEPLOY_BOX_ID"),
            "deploy_workload": _env("DEPLOY_WORKLOAD_ID"),
            "deploy_container_id": _env("DEPLOY_CONTAINER_ID"),
            "deploy_logger_name": logger_name,
        }
        if uri is None:
            uri = _env("DEPLOY_LOGS_ENDPOINT")
        logging.Handler.__init__(self)
        self._handler = MeldrinHandler(uri, _env("DEPLOY_LOGS_SECRET"), max_inflight_bytes, log_level,
                                       grpc_reconnect_delay, grpc_max_message_size, session_meta)

    def emit(self, record):
        self._handler.emit(record)

    def close(self):
        self._handler.close()
        logging.Handler.close(self)

    def setFormatter(self, fmt):
        self._handler.setFormatter(fmt)
