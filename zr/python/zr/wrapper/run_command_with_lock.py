"""Runs a local command while holding an exclusive lock on a metadata node."""

import signal
import socket
import subprocess
import time

import zr.logger as logger
from zr.common import ZrResponseError

from .cedar_commands import create, exists, set
from .lock_commands import lock
from .transaction import Transaction


class SuccessfullyFinished(BaseException):
    """Leaves the lock transaction (aborting it releases the lock)."""


def run_command_with_lock(
    path,
    command,
    popen_kwargs=None,
    lock_confict_callback=None,
    ping_failed_callback=None,
    set_address=True,
    address_path=None,
    create_lock_options=None,
    poll_period=None,
    forward_signals=None,
    client=None,
):
    """Runs `command` while its transaction holds an exclusive lock on the map node
    at `path`; returns the command's exit status."""
    popen_kwargs = dict(popen_kwargs or {})
    create_lock_options = dict(create_lock_options or {})
    if poll_period is None:
        poll_period = 1.0

    def ensure_node():
        if not exists(path, client=client):
            options = dict(ignore_existing=True)
            options.update(create_lock_options)
            create("map_node", path, client=client, **options)

    ensure_node()
    return_code = [None]
    try:
        with Transaction(attributes={"title": "run_command_with_lock transaction"}, client=client) as transaction:
            ensure_node()
            try:
                lock(path, client=client)
            except ZrResponseError as error:
                if error.is_concurrent_transaction_lock_conflict():
                    logger.info("Failed to take lock at %s", path)
                    if lock_confict_callback is not None:
                        lock_confict_callback()
                raise

            if set_address:
                address = socket.getfqdn()
                if address_path is not None:
                    with Transaction(transaction_id="0-0-0-0", client=client):
                        set(address_path, address, client=client)
                else:
                    set(str(path) + "/@address", address, client=client)

            logger.info("Running command %s", command)
            env = dict(popen_kwargs.pop("env", None) or {})
            env["ZR_LOCK_TRANSACTION_ID"] = transaction.transaction_id
            process = subprocess.Popen(command, env=env, **popen_kwargs)

            old_handlers = {}

            def forward(signum, frame):
                process.send_signal(signum)

            for signum in forward_signals or []:
                old_handlers[signum] = signal.signal(signum, forward)
            try:
                while True:
                    if not transaction.is_pinger_alive():
                        logger.error("Transaction is not alive")
                        if ping_failed_callback is not None:
                            ping_failed_callback(process)
                        break
                    if process.poll() is not None:
                        break
                    time.sleep(poll_period)
            finally:
                for signum, handler in old_handlers.items():
                    signal.signal(signum, handler)
            return_code[0] = process.poll()
            raise SuccessfullyFinished()
    except SuccessfullyFinished:
        pass
    return return_code[0]


