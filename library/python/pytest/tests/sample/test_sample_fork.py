"""A test that leaves a copy of the runner behind (fork without os._exit)."""

import os


def test_leaked_fork():
    pid = os.fork()
    if pid == 0:
        # The copy goes on as a second runner; its trace writer must stop it.
        return
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 38
