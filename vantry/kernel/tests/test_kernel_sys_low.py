"""kernel.util.sys.affinity, getpeerid and aio."""

import os
import socket
import threading

import pytest

from kernel.util.sys import affinity, aio
from kernel.util.sys.getpeerid import getpeerid


def test_mask_words_bits_iteration_and_repr():
    mask = affinity.CpuSetMask([0, 63, 64])
    assert mask.bits[0] == (1 << 63) | 1 and mask.bits[1] == 1
    assert list(mask) == [0, 63, 64]
    assert repr(mask) == "<CpuSetMask (0, 63, 64)>"
    mask.unset(63)
    assert not mask.isset(63) and mask.isset(64)
    assert len(list(affinity.CpuSetMask())) == 1024
    assert ctypes_size(mask) == 128


def ctypes_size(mask):
    import ctypes
    return ctypes.sizeof(mask)


def test_affinity_round_trip_in_a_child():
    before = affinity.getProcessAffinity()
    assert before and set(before) <= set(affinity.getCpuList())
    pid = os.fork()
    if pid == 0:
        try:
            affinity.setProcessAffinity(cpus=[before[0]])
            ok = affinity.getProcessAffinity() == [before[0]]
            affinity.setProcessAffinity()
            ok = ok and set(affinity.getProcessAffinity()) == set(os.sched_getaffinity(0))
            os._exit(0 if ok else 1)
        except BaseException:
            os._exit(2)
    assert os.waitpid(pid, 0)[1] == 0


def test_affinity_of_missing_process_is_oserror():
    with pytest.raises(OSError):
        affinity.getProcessAffinity(2 ** 22 + 12345)
    with pytest.raises(NotImplementedError):
        affinity.createCpuSet()


def test_getpeerid_of_socketpair_and_descriptor():
    a, b = socket.socketpair()
    try:
        uid, gids = getpeerid(a)
        assert uid == os.getuid() and isinstance(uid, int) and gids == (os.getgid(),)
        assert getpeerid(b.fileno(), getpid=True) == (os.getuid(), (os.getgid(),), os.getpid())
    finally:
        a.close()
        b.close()


def test_getpeerid_of_accepted_unix_connection(scratch_dir):
    path = os.path.join(scratch_dir, "s")
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(1)
    client = socket.socket(socket.AF_UNIX)
    client.connect(path)
    conn, _ = server.accept()
    try:
        assert getpeerid(conn)[0] == os.getuid()
    finally:
        for s in (conn, client, server):
            s.close()


def test_getpeerid_failures():
    r, w = os.pipe()
    try:
        with pytest.raises(EnvironmentError):
            getpeerid(r)
    finally:
        os.close(r)
        os.close(w)
    s = socket.socket()
    try:
        with pytest.raises(EnvironmentError):
            getpeerid(s)
    finally:
        s.close()


def test_aio_read_of_range(scratch_dir):
    path = os.path.join(scratch_dir, "zeros")
    with open(path, "wb") as f:
        f.write(b"\0" * 4096 + b"tail")
    results = []
    done = threading.Event()

    def cb(data, error):
        results.append((data, error, threading.current_thread().name))
        done.set()

    aio.aioRead(path, 100, 1000, cb)
    assert done.wait(60)
    data, error, thread = results[0]
    assert data == b"\0" * 1000 and error is None and thread != threading.current_thread().name
    done.clear()
    with open(path, "rb") as f:
        aio.aioRead(f, 4094, 100, cb)
        assert done.wait(60)
    assert results[1][0] == b"\0\0tail"


def test_aio_errors():
    done = threading.Event()
    results = []
    r, w = os.pipe()
    os.close(w)
    os.close(r)
    aio.aioRead(r, 0, 10, lambda d, e: (results.append((d, e)), done.set()))
    assert done.wait(60)
    assert results[0][0] is None and isinstance(results[0][1], OSError)
    with pytest.raises(AssertionError, match="Unexpected type of fd"):
        aio.aioRead(1.5, 0, 1, None)
