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
