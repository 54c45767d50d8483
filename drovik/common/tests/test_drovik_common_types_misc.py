"""drovik.common.types: shared enumerations and records other than tasks and tags."""

import copy
import pickle

import pytest

from drovik.common.types import misc, resource, statistics, user


def test_not_exists_is_false_and_equal_only_to_itself():
    value = misc.NotExists
    assert not value and value == value and value != "NotExists" and "NotExists" != value
    assert pickle.loads(pickle.dumps(value)) is value and copy.deepcopy(value) is value
    assert {value: 1}[value] == 1


@pytest.mark.parametrize("name, family", [
    ("linux", "linux"), ("freebsd", "freebsd"), ("darwin", "osx"), ("cygwin_nt-10.0", "cygwin"),
    ("windows", "win_nt"), ("windows_nt", "win_nt"), ("plan9", None), ("linuxish", None),
])
def test_os_family_from_system_name(name, family):
    assert misc.OSFamily.from_system_name(name) == family


def test_os_family_groups():
    assert "linux" in misc.OSFamily.Group.BUILDABLE and "freebsd" not in misc.OSFamily.Group.BUILDABLE
    assert set(misc.OSFamily.Group.OSX) == {"osx", "osx_arm"}
    assert misc.OSFamily.from_system_name() == "linux"


@pytest.mark.parametrize("rid, parts", [
    (1234567, ("45", "67", "1234567")), (5, ("00", "5", "5")), (12, ("00", "12", "12")),
    (123, ("1", "23", "123")), ("99999", ("99", "99", "99999")),
])
def test_resource_relpath(rid, parts):
    assert resource.relpath(rid) == parts


@pytest.mark.parametrize("rid", [0, None, ""])
def test_resource_relpath_refuses_empty_ids(rid):
    with pytest.raises(ValueError, match="is not valid resource ID"):
        resource.relpath(rid)


def test_values_of_enumerations():
    assert statistics.SignalType.API_CALL_CLIENT_SIDE == "apicallclientside"
    assert len(list(statistics.SignalType)) == 48
    assert statistics.ZRSignalType.API_CALL_ZR == "apicallzr"
    assert misc.HTTPHeader.RETRY_REASON == "X-Retry-Reason" and misc.HTTPHeader.val2str("X-Request-Timeout") == \
        "REQUEST_TIMEOUT"
    assert resource.EMPTY_FILE_MD5 == "d41d8cd98f00b204e9800998ecf8427e"
    assert user.Rights.get(True) == "write" and user.Rights.get(0) == "read"
    assert int(user.DEFAULT_PRIORITY_LIMITS.api) == 12 and user.OTHERS_GROUP.name == "OTHER"


def test_upload_states_print_their_fields():
    assert repr(misc.Upload.Check()) == "<Check>(0, 0)"
    assert repr(misc.Upload.DataTransfer(10, 20, "ab")) == "<DataTransfer>(10, 20, 'ab')"
    assert repr(misc.Upload.ShareResource("READY")) == "<ShareResource>('READY', None, None, None)"
