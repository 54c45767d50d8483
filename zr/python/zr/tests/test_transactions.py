import functools
import os
import signal
import threading
import time

import pytest

from __tests__.zr.tests.fake_proxy import fast_config

from zr.common import ZrError
from zr.wrapper import lock_commands
from zr.wrapper.client import ZrClient
from zr.wrapper.errors import ZrConcurrentTransactionLockConflict, ZrNoSuchTransaction, ZrTransactionPingError
from zr.wrapper.transaction import PingTransaction, get_current_transaction_id


@pytest.fixture
def client(proxy):
    return ZrClient(proxy=proxy.address, config=fast_config())


# How long a test waits for what takes milliseconds on an idle machine.
PATIENCE = 60


class _Clock(object):
    """A clock that moves only when told to (or when code sleeps by it)."""

    def __init__(self, on_sleep=None):
        self.now = 1000.0
        self.on_sleep = on_sleep

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds
        if self.on_sleep is not None:
            self.on_sleep()


def _wait_for(predicate, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def test_nested_transactions_scope_commands_and_visibility(proxy, client):
    assert client.get_current_transaction_id() == "0-0-0-0"
    with client.Transaction() as outer:
        client.set("//tmp/outer", 1)
        with client.Transaction() as inner:
            assert inner.transaction_id != outer.transaction_id
            assert get_current_transaction_id(client) == inner.transaction_id
            client.set("//tmp/inner", 2)
            start = proxy.command_requests("start_transaction")[-1]
            assert start.params["transaction_id"] == outer.transaction_id
            assert proxy.command_requests("set")[-1].params["transaction_id"] == inner.transaction_id
        client.set("//tmp/after_inner", 3)
        assert proxy.command_requests("set")[-1].params["transaction_id"] == outer.transaction_id
        assert client.get("//tmp/inner") == 2
        assert "//tmp/outer" not in proxy.tree
    assert client.get_current_transaction_id() == "0-0-0-0"
    assert [proxy.tree[path] for path in ("//tmp/outer", "//tmp/inner", "//tmp/after_inner")] == [1, 2, 3]
    assert "transaction_id" not in proxy.command_requests("exists")[-1].params if proxy.command_requests("exists") else True


def test_an_exception_aborts_and_propagates(proxy, client):
    with pytest.raises(ValueError, match="stop"):
        with client.Transaction() as transaction:
            client.set("//tmp/lost", 1)
            raise ValueError("stop")
    assert "//tmp/lost" not in proxy.tree
    assert proxy.cluster.transactions[transaction.transaction_id].state == "aborted"
    assert client.get_current_transaction_id() == "0-0-0-0"


def test_null_transaction_starts_and_pings_nothing(proxy, client):
    with client.Transaction(transaction_id="0-0-0-0"):
        client.set("//tmp/x", 1)
    assert proxy.command_requests("start_transaction") == []
    assert proxy.command_requests("ping_transaction") == []
    assert "transaction_id" not in proxy.command_requests("set")[-1].params


def test_explicit_commit_and_abort(proxy, client):
    transaction = client.Transaction()
    with pytest.raises(RuntimeError, match="acquire=False \\(false value\\) is not allowed"):
        client.Transaction(acquire=False)
    transaction.commit()
    assert proxy.cluster.transactions[transaction.transaction_id].state == "committed"
    with pytest.raises(ZrError, match="Transaction is already finished, cannot commit"):
        transaction.commit()
    transaction.abort()  # finished: nothing happens
    with client.Transaction() as inside:
        with pytest.raises(RuntimeError, match="explicit abort\\(\\) is not allowed"):
            inside.abort()
        with pytest.raises(RuntimeError, match="explicit commit\\(\\) is not allowed"):
            inside.commit()


def test_pings_keep_a_short_transaction_alive(proxy, client):
    clock = _Clock()
    proxy.cluster.clock = clock.time
    with client.Transaction(timeout=1000) as transaction:
        client.set("//tmp/slow", 1)
        state = proxy.cluster.transactions[transaction.transaction_id]
        # Each round most of the timeout passes on the server's clock, and a ping comes.
        for _ in range(3):
            pings = state.pings
            clock.sleep(0.9)
            assert _wait_for(lambda: state.pings > pings)
        assert state.state == "active"      # 2.7 s after its start, of a 1 s timeout
    assert proxy.tree["//tmp/slow"] == 1

    # Without pings the server drops it.
    unpinged = client.start_transaction(timeout=300)
    clock.sleep(0.301)
    with pytest.raises(ZrNoSuchTransaction):
        client.ping_transaction(unpinged)


def test_adopted_transaction_reads_its_timeout_and_is_not_committed(proxy, client):
    started = client.start_transaction(timeout=900)
    with client.Transaction(transaction_id=started, ping=True) as adopted:
        assert adopted._pinger.ping_period == pytest.approx(300)
        client.set("//tmp/adopted", 1)
    assert proxy.cluster.transactions[started].state == "active"
    client.commit_transaction(started)
    assert proxy.tree["//tmp/adopted"] == 1


def test_failed_ping_calls_the_function(proxy, client):
    called = threading.Event()
    client.config["ping_failed_mode"] = "call_function"
    client.config["ping_failed_function"] = called.set
    # Committing a transaction that is gone raises.
    with pytest.raises(ZrNoSuchTransaction):
        with client.Transaction(timeout=600) as transaction:
            proxy.cluster.abort(transaction.transaction_id)
            assert called.wait(PATIENCE)
            assert _wait_for(lambda: not transaction.is_pinger_alive())


@pytest.mark.parametrize("mode, exception", [("interrupt_main", KeyboardInterrupt), ("send_signal", ZrTransactionPingError)])
def test_failed_ping_interrupts_the_main_thread(proxy, client, mode, exception):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("needs the main thread")
    client.config["ping_failed_mode"] = mode
    handler = signal.getsignal(signal.SIGUSR1)
    with pytest.raises(exception):
        with client.Transaction(timeout=600) as transaction:
            proxy.cluster.abort(transaction.transaction_id)
            for _ in range(20 * PATIENCE):      # until the failed ping interrupts it
                time.sleep(0.05)
    assert client.get_current_transaction_id() == "0-0-0-0"
    assert signal.getsignal(signal.SIGUSR1) is handler


@pytest.mark.parametrize(
    "config, message",
    [
        ({"ping_failed_mode": "explode"}, "Incorrect ping failed mode explode"),
        ({"ping_failed_mode": "call_function"}, "Incorrect or missing ping_failed_function None"),
    ],
)
def test_pinger_checks_its_mode(proxy, config, message):
    client = ZrClient(proxy=proxy.address, config=fast_config(**config))
    with pytest.raises(ZrError, match=message):
        PingTransaction("1-2-3-4", 1000, 1000, client=client)


def test_pinger_that_never_started_stops_at_once(client):
    # Were it to wait for a ping, it would wait for hours.
    pinger = PingTransaction("1-2-3-4", 1000, 10 ** 7, client=client)
    pinger.stop()
    pinger.stop()
    assert not pinger.is_running


# Locks.


def test_lock_modes_and_conflicts(proxy, client):
    client.create("map_node", "//tmp/node")
    first = client.Transaction()
    second = client.Transaction()
    with client.Transaction(transaction_id=first.transaction_id):
        answer = client.lock("//tmp/node")
        assert answer["lock_id"] and answer["node_id"] == client.get("//tmp/node/@id")
    with client.Transaction(transaction_id=second.transaction_id):
        with pytest.raises(ZrConcurrentTransactionLockConflict):
            client.lock("//tmp/node", mode="shared")
        assert client.lock("//tmp/node", mode="snapshot")["lock_id"]
    first.abort()
    with client.Transaction(transaction_id=second.transaction_id):
        client.lock("//tmp/node", mode="shared")
        # A child of the holder takes the lock too.
        with client.Transaction():
            client.lock("//tmp/node")
        client.unlock("//tmp/node")
    second.abort()
    assert proxy.cluster.locks == {}


def test_waitable_lock_waits_until_acquired(proxy, client, monkeypatch):
    client.create("map_node", "//tmp/node")
    holder = client.Transaction()
    with client.Transaction(transaction_id=holder.transaction_id):
        client.lock("//tmp/node")

    def commit_the_holder():     # once the waiter has seen its lock pending
        if holder.transaction_id in proxy.cluster.transactions and \
                proxy.cluster.transactions[holder.transaction_id].state == "active":
            committer = threading.Thread(target=holder.commit)
            committer.start()
            committer.join(PATIENCE)
    clock = _Clock(on_sleep=commit_the_holder)
    monkeypatch.setattr(lock_commands, "time", clock)
    with client.Transaction():
        answer = client.lock("//tmp/node", waitable=True, wait_for=5000)
        assert client.get("#{0}/@state".format(answer["lock_id"])) == "acquired"
    assert clock.now == 1001.0      # acquired after one pause


def test_waitable_lock_times_out(proxy, client, monkeypatch):
    client.create("map_node", "//tmp/node")
    holder = client.Transaction()
    with client.Transaction(transaction_id=holder.transaction_id):
        client.lock("//tmp/node")
    clock = _Clock()
    monkeypatch.setattr(lock_commands, "time", clock)
    with client.Transaction():
        with pytest.raises(ZrError, match="Timed out while waiting 1200 milliseconds for lock"):
            client.lock("//tmp/node", waitable=True, wait_for=1200)
    assert clock.now == 1002.0      # checked once a second until past the wait
    holder.abort()


# Running a command under a lock.


def test_run_command_with_lock_returns_the_status_and_leaves_no_lock(proxy, client, scratch_dir):
    output = os.path.join(str(scratch_dir), "env")
    command = ["/bin/sh", "-c", 'echo "$ZR_LOCK_TRANSACTION_ID" > {0}; exit 3'.format(output)]
    assert client.run_command_with_lock("//tmp/locks/job", command, create_lock_options={"recursive": True}) == 3
    with open(output) as stream:
        transaction_id = stream.read().strip()
    assert proxy.cluster.transactions[transaction_id].state == "aborted"
    assert proxy.cluster.locks == {}
    assert client.get("//tmp/locks/job/@type") == "map_node"
    # The address was set inside the aborted transaction.
    assert not client.has_attribute("//tmp/locks/job", "address")
    client.run_command_with_lock("//tmp/locks/job", ["/bin/true"], address_path="//tmp/locks/address")
    assert client.get("//tmp/locks/address")


def test_run_command_with_lock_conflict(proxy, client, scratch_dir):
    client.create("map_node", "//tmp/busy")
    holder = client.Transaction()
    with client.Transaction(transaction_id=holder.transaction_id):
        client.lock("//tmp/busy")
    conflicts = []
    marker = os.path.join(str(scratch_dir), "ran")
    with pytest.raises(ZrConcurrentTransactionLockConflict):
        client.run_command_with_lock(
            "//tmp/busy", ["/bin/sh", "-c", "touch " + marker], lock_confict_callback=lambda: conflicts.append(1)
        )
    assert conflicts == [1]
    assert not os.path.exists(marker)
    holder.abort()


def test_run_command_with_lock_stops_waiting_when_the_transaction_dies(proxy, client, monkeypatch):
    from zr.wrapper import run_command_with_lock as module
    from zr.wrapper.transaction import Transaction

    client.config["ping_failed_mode"] = "pass"
    # Pings come often, while requests and the transaction keep their usual timeouts.
    monkeypatch.setattr(module, "Transaction", functools.partial(Transaction, ping_period=50))
    seen = []

    def on_ping_failed(process):
        seen.append(process)
        process.kill()

    def abort_soon():
        assert _wait_for(lambda: proxy.cluster.locks)
        for transaction in proxy.cluster.active_transactions():
            proxy.cluster.abort(transaction.id)

    threading.Thread(target=abort_soon).start()
    status = client.run_command_with_lock(
        "//tmp/locked", ["/bin/sleep", "3600"], ping_failed_callback=on_ping_failed, poll_period=0.05, set_address=False
    )
    assert len(seen) == 1 and seen[0].wait() == -9 and status in (None, -9)
