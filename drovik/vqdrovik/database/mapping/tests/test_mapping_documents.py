"""Validation rules and helpers of the stored documents."""

import pytest
from mongoengine import NotUniqueError, ValidationError

from drovik.vqdrovik.database import mapping

from __tests__.drovik.vqdrovik.database.mapping.tests.conftest_mongo import mongo  # noqa: F401


def _notification(send_to):
    return mapping.Notification(send_to=send_to, transport="email", type="text", charset="utf-8")


def test_notification_recipients_are_logins(mongo):  # noqa: F811
    _notification(["alice", "group-b"]).validate()
    for bad in (["bob@example.com"], ["<x>"]):
        with pytest.raises(ValidationError):
            _notification(bad).validate()
    note = _notification(["alice"])
    assert (note.author, note.subject, note.view, note.sent) == ("drovik", "[DROVIK] default subject", "DEFAULT", False)


def test_vault_records(mongo):  # noqa: F811
    with pytest.raises(ValidationError):
        mapping.Vault(owner="o", name="n", data=b"x" * 65537).validate()
    mapping.Vault.ensure_indexes()
    mapping.Vault(owner="o", name="n", data=b"x" * 65536).save()
    with pytest.raises(NotUniqueError):
        mapping.Vault(owner="o", name="n", data=b"y").save()
    assert mapping.Vault.objects.get(owner="o").encrypted is True


@pytest.mark.parametrize("source, client_id", [("host:h1.example", "h1.example"), ("ssh", None), ("a:b:c", "b:c")])
def test_session_client_ids(source, client_id):
    session = mapping.OAuthCache(token="t", login="l", source=source)
    assert session.client_id == client_id and session.client == client_id


def test_weather_keeps_the_last_results(mongo):  # noqa: F811
    weather = mapping.Weather(type="T", data=mapping.Weather.Data(history=[1, 1], eta_history=[100, 200]))
    weather.update([0, 1, 1], [300, 50], 3, 0.5)
    assert weather.data.history == [0, 1, 1] and weather.data.weather == 2
    assert weather.data.eta_history == [200, 300, 50] and weather.data.eta == 200
    weather.update([], [0], 1, 0.5)
    assert weather.data.eta == 0


def test_equal_triggers_share_one_document(mongo):  # noqa: F811
    first = mapping.TaskStatusNotificationTrigger(source=5, statuses=["SUCCESS", "FAILURE"], transport="email",
                                                  recipients=["b", "a"])
    first.save()
    second = mapping.TaskStatusNotificationTrigger(source=5, statuses=["FAILURE", "SUCCESS"], transport="email",
                                                   recipients=["a", "b"])
    second.save()
    assert first.id == second.id and mapping.TaskStatusNotificationTrigger.objects.count() == 1


def test_parameter_views_share_one_document(mongo):  # noqa: F811
    meta = mapping.ParametersMeta.ParameterMeta
    one = mapping.ParametersMeta(params=[meta(name="a", type="string", modifiers={"x": 1, "y": 2})])
    two = mapping.ParametersMeta(params=[meta(name="a", type="string", modifiers={"y": 2, "x": 1})])
    one.save()
    two.save()
    assert one.hash == two.hash and len(one.hash) == 32
    with pytest.raises(ValidationError, match="JSONified"):
        meta(name="b", default=object()).validate()


@pytest.mark.parametrize("name, account", [
    ("drovik-12", "default"), ("drovik-12-team-a", "team-a"), ("drovik-tmp", "tmp"), ("drovik-backup", "backup"),
    ("other-12", None), ("drovik-x", None)])
def test_bucket_accounts(name, account):
    assert mapping.Bucket.kettrad_account_name(name) == account


def test_resource_attributes_are_simple_values(mongo):  # noqa: F811
    attribute = mapping.Resource.Attribute
    attribute(key="k", value=1.5).validate()
    with pytest.raises(ValidationError, match="only simple types"):
        attribute(key="k", value=[1, 2]).validate()
    resource = mapping.Resource(type="T", name="n", path="p", owner="o", task_id=1, arch="any",
                                time=mapping.Resource.Time(),
                                attributes=[attribute(key="ttl", value="14"), attribute(key="n", value=3)])
    resource.save()
    assert resource.state == "NOT_READY"
    assert resource.attributes_dict(exclude=["n"]) == {"ttl": b"14"}


def test_scheduler_notifications_keep_the_class_marker(mongo):  # noqa: F811
    note = mapping.Scheduler.SchedulerNotifications.Notification(transport="email", recipients=["a"])
    assert note.to_mongo()["_cls"].startswith("BaseNotification.")


def test_task_statistics(mongo):  # noqa: F811
    import datetime
    from __tests__.drovik.vqdrovik.database.mapping.tests.test_mapping_base import _task
    now = datetime.datetime.utcnow()
    for status, scheduler, finished in (("SUCCESS", 1, now - datetime.timedelta(minutes=5)), ("EXECUTING", 1, None),
                                        ("FAILURE", 2, now - datetime.timedelta(hours=3)), ("ENQUEUED", None, None)):
        task = _task(scheduler=scheduler)
        task.execution.status = status
        task.execution.time.finished = finished
        task.save()
    ids = [t.id for t in mapping.Task.objects.order_by("id")]
    assert mapping.Task.last_task_per_scheduler([1, 2]) == {1: ids[1], 2: ids[2]}
    counts = mapping.Task.tasks_per_status()
    assert (counts["success"], counts["failure"], counts["executing"], counts["enqueued"]) == (1, 0, 1, 1)
    without_delta = mapping.Task.tasks_per_status(delta=None)
    assert without_delta["success"] == 0 and without_delta["failure"] == 0 and without_delta["executing"] == 1
    assert mapping.Task.tasks_count() == {"MY_TASK": 4}
    assert mapping.Task.tasks_count(status=["SUCCESS", "FAILURE"]) == {"MY_TASK": 2}
    first = datetime.datetime(2024, 1, 1)
    for task_id, status, date in ((1, "PREPARING", first + datetime.timedelta(hours=1)), (1, "PREPARING", first),
                                  (1, "EXECUTING", first - datetime.timedelta(hours=1)), (2, "PREPARING", first)):
        mapping.Audit(task_id=task_id, status=status, date=date).save()
    assert mapping.Audit.first_preparing_for_tasks([1, 2, 3]) == {1: first, 2: first}
    assert mapping.ResourceCache.ttl_threshold() < datetime.datetime.utcnow() - datetime.timedelta(minutes=9)


def test_groups_and_their_users(mongo):  # noqa: F811
    source = mapping.Group.SyncSource(source="KETTRA", group="svc", content=[
        mapping.Group.SyncSource.SyncSourceContent(name="svc", logins=["a", "b"]),
        mapping.Group.SyncSource.SyncSourceContent(name="svc/dev", logins=["b", "c"])])
    synced = mapping.Group(name="SYNCED", users=["a"], sources=[source, mapping.Group.SyncSource(source="OTHER")])
    plain = mapping.Group(name="PLAIN", users=["a", "z"])
    synced.save()
    plain.save()
    assert synced.get_users() == ["a", "b", "c"] and [s.source for s in synced.get_sources()] == ["KETTRA"]
    assert plain.get_users() == ["a", "z"]
    user = mapping.User(login="a")
    user.save()
    assert sorted(user.groups_names) == ["PLAIN", "SYNCED"]
    mapping.Group(name="LATER", users=["a"]).save()
    assert len(user.groups) == 2
    user.reload()
    assert len(user.groups) == 3


def _client(hostname, tags, age=0, platform="Linux-4.19.91-x86_64-with-Ubuntu-16.04-xenial", context=None):
    import datetime
    return mapping.Client(hostname=hostname, tags=tags, platform=platform, context=context,
                          updated=datetime.datetime.utcnow() - datetime.timedelta(seconds=age),
                          hardware=mapping.Client.Hardware(cpu=mapping.Client.Hardware.CPU(model="e5-2660", cores=32),
                                                           ram=64 << 30, disk_free=1 << 40))


def test_hosts_selected_by_tag_queries(mongo):  # noqa: F811
    for hostname, tags in (("h1", ["GENERIC", "LINUX_XENIAL", "SSD"]), ("h2", ["GENERIC", "LINUX_BIONIC"]),
                           ("h3", ["GENERIC", "LINUX_XENIAL", "MULTISLOT"]), ("h4", ["SERVER", "LINUX_XENIAL"])):
        _client(hostname, tags).save()

    def hosts(query):
        return sorted(c.hostname for c in mapping.Client.objects(mapping.Client.tags_query(query)))
    assert hosts("LINUX_XENIAL & ~MULTISLOT") == ["h1", "h4"]
    assert hosts("GENERIC & LINUX_XENIAL & ~MULTISLOT | LINUX_BIONIC") == ["h1", "h2"]
    assert hosts("~GENERIC") == ["h4"]


def test_host_properties(mongo):  # noqa: F811
    import pickle
    context = pickle.dumps({"system": {"fqdn": "h1.example.net"}}, protocol=2)
    fresh = _client("h1", ["GENERIC", "LXC"], context=context)
    assert fresh.fqdn == "h1.example.net" and fresh.alive and fresh.available == "ALIVE"
    assert fresh.lxc and not fresh.caddock and not fresh.multislot
    assert fresh.platforms[0] == "linux_ubuntu_12.04_precise" and "linux_ubuntu_16.04_xenial" in fresh.platforms
    assert (fresh.ncpu, fresh.ram, fresh.model, fresh.arch) == (32, 64 << 30, "e5-2660", "linux")
    dead = _client("h2", ["GENERIC", "MAINTENANCE"], age=301, platform="Darwin-18.7.0-x86_64-i386-64bit")
    assert not dead.alive and dead.available == "DEAD" and dead.platforms is None and dead.arch == "osx"
    assert _client("h3", ["GENERIC"], age=1000).available == "UNKNOWN"
    assert dead.updated_timestamp == int((dead.updated - __import__("datetime").datetime(1970, 1, 1)).total_seconds())
    assert _client("h4", []).fqdn is None


def test_templates_copy_and_execution_times(mongo):  # noqa: F811
    import datetime
    from __tests__.drovik.vqdrovik.database.mapping.tests.test_mapping_base import _task
    task = _task(description="original", owner="team")
    assert task.is_new
    task.save()
    assert not task.is_new
    copy = task.clone()
    assert copy.is_new and (copy.description, copy.owner) == ("original", "team")
    scheduler = task.cast_to(mapping.Scheduler)
    assert isinstance(scheduler, mapping.Scheduler) and scheduler.is_new and scheduler.owner == "team"
    with pytest.raises(AssertionError):
        scheduler.cast_to(mapping.Task, mapping.Task)

    execution = task.execution
    execution.time.started = datetime.datetime(2024, 1, 1, 10)
    execution.time.finished = datetime.datetime(2024, 1, 1, 11)
    assert (execution.last_execution_start, execution.last_execution_finish) == (
        datetime.datetime(2024, 1, 1, 10), datetime.datetime(2024, 1, 1, 11))
    interval = mapping.Task.Execution.Intervals.IntervalData
    start = datetime.datetime(2024, 1, 2, 8)
    execution.intervals = mapping.Task.Execution.Intervals(execute=[
        interval(start=datetime.datetime(2024, 1, 1, 9), duration=5), interval(start=start, duration=90)])
    assert execution.last_execution_start == start
    assert execution.last_execution_finish == start + datetime.timedelta(seconds=90)
    execution.intervals.execute[-1].duration = None
    assert execution.last_execution_finish is None


def test_sessions(mongo):  # noqa: F811
    import datetime
    old = datetime.datetime(2020, 1, 1)
    sessions = [
        mapping.OAuthCache(token="t1", login="a", source="host:h1", task_id=11, validated=old, state="EXPIRED",
                           update_data=mapping.OAuthCache.UpdateData(kill_timeout=600)),
        mapping.OAuthCache(token="t2", login="a", source="host:h2", task_id=12, state="ABORTED"),
        mapping.OAuthCache(token="t3", login="b", source="external"),
    ]
    for session in sessions:
        session.save()
    first, second, external = sessions
    assert first.expired and not first.aborted and second.aborted
    assert first.is_task_session and not external.is_task_session and external.is_external_session
    assert first.get_update_options() == {"kill_timeout": 600} and second.get_update_options() is None
    assert [s.token for s in mapping.OAuthCache.client_sessions("h1")] == ["t1"]
    assert sorted(mapping.OAuthCache.locked_task_ids()) == [11, 12]
    mapping.OAuthCache.touch("t1")
    assert mapping.OAuthCache.objects.get(token="t1").validated > old
