"""drovik.common.types.task: statuses, groups, transitions, priorities, semaphores."""

import pickle

import pytest

from drovik.common.types import task
from drovik.common.types.task import IntervalType, Priority, Semaphores, Status, TaskTag

S = Status


@pytest.mark.parametrize("source, target, allowed", [
    (S.DRAFT, S.WAIT_MUTEX, True),          # "WAIT" in the table covers all five waits
    (S.DRAFT, S.ENQUEUED, True),
    (S.WAIT_MUTEX, S.ENQUEUED, False),      # a display status without transitions
    (S.STOPPING, S.WAIT_TIME, True),
    (S.STOPPING, S.SUCCESS, False),
    (S.ASSIGNED, S.ENQUEUED, True),
    (S.FAILURE, S.DELETED, True),
    (S.FAILURE, S.ENQUEUING, False),
    (S.RELEASED, S.RELEASING, True),
    (S.SUSPENDING, S.SUSPENDED, True),
    ("NO_SUCH", S.DRAFT, False),
])
def test_can_switch(source, target, allowed):
    assert Status.can_switch(source, target) is allowed


def test_nothing_leaves_deleted():
    assert not any(Status.can_switch(S.DELETED, target) for target in Status)


def test_groups():
    assert len(Status) == 28 and set(Status.Group.ALL) == set(Status)
    assert Status.Group.DRAFT == "DRAFT" and set(Status.Group.DRAFT) == {"DRAFT"}
    assert set(Status.Group.SEMAPHORES_RELEASE) == set(Status.Group.BREAK) | set(Status.Group.FINISH) | set(
        Status.Group.WAIT)
    assert set(Status.Group.RESTARTABLE) == {"DRAFT", "SUSPENDED"} | set(Status.Group.WAIT) | set(Status.Group.BREAK)
    assert S.WAIT_MUTEX in Status.Group.WAIT and S.WAIT_MUTEX not in Status.Group.NONWAITABLE
    assert Status.Group.collapse(list(Status.Group.BREAK) + [S.SUCCESS]) == {"BREAK", "SUCCESS"}
    primary = [group for group in Status.Group if group.primary]
    assert sorted(str(group) for group in primary) == ["BREAK", "DRAFT", "EXECUTE", "FINISH", "QUEUE", "WAIT"]
    assert sum(len(group) for group in primary) == 28  # every status in exactly one primary group
    assert Status.statuses_and_groups == frozenset(list(Status) + [str(group) for group in primary])


@pytest.mark.parametrize("status, old", [
    (S.DRAFT, "NOT_READY"), (S.ASSIGNED, "ENQUEUED"), (S.TEMPORARY, "EXECUTING"), (S.WAIT_TIME, "WAIT_CHILD"),
    (S.NOT_RELEASED, "FINISHED"), (S.EXPIRED, "UNKNOWN"), (S.WAIT_OUT, "WAIT_OUT"), (S.WAIT_MUTEX, "WAIT_MUTEX"),
])
def test_legacy_statuses(status, old):
    assert Status.old_status(status) == old
    if old != status:
        assert status in Status.new_statuses(old)


def test_legacy_round_trip():
    assert Status.new_status("FINISHED") == "SUCCESS" and Status.new_status("WAIT_DEPS") == "WAIT_RES"
    assert Status.new_status("EXECUTING") == "EXECUTING"
    assert Status.new_statuses("WAIT_CHILD") == ["WAIT_TASK", "WAIT_TIME"]
    assert Status.new_statuses("SOMETHING") == ["SOMETHING"]


@pytest.mark.parametrize("state, value, text", [
    (21, 21, "USER: NORMAL"),
    (("SERVICE", "LOW"), 10, "SERVICE: LOW"),
    ({"class": "USER", "subclass": "HIGH"}, 22, "USER: HIGH"),
    ([1, 2], 12, "SERVICE: HIGH"),
    (Priority(2, 0), 20, "USER: LOW"),
    ((0, "HIGH"), 2, "BACKGROUND: HIGH"),       # a falsy part keeps the current one
])
def test_priority_make(state, value, text):
    priority = Priority.make(state)
    assert int(priority) == value and repr(priority) == text
    assert priority == value and Priority.make(priority.__getstate__()) == priority
    assert pickle.loads(pickle.dumps(priority)) == priority


@pytest.mark.parametrize("state, message", [
    (23, "Invalid priority integer value: 23"),
    (-1, "Invalid priority integer value: -1"),
    (("USER", "URGENT"), "Incorrect priority values"),
    ("USER", "Can't set state from USER value"),
    ({"class": "USER"}, "Can't set state from"),
])
def test_priority_refuses(state, message):
    with pytest.raises(ValueError, match=message):
        Priority.make(state)


def test_priority_order_walks_the_nine_pairs():
    lowest, highest = Priority(), Priority(Priority.Class.USER, Priority.Subclass.HIGH)
    seen = [lowest]
    while seen[-1].next != seen[-1]:
        seen.append(seen[-1].next)
    assert [int(p) for p in seen] == [0, 1, 2, 10, 11, 12, 20, 21, 22]
    assert seen[-1] == highest and highest.next is highest and lowest.prev is lowest
    assert Priority(1, 0).prev == 2
    assert Priority(1, 1) > 10 and Priority(1, 1) < Priority(2, 0)
    assert Priority(2, 1).as_dict() == {"class": "USER", "subclass": "NORMAL"}
    assert Priority(2, 1).as_dict(legacy=False) == {"class_": "USER", "subclass": "NORMAL"}


def test_semaphores():
    semaphores = Semaphores(acquires=[{"name": "lock"}])
    assert sorted(semaphores.release) == ["BREAK", "FINISH", "WAIT"]
    assert semaphores.acquires[0] == Semaphores.Acquire("lock", 1, 0, False)
    single = Semaphores(acquires={"name": "x", "weight": 3, "public": 1}, release=[S.SUCCESS, S.EXCEPTION])
    assert single.acquires[0].public is True and single.release == ("EXCEPTION", "SUCCESS")
    assert single.to_dict(with_public=False) == {
        "acquires": [{"name": "x", "weight": 3, "capacity": 0}], "release": ("EXCEPTION", "SUCCESS")}
    assert Semaphores([("a", 2, 5)], release=list(Status.Group.WAIT)).release == ("WAIT",)


@pytest.mark.parametrize("acquires, release, message", [
    ([("lock", 0)], None, "'weight' must be integer > 0"),
    ([("lock", "2")], None, "'weight' must be integer$"),
    ([("lock", 1, -1)], None, "'capacity' must be integer >= 0"),
    ([("lock", 1, 1.5)], None, "'capacity' must be integer$"),
    ([{"name": ""}], None, "'name' cannot be empty"),
    ([(5,)], None, "'name' must be string"),
    ([], None, "'acquires' cannot be empty"),
    ([("lock",)], [], "'release' cannot be empty"),
    ([("lock",)], ["DONE"], "'release' must be a task status"),
])
def test_semaphores_refuse(acquires, release, message):
    with pytest.raises(ValueError, match=message):
        Semaphores(acquires, release) if release is not None else Semaphores(acquires)


def test_task_tag_lengths():
    assert TaskTag.test("a" * 255) and TaskTag.test("build/x86:1.0-rc")
    for bad in ("a" * 256, "-start", "", "with space"):
        with pytest.raises(ValueError, match="is not a valid task tag"):
            TaskTag.test(bad)


def test_interval_close_order_and_relpath():
    assert IntervalType.close_order(IntervalType.EXECUTE) == ["queue", "wait", "execute"]
    assert IntervalType.close_order(IntervalType.QUEUE) == ["wait", "execute", "queue"]
    assert IntervalType.close_order(IntervalType.WAIT) == ["execute", "queue", "wait"]
    assert task.relpath(123456) == ["6", "5", "123456"]
    assert task.relpath(7) == ["7", "0", "7"]
