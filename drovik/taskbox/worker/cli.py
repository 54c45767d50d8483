"""Command line of a task-box worker, started by the dispatcher."""

import argparse
import logging
import sys

SERVICE_NAME = "Worker"


def main(argv=None):
    from gevent import monkey
    monkey.patch_all()  # cooperative greenlets, before the service's own modules load
    from drovik.common import config as common_config
    from drovik.taskbox import config, utils
    from drovik.taskbox.worker import server
    parser = argparse.ArgumentParser(description="Taskbox " + SERVICE_NAME)
    parser.add_argument("--id", required=True, help="worker instance id")
    parser.add_argument("--tasks-binary-id", dest="tasks_binary_id", required=True, help="tasks binary resource id")
    parser.add_argument("--socket", required=True, help="path of the Unix socket")
    parser.add_argument("-v", "--version", action="version", version=utils.svn_version())
    args = parser.parse_args(argv)
    common_config.ensure_local_settings_defined()
    registry = config.Registry()
    worker = registry.taskbox.worker
    worker.server.host = worker.server.port = None
    worker.server.unix = args.socket
    utils.setup_worker_logger(worker.log, "worker", "{}.{}".format(args.tasks_binary_id, args.id))
    logger = logging.getLogger("worker")
    logger.info("Initializing taskbox %s", SERVICE_NAME)
    try:
        utils.run_joint_service(server.Server(registry),
                                "{} {} for dvr:{}".format(SERVICE_NAME, args.id, args.tasks_binary_id))
    except Exception:
        logger.exception("Fatal error")
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main())
