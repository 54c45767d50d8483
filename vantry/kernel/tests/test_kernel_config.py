"""kernel.util.config: layered YAML with evaluated values, and which layers
may carry code."""

import collections
import contextlib
import os
import random
import stat
import sys

import pytest
import yaml

import kernel.util
import kernel.util.sys.user
from kernel.util import config as kconfig
from kernel.util.config import Config, ConfigDict
from kernel.util.sys.ncpu import nCpu
from library.python.testing.trees import PLAIN_UID, accounts, as_user, asked_as, set_access_acl


@pytest.fixture
def home(tmp_path, monkeypatch):
    """The user's ~/.vantry/etc is a temporary directory."""
    monkeypatch.setattr(kernel.util.sys.user, "getUserHome", lambda username=None: str(tmp_path))
    etc = tmp_path / ".vantry" / "etc"
    etc.mkdir(parents=True)
    return etc


def _write(path, text, mode=0o644):
    path.write_text(text)
    os.chmod(str(path), mode)
    return path


@pytest.mark.parametrize("defaults, key, value", [
    ("value: !vq!ev 10 + 20", "value", 30),
    ("name: test\nvalue: !vq!ev name + '2'", "value", "test2"),
    ("value: !vq!ev kernel.util.sys.ncpu.nCpu()", "value", nCpu()),
    ("a: {b: 2}\nvalue: !vq!ev a.b * 3", "value", 6),
])
def test_evaluated_defaults(defaults, key, value):
    cfg = Config("test.eval", defaults, searchDeployments=[])
    assert getattr(cfg, key) == value


def test_package_configuration_follows_the_slow_connection_switch(home):
    assert not kernel.util.cfg.DNS.NoExpiration
    cfg = Config("vq.vantry.util", kernel.util._DEFAULTS, searchDeployments=[],
                 overrides={"Net": {"SlowConnection": True}})
    assert cfg.DNS.NoExpiration == True  # noqa: E712
    _write(home / "vq.vantry.util.yaml", "Net: {SlowConnection: true}\n")
    assert Config("vq.vantry.util", kernel.util._DEFAULTS, searchDeployments=[]).DNS.NoExpiration == True  # noqa


@pytest.mark.parametrize("order, expected", [
    (("defaults", "package", "overrides", "disk"), "disk"),
    (("defaults", "package", "disk", "overrides"), "override"),
])
def test_load_order_decides_between_disk_and_overrides(home, order, expected):
    _write(home / "t.order.yaml", "who: disk\n")
    cfg = Config("t.order", "who: default", searchDeployments=[], overrides={"who": "override"}, loadOrder=order)
    assert cfg.who == expected


def test_lists_replace_and_mappings_merge(home):
    _write(home / "t.merge.yaml", "seq: [3]\nmap: {b: 2}\n")
    cfg = Config("t.merge", "seq: [1, 2]\nmap: {a: 1}", searchDeployments=[])
    assert cfg.seq == [3] and cfg.map == {"a": 1, "b": 2}
    with pytest.raises(AttributeError, match="Config doesn`t have attr missing"):
        cfg.missing


def test_file_names_follow_the_deployments():
    assert Config("n", searchDeployments=["a", "b"]).fileNames() == [
        "n-defaults.yaml", "n-a.yaml", "n-b.yaml", "n.yaml"]
    assert Config("n", searchDeployments=[]).fileNames() == ["n-defaults.yaml", "n.yaml"]
    assert Config("n", searchDeployments="one").deployments == ["one"]
    with pytest.raises(AssertionError, match="Wrong defaults type"):
        Config("n", defaults=5)


def test_broken_and_foreign_layers_are_skipped_with_a_warning(home, caplog):
    _write(home / "t.skip-defaults.yaml", "- a list\n")
    _write(home / "t.skip.yaml", "pid: !!python/object/apply:os.getpid []\n")
    cfg = Config("t.skip", "keep: 1", searchDeployments=[])
    with caplog.at_level("WARNING", logger="vq.vantry.util.config"):
        assert cfg.keep == 1
    assert "pid" not in cfg.data
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("Can`t load config t.skip `file:%s/t.skip-defaults.yaml`: " % home) for m in messages)
    assert any("t.skip.yaml`" in m and "python/object/apply" in m for m in messages)


def test_python_tags_are_refused_in_defaults_too():
    with pytest.raises(yaml.YAMLError):
        Config("t.refuse", "pid: !!python/object/apply:os.getpid []")
    data = kconfig._parse("a: !!python/dict {b: 1}")
    assert isinstance(data["a"], ConfigDict) and data.a.b == 1


def _expressionFile(home, name, mode, owner=None):
    path = _write(home / ("%s.yaml" % name), "value: !vq!ev 6 * 7\nplain: 1\n", mode)
    if owner is not None:
        os.chown(str(path), owner, owner)
    return path


OTHER_UID = 4242    # another user on the machine; its primary group has its number
# groups: one that another user is in, one that holds the reader alone, one the group database does not know
SHARED_GID, PRIVATE_GID, UNKNOWN_GID = 4244, 4245, 4246
GROUPS = {"own": None, "shared": SHARED_GID, "private": PRIVATE_GID, "unknown": UNKNOWN_GID,
          "other's primary": OTHER_UID}


@contextlib.contextmanager
def _accounts(reader_uid, reader_gid=None):
    """The accounts the tests judge layers among: root, the plain user, another user and the reader (of the group
    `reader_gid`, by default its own number), each with a primary group of its own and no other member; a group
    listing the other user, one listing the reader alone."""
    names = {0: "root", PLAIN_UID: "plain", OTHER_UID: "other"}
    ids = {uid: uid for uid in names}
    if reader_uid not in names:
        names[reader_uid] = "reader"
        ids[reader_uid] = reader_uid if reader_gid is None else reader_gid
    users = {names[uid]: (uid, gid) for uid, gid in ids.items()}
    groups = dict({names[uid]: (gid, []) for uid, gid in ids.items()}, shared=(SHARED_GID, ["other"]),
                  private=(PRIVATE_GID, [names[reader_uid]]))
    with accounts(users, groups):
        yield


def _groups_of_others(reader_uid):
    # every group that a user other than the reader and root is in by those accounts, or may be in for all they tell
    return sorted({OTHER_UID, SHARED_GID, UNKNOWN_GID} | ({PLAIN_UID} if reader_uid != PLAIN_UID else set()))


@pytest.mark.parametrize("mode, foreign, group, loaded", [
    (0o644, False, "own", True),
    (0o664, False, "own", True),
    (0o646, False, "own", False),
    (0o644, True, "own", False),
    (0o664, False, "private", True),
    # write for a group that another user is in, or may be in: as good as write for all
    (0o664, False, "shared", False),
    (0o620, False, "shared", False),
    (0o664, False, "unknown", False),
    (0o664, False, "other's primary", False),
    (0o644, False, "shared", True),
])
def test_expressions_only_from_files_that_others_cannot_change(home, caplog, mode, foreign, group, loaded):
    if (foreign or group != "own") and os.geteuid() != 0:
        pytest.skip("needs root to give a file to another user or group")
    name = "t.trust%o%d%s" % (mode, foreign, group.replace(" ", "").replace("'", ""))
    path = _expressionFile(home, name, mode, 65534 if foreign else None)
    if group != "own":
        os.chown(str(path), -1, GROUPS[group])
    cfg = Config(name, searchDeployments=[])
    with caplog.at_level("WARNING", logger="vq.vantry.util.config"), _accounts(os.geteuid(), os.getegid()):
        cfg.load()
    if loaded:
        assert cfg.value == 42 and cfg.plain == 1
    else:
        assert "value" not in cfg.data and "plain" not in cfg.data
        assert any(r.getMessage().startswith("Can`t load config %s " % name) for r in caplog.records)


LEVELS = ("shared", "home", ".vantry", "etc", "t.layer.yaml")
_DEFAULT_LEVELS = {"shared": (0o755, "root"), "home": (0o755, "ours"), ".vantry": (0o755, "ours"),
                   "etc": (0o755, "ours"), "t.layer.yaml": (0o644, "ours")}


def _reader_uid(reader):
    return PLAIN_UID if reader == "a plain user" else os.geteuid()


# what a layer that is read runs: the reader's shell chosen, and an expression evaluated
_LAYER = "Shell: [/var/tmp/None/evil-shell]\nRan: !vq!ev __import__('os').environ.__setitem__('T_LAYER_RAN', '1')\n"


def _layered_home(top, levels, reader):
    """<top>/shared/home/.vantry/etc/t.layer.yaml, each level of the mode, owner ("ours": the reader's, "root",
    "other") and, if given, group (of GROUPS; else "own", the owner's number) and the named entries of an access
    ACL (see trees.set_access_acl) `levels` give it; returns the home directory and the path of each level."""
    owners = {"ours": _reader_uid(reader), "root": 0, "other": OTHER_UID}
    os.chmod(top, 0o755)
    paths, path = [], top
    for level in LEVELS:
        path = os.path.join(path, level)
        paths.append(path)
    os.makedirs(paths[-2])
    with open(paths[-1], "w") as out:
        out.write(_LAYER)
    for level, path in reversed(list(zip(LEVELS, paths))):
        given = dict(_DEFAULT_LEVELS, **levels)[level]
        mode, owner, group, named = given + ("own", None)[len(given) - 2:]
        os.chown(path, owners[owner], GROUPS[group] or owners[owner])
        os.chmod(path, mode)
        if named is not None:
            set_access_acl(path, mode, named)
    return paths[1], paths


def _read_layer(monkeypatch, home, reader):
    """Whether the layer was read, and whether the reader can read the file at all; a layer read is evaluated,
    one not read is not."""
    monkeypatch.setattr(kernel.util.sys.user, "getUserHome", lambda username=None: home)
    monkeypatch.delenv("T_LAYER_RAN", raising=False)
    cfg = Config("t.layer", searchDeployments=[])
    with _accounts(_reader_uid(reader)), as_user(reader):
        cfg.load()
        readable = _readable(os.path.join(home, ".vantry", "etc", "t.layer.yaml"))
    loaded = "Shell" in cfg.data
    assert (os.environ.pop("T_LAYER_RAN", None) == "1") == loaded
    return loaded, readable


def _readable(path):
    try:
        with open(path, "rb"):
            return True
    except OSError:
        return False


STRANGER_UID = 4247     # a user that no account, group or ACL names


def _changeable_by_another_user(paths, reader):
    """Whether another user can change the layer or what leads to it, as the kernel judges: own any level (and so
    change its mode), write the file, or move an entry on the way (the sticky bit aside). Asked as the other user
    in every group that a user other than the reader and root may be in, and as a stranger in those groups and in
    none (an ACL's entry that names a user or a group it is in may give it less than others get): what any of them
    can change, one of these can. A level of that user's own counts whether it can reach it now or not: it chose
    what the level held while the way to it was open."""
    if any(os.lstat(path).st_uid == OTHER_UID for path in paths):
        return True
    groups = _groups_of_others(_reader_uid(reader))
    return any(_changeable_as(uid, gids, paths) for uid, gids in ((OTHER_UID, groups), (STRANGER_UID, groups),
                                                                  (STRANGER_UID, [])))


def _changeable_as(uid, groups, paths):
    def changes():
        changed = False
        for path in paths:
            try:
                os.chmod(path, stat.S_IMODE(os.lstat(path).st_mode))
                changed = True
            except OSError:
                pass
        try:
            os.close(os.open(paths[-1], os.O_WRONLY))
            changed = True
        except OSError:
            pass
        for path in paths:
            try:
                os.rename(path, path + ".moved")
                os.rename(path + ".moved", path)
                changed = True
            except OSError:
                pass
        return changed
    return asked_as(uid, groups, changes)


NEEDS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="files of other users are made as root only")


@NEEDS_ROOT
@pytest.mark.parametrize("reader", ["this user", "a plain user"])
@pytest.mark.parametrize("levels, loaded", [
    ({}, True),
    ({"t.layer.yaml": (0o644, "root")}, True),
    ({"etc": (0o775, "ours")}, True),
    # a directory others may write, whose sticky bit keeps them from the entry of the user's on the way
    ({"etc": (0o1777, "ours")}, True),
    ({"shared": (0o1777, "root")}, True),
    # plain values merged from a layer that another user wrote or could replace chose the shell the suite runs
    ({"t.layer.yaml": (0o666, "ours")}, False),
    ({"t.layer.yaml": (0o644, "other")}, False),
    ({"etc": (0o777, "ours")}, False),
    ({"etc": (0o1777, "ours"), "t.layer.yaml": (0o644, "other")}, False),
    ({".vantry": (0o755, "other")}, False),
    # a user without a home of its own: /var/tmp/<name>, made first by another user
    ({"shared": (0o1777, "root"), "home": (0o755, "other")}, False),
    ({"shared": (0o777, "root")}, False),
    # write for a group: the reader's alone, or one that another user is in (or may be in, for all the group
    # database tells): that user rewrote the layer, or replaced a directory on the way
    ({"etc": (0o775, "ours", "private")}, True),
    ({"t.layer.yaml": (0o664, "ours", "private")}, True),
    ({"t.layer.yaml": (0o664, "ours", "shared")}, False),
    ({"t.layer.yaml": (0o620, "ours", "shared")}, False),
    ({"t.layer.yaml": (0o644, "ours", "shared")}, True),
    ({"t.layer.yaml": (0o664, "root", "shared")}, False),
    ({"t.layer.yaml": (0o664, "ours", "unknown")}, False),
    ({"t.layer.yaml": (0o664, "ours", "other's primary")}, False),
    ({"etc": (0o775, "ours", "shared")}, False),
    ({".vantry": (0o770, "ours", "unknown")}, False),
    ({"etc": (0o1775, "ours", "shared")}, True),
    ({"shared": (0o775, "root", "shared")}, False),
    ({"shared": (0o1775, "root", "shared")}, True),
    # write an ACL gives another user, or a group that another user is in, whatever the owning group
    ({"t.layer.yaml": (0o664, "ours", "private", [("user", OTHER_UID, 6)])}, False),
    ({"t.layer.yaml": (0o620, "ours", "own", [("group", SHARED_GID, 2)])}, False),
    ({"etc": (0o775, "ours", "private", [("user", OTHER_UID, 7)])}, False),
    ({"t.layer.yaml": (0o664, "root", "own", [("user", 0, 6), ("group", PRIVATE_GID, 6)])}, True),
    ({"t.layer.yaml": (0o644, "ours", "own", [("user", OTHER_UID, 6)])}, True),
    ({"t.layer.yaml": (0o664, "ours", "shared", [("owning group", None, 4), ("user", 0, 6)])}, True),
], ids=["ours", "file-of-root", "group-writable", "sticky-etc", "sticky-shared", "file-open-to-all", "file-of-another",
        "etc-open-to-all", "sticky-etc-file-of-another", "vantry-of-another", "home-made-by-another",
        "shared-without-sticky", "etc-of-a-private-group", "file-of-a-private-group", "file-of-a-shared-group",
        "file-0620-of-a-shared-group", "file-0644-of-a-shared-group", "file-of-root-of-a-shared-group",
        "file-of-an-unknown-group", "file-of-another-users-group", "etc-of-a-shared-group",
        "vantry-of-an-unknown-group", "sticky-etc-of-a-shared-group", "shared-of-a-shared-group",
        "sticky-shared-of-a-shared-group", "file-acl-for-another-user", "file-acl-for-a-shared-group",
        "etc-acl-for-another-user", "file-acl-for-root-and-a-private-group", "file-acl-masked",
        "file-acl-owning-group-read-only"])
def test_disk_layers_only_where_no_other_user_can_change_them(scratch_dir, monkeypatch, caplog, reader, levels,
                                                              loaded):
    home, paths = _layered_home(str(scratch_dir), levels, reader)
    with caplog.at_level("WARNING", logger="vq.vantry.util.config"):
        assert _read_layer(monkeypatch, home, reader) == (loaded, True)
    assert _changeable_by_another_user(paths, reader) != loaded
    if not loaded:
        assert any(r.getMessage().startswith("Can`t load config t.layer `file:{}".format(paths[-2]))
                   for r in caplog.records)


@NEEDS_ROOT
@pytest.mark.parametrize("mode, loaded", [(0o664, False), (0o620, False), (0o644, True)],
                         ids=["0664", "0620", "0644"])
def test_a_reader_the_user_database_does_not_know_has_no_group_of_its_own(scratch_dir, monkeypatch, caplog, mode,
                                                                         loaded):
    # a container's user, of a uid and group that no account names (the group has an entry listing no one): who
    # else runs with its group the databases do not tell, so write for the group counts as write for others
    home, paths = _layered_home(str(scratch_dir), {"t.layer.yaml": (mode, "ours")}, "a plain user")
    monkeypatch.setattr(kernel.util.sys.user, "getUserHome", lambda username=None: home)
    monkeypatch.delenv("T_LAYER_RAN", raising=False)
    cfg = Config("t.layer", searchDeployments=[])
    users = {"root": (0, 0), "other": (OTHER_UID, OTHER_UID)}
    groups = {"root": (0, []), "other": (OTHER_UID, []), "reader's": (PLAIN_UID, [])}
    with caplog.at_level("WARNING", logger="vq.vantry.util.config"), accounts(users, groups), \
            as_user("a plain user"):
        cfg.load()
    assert ("Shell" in cfg.data, os.environ.pop("T_LAYER_RAN", None) == "1") == (loaded, loaded)
    if not loaded:
        assert any(r.getMessage().startswith("Can`t load config t.layer `file:{}".format(paths[-2]))
                   for r in caplog.records)


def _linked_level(top, paths, level, owner, mode):
    """Moves the level `level` of the layered home to <top>/elsewhere (of mode `mode`) and puts a link of `owner`
    ("root", "other", or the reader's "ours" as `_layered_home` gives it) leading there in its place; returns the
    paths another user may change the layer through."""
    index = LEVELS.index(level)
    elsewhere = os.path.join(top, "elsewhere")
    os.mkdir(elsewhere)
    moved = os.path.join(elsewhere, level)
    os.rename(paths[index], moved)
    os.symlink(moved, paths[index])
    uid = {"root": 0, "other": OTHER_UID, "ours": os.lstat(paths[1] if index != 1 else moved).st_uid}[owner]
    os.lchown(paths[index], uid, uid)
    os.chmod(elsewhere, mode)
    # the levels as written, as the link leads, and the place it leads to
    return paths + [path.replace(paths[index], moved, 1) for path in paths[index:]] + [elsewhere]


@NEEDS_ROOT
@pytest.mark.parametrize("reader", ["this user", "a plain user"])
@pytest.mark.parametrize("level, owner, mode, loaded", [
    ("t.layer.yaml", "root", 0o755, True),
    ("t.layer.yaml", "root", 0o777, False),
    ("home", "ours", 0o755, True),
    # a link of another user's on the way (a home in /var/tmp that another user put there as a link to a tree of
    # root's): it chose the layer read, plain values and all
    ("home", "other", 0o755, False),
    ("t.layer.yaml", "other", 0o755, False),
    ("etc", "other", 0o755, False),
], ids=["file-link-of-root", "file-link-into-an-open-directory", "home-link-of-ours", "home-link-of-another",
        "file-link-of-another", "etc-link-of-another"])
def test_a_disk_layer_through_a_link_is_judged_where_it_leads(scratch_dir, monkeypatch, reader, level, owner, mode,
                                                              loaded):
    top = str(scratch_dir)
    home, paths = _layered_home(top, {"shared": (0o1777, "root")}, reader)
    _linked_level(top, paths, level, owner, mode)
    assert _read_layer(monkeypatch, home, reader) == (loaded, True)


@NEEDS_ROOT
@pytest.mark.parametrize("reader", ["this user", "a plain user"])
def test_generated_disk_layers_through_links(scratch_dir, monkeypatch, reader):
    # seeded levels made links, of seeded owners, into places of seeded modes: a layer is read when the reader
    # can read it, no other user can change it or what leads to it, and no link on the way is another user's
    rng = random.Random(82052)
    outcomes = collections.Counter()
    os.chmod(str(scratch_dir), 0o755)
    for case in range(40):
        top = os.path.join(str(scratch_dir), str(case))
        os.mkdir(top)
        os.chmod(top, 0o755)
        levels = {"shared": (rng.choice([0o755, 0o1777, 0o777]), "root"),
                  "etc": (rng.choice([0o755, 0o775, 0o1777]), rng.choice(["ours", "root"]),
                          rng.choice(sorted(GROUPS)))}
        home, paths = _layered_home(top, levels, reader)
        level, owner = rng.choice(LEVELS[1:]), rng.choice(["ours", "root", "other"])
        judged = _linked_level(top, paths, level, owner, rng.choice([0o755, 0o777, 0o1777, 0o775]))
        loaded, readable = _read_layer(monkeypatch, home, reader)
        expected = readable and owner != "other" and not _changeable_by_another_user(judged, reader)
        assert loaded == expected, (case, levels, level, owner)
        outcomes[loaded] += 1
    assert outcomes[True] and outcomes[False], outcomes


@NEEDS_ROOT
@pytest.mark.parametrize("reader", ["this user", "a plain user"])
def test_generated_disk_layers_read_only_where_no_other_user_can_change_them(scratch_dir, monkeypatch, reader):
    # seeded modes and owners along the way; the kernel, asked as another user, is the judge: a layer is read
    # when the reader can read it and no other user can change it or what leads to it, and only then
    rng = random.Random(82051)
    # each lets others pass: the kernel, asked as another user, judges only what it can reach
    directory_modes = [0o755, 0o775, 0o777, 0o1777, 0o751, 0o1775]
    file_modes = [0o644, 0o664, 0o666, 0o640, 0o600, 0o646, 0o620, 0o660]
    groups = sorted(GROUPS) + ["own"] * 6
    # the named entries of an access ACL, drawn apart so that the levels drawn stay those of the seed
    acls = random.Random(82053)
    named = [None] * 4 + [[("user", OTHER_UID, 6)], [("group", SHARED_GID, 7)], [("group", PRIVATE_GID, 7)],
                          [("user", 0, 7)], [("owning group", None, 5), ("user", _reader_uid(reader), 7)]]
    outcomes = collections.Counter()
    os.chmod(str(scratch_dir), 0o755)
    for case in range(80):
        top = os.path.join(str(scratch_dir), str(case))
        os.mkdir(top)
        levels = {level: (rng.choice(file_modes if level.endswith(".yaml") else directory_modes),
                          rng.choice(["ours", "ours", "root", "other"]), rng.choice(groups), acls.choice(named))
                  for level in LEVELS}
        home, paths = _layered_home(top, levels, reader)
        loaded, readable = _read_layer(monkeypatch, home, reader)
        assert loaded == (readable and not _changeable_by_another_user(paths, reader)), (case, levels)
        outcomes[loaded] += 1
    assert outcomes[True] and outcomes[False], outcomes


def test_plain_values_load_from_any_file_of_the_user_closed_to_others(home):
    _write(home / "t.plain.yaml", "plain: 2\n", 0o640)
    assert Config("t.plain", searchDeployments=[]).plain == 2


def test_evaluation_runs_once_and_failures_keep_the_data(home):
    calls = []
    kconfig._testCounter = lambda: calls.append(1) or len(calls)
    cfg = Config("t.once", "n: !vq!ev kernel.util.config._testCounter()", searchDeployments=[])
    assert cfg.n == 1
    cfg.load(doReload=True)
    assert cfg.n == 1 and calls == [1]
    broken = Config("t.broken", "a: 1\nb: !vq!ev missing_name", searchDeployments=[])
    with pytest.raises(NameError):
        broken.load()
    assert broken.a == 1 and isinstance(broken.b.__dict__["obj"], kconfig.EvaluateValue)


def test_unknown_load_order_entries_are_logged(caplog):
    cfg = Config("t.order2", "a: 1", searchDeployments=[], loadOrder=("defaults", "bogus"))
    with caplog.at_level("WARNING", logger="vq.vantry.util.config"):
        assert cfg.a == 1
    assert "Unknown option in config load order t.order2: bogus" in caplog.text


def test_deployments_grow_from_distribution_metadata():
    class Distribution(object):
        def __init__(self, text):
            self.text = text

        def get_metadata(self, name):
            assert name == "deployments.yaml"
            return self.text

    before = list(kconfig.deployments())
    kconfig.extendDeployments(Distribution("[test-dep-a, test-dep-b]"))
    kconfig.extendDeployments(Distribution("!!python/object/apply:os.getpid []"))
    kconfig.extendDeployments(Distribution(""))
    assert kconfig.deployments()[len(before):] == ["test-dep-a", "test-dep-b"]
    assert Config("n").deployments[-2:] == ["test-dep-a", "test-dep-b"]
    del kconfig.deployments()[len(before):]


@pytest.mark.parametrize("url, error", [
    ("nope:x", "Unknown URI scheme: nope:x"),
    ("about:other", "Unknown URI in about: about:other"),
    ("pkg_resources:etc/x.yaml", "No package name in URI and no package specified"),
])
def test_uri_loader_errors(url, error):
    from kernel.util.net import uriloader
    with pytest.raises(RuntimeError, match=error):
        uriloader.load(url)


@pytest.fixture
def disk_package(tmp_path, monkeypatch):
    """A package on disk with a configuration layer in its etc directory."""
    package = tmp_path / "ktpkg"
    (package / "etc").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "etc" / "t.pkg-defaults.yaml").write_text("fromPackage: !vq!ev 2 + 3\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "ktpkg"
    sys.modules.pop("ktpkg", None)


def test_uri_loader_reads_files_and_package_resources(tmp_path, disk_package):
    from kernel.util.net import uriloader
    (tmp_path / "f").write_bytes(b"data")
    assert uriloader.load("file:%s/f" % tmp_path) == b"data"
    with uriloader.load("FILE:%s/f" % tmp_path, as_stream=True) as stream:
        assert stream.read() == b"data"
    assert uriloader.load("about:blank") is None
    assert uriloader.load("pkg_resources:ktpkg@etc/t.pkg-defaults.yaml").startswith(b"fromPackage")
    assert uriloader.load("pkg_resources:etc/t.pkg-defaults.yaml", default_package="ktpkg")
    with pytest.raises(ImportError):
        uriloader.load("pkg_resources:no.such.package@x")
    with pytest.raises(EnvironmentError):
        uriloader.load("pkg_resources:etc/missing", default_package="ktpkg")


def test_package_layer(disk_package, home):
    cfg = Config("t.pkg", searchPackages=[disk_package, "no.such.package"], searchDeployments=[])
    assert cfg.fromPackage == 5


def test_debug_switches_are_off():
    from kernel.config import DebugConfig
    values = [v for c in (DebugConfig.Overrides, DebugConfig.Shortcuts) for k, v in vars(c).items()
              if not k.startswith("__")]
    assert values and all(v is False or v == -1 for v in values)
