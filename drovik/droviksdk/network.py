"""Network helpers of the first SDK generation."""

import socket
import subprocess
import sys
import time

from drovik.droviksdk import process as _process


def get_port_info(port):
    """Starts listing what holds the port into a log file and returns its path."""
    port = int(port)
    if sys.platform.startswith("freebsd"):
        cmd = ["sockstat", "-p", str(port)]
    else:
        cmd = ["lsof", "-i", ":{}".format(port)]
    path = _process._unique_file(_process._log_dir(), "port_{}_info.txt".format(port), 10000)
    with open(path, "ab") as out:
        subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    return path


def is_port_free(port, host="localhost", print_info=False):
    try:
        with socket.create_connection((host, int(port)), timeout=5):
            busy = True
    except ConnectionRefusedError:
        busy = False
    except (socket.timeout, OSError):
        busy = True
    if busy and print_info:
        get_port_info(port)
    return not busy


def wait_port_is_free(port, host="localhost", timeout=10, check_interval=1):
    deadline = time.time() + timeout
    while True:
        if is_port_free(port, host):
            return True
        if time.time() >= deadline:
            return False
        time.sleep(check_interval)
