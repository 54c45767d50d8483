"""Decorator parsing, revision diffing and import parameters of the release
check, with an in-memory version-control fake."""

import logging
import re
import textwrap
from pathlib import PurePosixPath

import pytest

from ostrane.check_operation_release import impl
from orv.api.public.repo_pb2 import ChangelistResponse

ADD = ChangelistResponse.Add
MODIFY = ChangelistResponse.Modify


class FakeOrv(object):
    """Files by (path, revision text) and one changelist per revision text."""

    def __init__(self, files=None, changes=None):
        self.files = {k: textwrap.dedent(v).encode("utf-8") for k, v in (files or {}).items()}
        self.changes = changes or {}
        self.reads = []

    def read(self, path, revision):
        self.reads.append((path, revision))
        return self.files[(path, revision)]

    def get_changelist(self, to_revision, from_revision=None):
        assert from_revision is None
        changes = [ChangelistResponse.Change(Path=p, Change=c) for p, c in self.changes.get(to_revision, [])]
        return iter([ChangelistResponse(Changes=changes)])


def release(version, extra=""):
    return '@autorelease_to_ostrane_on_trunk_commit(version="{}"{})\n'.format(version, extra)


def keys_of(text, **kwargs):
    return list(impl.parse_decorator_keys_from_file(textwrap.dedent(text), **kwargs))


@pytest.mark.parametrize(
    "value, alias, version",
    [
        ("alias/operation/my_op", "my_op", None),
        ("https://host/alias/operation/my_op/1.2.3", "my_op", "1.2.3"),
        ("https://host/alias/operation/my_op/1.2.3/options", "my_op", "1.2.3"),
        ("alias/operation/my_op/logs/x", "my_op", None),
        ("alias/operation/my_op/options", "my_op", None),
        ("alias/operation/my_op/resources/", "my_op", None),
        ("alias/operation/my_op/io/", "my_op", None),
        ("alias/operation/my-op_2/v1_2-rc.3", "my-op_2", "v1_2-rc.3"),
        ("alias/operation/my_op/logsy", "my_op", "logsy"),
    ],
)
def test_alias_and_version_of_urls(value, alias, version):
    keys = keys_of("@autorelease_to_ostrane_on_trunk_commit(version={!r})\ndef f(): pass\n".format(value))
    assert [(k["operation_code"], k["operation_version"]) for k in keys] == [(alias, version)]


@pytest.mark.parametrize("value", ["operation/my_op/1.0", "alias/operation/", "alias/operation/my op/1.0", 5])
def test_unparsable_versions_fail(value):
    message = "^{}$".format(re.escape("Could not parse operation version and code from {!r}".format(value)))
    with pytest.raises(ValueError, match=message):
        keys_of("@autorelease_to_ostrane_on_trunk_commit(version={!r})\ndef f(): pass\n".format(value))


def test_keyword_map_of_a_decorator():
    keys = keys_of("""
        @x.y.autorelease_to_ostrane_on_trunk_commit(
            "positional", version="alias/operation/op/1.0", ostrane_quota=None,
            vq_make_folder_path="a/b", drovik_disk_limit=10, clear_build=False)
        class Op: pass
    """)
    assert keys == [{
        "operation_code": "op",
        "operation_version": "1.0",
        "vq_make_folder_path": PurePosixPath("a/b"),
        "vq_make_build_artifact_path": None,
        "drovik_disk_limit": 10,
        "clear_build": False,
        "operation_representing_entity_name": "Op",
    }]


def test_bad_decorators_fail_or_are_skipped(caplog):
    text = """
        VERSION = "alias/operation/op/1.0"
        @autorelease_to_ostrane_on_trunk_commit(version=VERSION)
        def bad(): pass
        @autorelease_to_ostrane_on_trunk_commit(version="alias/operation/good/1.0")
        def good(): pass
    """
    with pytest.raises(ValueError, match="^Unable to parse non-constant decorator argument 'version'$"):
        keys_of(text)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        assert [k["operation_code"] for k in keys_of(text, skip_bad_decorators=True)] == ["good"]
    messages = [r.getMessage() for r in caplog.records]
    assert "Found bad decorator for operation 'bad':" in messages
    assert "Skip operation 'bad'" in messages


def test_syntax_errors_propagate():
    with pytest.raises(SyntaxError):
        keys_of("def broken(:\n", skip_bad_decorators=True)


@pytest.mark.parametrize(
    "decorator, message",
    [
        (release("alias/operation/op/1.0", ", colour='red'"), "unexpected keyword argument 'colour'"),
        ('@autorelease_to_ostrane_on_trunk_commit(script_method="m")\n', "missing 2 required positional"),
    ],
)
def test_invalid_declarations_fail_when_built(decorator, message):
    orv = FakeOrv({("p/f.py", "r3"): decorator + "def f(): pass\n"})
    with pytest.raises(TypeError, match=message):
        list(impl.parse_operations_from_orv(orv, "p/f.py", 3))


def test_duplicates_and_operations_of_one_new_file(caplog):
    text = release("alias/operation/op/1.0") + "def a(): pass\n" + release("alias/operation/op/1.0") + \
        "def b(): pass\n" + release("alias/operation/op/2.0") + "def c(): pass\n"
    orv = FakeOrv({("dir/f.py", "r10"): text}, {"r10": [("dir/f.py", ADD)]})
    with caplog.at_level(logging.ERROR):
        operations = impl.fetch_operations_to_release(orv, 10, "dir", PurePosixPath("art"))
    assert [(key, op.script_method) for key, op in operations.items()] == [
        (("op", "1.0"), "dir.f.a"),
        (("op", "2.0"), "dir.f.c"),
    ]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "Duplicated ostrane operation declaration op v1.0 from dir/f.py"]


def test_only_new_versions_of_a_modified_file_are_released():
    old = release("alias/operation/op/0.0.1") + "def f(): pass\n"
    new = old + release("alias/operation/op/0.0.2") + "def g(): pass\n"
    vq_make = "PY3_PROGRAM(prog)\n"
    orv = FakeOrv(
        {("w/f.py", "r8"): new, ("w/f.py", "r7"): old, ("w/vq.make", "r8"): vq_make},
        {"r8": [("w/f.py", MODIFY), ("w/gone.py", ChangelistResponse.Delete), ("w/moved.py", ChangelistResponse.Move),
                ("w/notes.txt", ADD), ("w.py", ADD), ("other/f.py", ADD)]},
    )
    operations = impl.fetch_operations_to_release(orv, 8, "w")
    assert list(operations) == [("op", "0.0.2")]
    # Without a run artifact the folder's build description names it.
    assert operations[("op", "0.0.2")].vq_make_build_artifact_path == PurePosixPath("w/prog")
    assert sorted(orv.reads) == [("w/f.py", "r7"), ("w/f.py", "r8"), ("w/vq.make", "r8")]


def test_nothing_to_release_without_proper_changes():
    orv = FakeOrv(changes={"r5": [("x/readme.md", MODIFY), ("x/f.py", ChangelistResponse.Delete)]})
    assert impl.fetch_operations_to_release(orv, 5, "") == {}
    assert orv.reads == []


def test_root_working_directory_keeps_every_python_file():
    orv = FakeOrv(changes={"r1": [("a.py", ADD), ("a/b.py", MODIFY), ("a/b.txt", ADD)]})
    assert [c.Path for c in impl.iter_proper_changes(orv, 1, "")] == ["a.py", "a/b.py"]


@pytest.mark.parametrize(
    "vq_make, message",
    [
        ("PROGRAM(x)\n", r"^Can't parse PY_PROGRAM\( or PY3_PROGRAM\( in f/vq\.make r4$"),
        ("PY_PROGRAM(x\n", r"^Can't parse PY_PROGRAM closing bracket in f/vq\.make r4$"),
    ],
)
def test_unparsable_build_descriptions(vq_make, message):
    orv = FakeOrv({("f/vq.make", "r4"): vq_make})
    with pytest.raises(ValueError, match=message):
        impl.get_vq_make_artifact_path(orv, 4, "f")


def test_read_failures_are_logged_and_raised(caplog):
    with caplog.at_level(logging.ERROR), pytest.raises(KeyError):
        impl.read_file_from_orv(FakeOrv(), "nope.py", 1)
    assert [r.getMessage() for r in caplog.records if r.name == impl.__name__] == ["Failed to read path"]
    with pytest.raises(UnicodeDecodeError):
        orv = FakeOrv()
        orv.files[("bin.py", "r1")] = b"\xff\xfe"
        impl.read_file_from_orv(orv, "bin.py", 1)


@pytest.mark.parametrize(
    "text, camel",
    [("drovik_group", "drovikGroup"), ("definition_flags", "definitionFlags"), ("use_api_fuse", "useApiFuse"),
     ("plain", "plain"), ("a_bC_dE", "aBcDe")],
)
def test_snake_to_camel(text, camel):
    assert impl.snake_to_camel(text) == camel


def test_operation_values():
    def make(**kwargs):
        fields = dict(operation_code="c", operation_version="1", declaring_file_path=PurePosixPath("a/b/f.py"),
                      revision=1, script_method="m")
        fields.update(kwargs)
        return impl.OsOperation(**fields)

    assert make().vq_make_folder_path == PurePosixPath("a/b")
    assert make(vq_make_build_artifact_path=PurePosixPath("x/y/z")).vq_make_folder_path == PurePosixPath("x/y")
    assert make(vq_make_folder_path=PurePosixPath("q"), vq_make_build_artifact_path=PurePosixPath("x/y/z")) \
        .vq_make_folder_path == PurePosixPath("q")
    # Private fields take part in equality; every object has its own parameter map.
    assert make() == make() and make(operation_representing_entity_name="e") != make()
    first, second = make(), make()
    first.drovik_build_params["k"] = 1
    assert second.drovik_build_params == {}
    assert make().get_key() == ("c", "1")
    assert "s3cr3t" not in repr(make(drovik_build_params={"drovikToken": "s3cr3t"}))


def test_import_parameters_carry_the_vcs_token_secret():
    operation = impl.OsOperation(
        operation_code="c", operation_version="1", declaring_file_path=PurePosixPath("f.py"), revision=9,
        script_method="m", vq_make_build_artifact_path=PurePosixPath("prog"), vcs_token_ostrane_secret_name="sec",
        ostrane_quota="own")
    params = impl.make_import_parameters(operation, "run")
    assert params["vcsReference"] == {"vcsType": "torvane", "path": "torvane", "revision": 9, "token": "sec"}
    assert params["metaParams"] == {"quotaProjectId": "own"}
