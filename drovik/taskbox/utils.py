"""Scaffolding shared by the task box's joint services."""

import abc
import logging
import os
import random
import signal
import sys
import time

from drovik.common.joint import server as joint_server

DEFAULT_FORMAT = "%(asctime)s %(levelname)-7s (%(name)s) %(message)s"
WORKER_FORMAT = "%(asctime)s %(levelname)-7s {:20} (%(pathname)s:%(lineno)s) %(message)s"


def setup_logger(log_config, log_name, stderr_log=False, formatter=None):
    if stderr_log:
        handler = logging.StreamHandler(sys.stderr)
    else:
        os.makedirs(log_config.root, exist_ok=True)
        from drovik.common.log import WatchedFileHandler
        handler = WatchedFileHandler(os.path.join(log_config.root, log_name + ".log"))
    handler.setFormatter(formatter or logging.Formatter(DEFAULT_FORMAT))
    root = logging.getLogger()
    for old in list(root.handlers):
        root.removeHandler(old)
    root.addHandler(handler)
    root.setLevel(log_config.level)
    _setup_statistics(root)
    return root


def _setup_statistics(root):
    """The statistics signaler of the process and the handler that counts the
    exceptions logged as signals."""
    from drovik.common import config as common_config
    from drovik.common import log as common_log
    from drovik.common import statistics
    from drovik.common.fs import read_settings_value_from_file
    from drovik.common.types.misc import Component
    settings = common_config.Registry()
    handlers = []
    try:
        token = read_settings_value_from_file(settings.client.auth.oauth_token)
        handlers.append(statistics.ClientSignalHandler(token=token))
    except (ValueError, OSError) as ex:
        # No REST address or token file: the service runs on, its statistics are not sent.
        root.warning("Statistics will not be sent: %s", ex)
    # The signaler is one per process: handlers are registered on it even when it exists already.
    statistics.Signaler(component=Component.TASKBOX,
                        update_interval=settings.server.statistics.update_interval).register(*handlers)
    root.addHandler(common_log.ExceptionSignalsSenderHandler())


def setup_worker_logger(log_config, log_name, worker_id, stderr_log=False):
    return setup_logger(log_config, log_name, stderr_log, logging.Formatter(WORKER_FORMAT.format(worker_id)))


def svn_version():
    try:
        from library.python import svn_version as version
        return version.svn_version()
    except Exception:
        return ""


def _set_title(title):
    try:
        from library.python.setproctitle import setproctitle
        setproctitle(title)
    except Exception:
        pass


def set_signal_handlers(proc_title, jserver):
    def finishing(signum, frame):
        _set_title("{} (finishing...)".format(proc_title))
        jserver.stopping = True
    signal.signal(signal.SIGINT, finishing)
    signal.signal(signal.SIGTERM, finishing)

    def dump(signum, frame):
        from drovik.common import threading as dthreading
        dthreading.dump_greenlet_threads(logging.getLogger())
        dthreading.dump_threads(logging.getLogger())
    signal.signal(signal.SIGUSR2, dump)


def run_joint_service(server, service_name):
    title = "[drovik] Taskbox " + service_name
    _set_title(title)
    set_signal_handlers(title, server)
    server.start()
    try:
        server.loop()
    except KeyboardInterrupt:
        server.stop()


class JointServer(joint_server.RPC, metaclass=abc.ABCMeta):
    stopping = False

    def __init__(self, config):
        from drovik.common import joint
        self.config = config
        self.logger = logging.getLogger(self.service_name)
        ctx = joint.Context(getattr(config.taskbox, self.service_name))
        super(JointServer, self).__init__(ctx)
        self.server = joint_server.Server(ctx)
        self.server.register_connection_handler(self.get_connection_handler())

    @abc.abstractproperty
    def service_name(self):
        pass

    def start(self):
        super(JointServer, self).start()
        self.server.start()
        return self

    def loop(self):
        import gevent
        while not self.stopping:
            gevent.sleep(random.uniform(0.9, 1.1))
        self.logger.info("Main loop finished")
        self.stop()

    def stop(self, graceful=False):
        self.logger.info("Stopping %s", "gracefully" if graceful else "hardly")
        self.server.stop()
        super(JointServer, self).stop(graceful)
        self.logger.info("Server stopped")


def system_statistics_collector(statistics, interval, logger, stop_checker, sleep=time.sleep, clock=time.time):
    logger.info("System statistics collector started")
    last = None
    while not stop_checker():
        now = clock()
        if last is not None:
            sleep(max(0, last + interval - now))
            if stop_checker():
                break
        statistics.checkpoint()
        last = int(clock()) if last is not None else clock()
    logger.info("System statistics collector stopped")
