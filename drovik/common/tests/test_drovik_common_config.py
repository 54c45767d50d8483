"""drovik.common.config: the settings registry over the embedded defaults."""

import errno
import glob
import io
import itertools
import json
import logging
import os
import random
import re
import subprocess
import sys
import threading

import pytest
import yaml

from drovik.common import config
from drovik.common.config import Registry, RegistryBase

from __tests__.drovik.common.tests import fakes


@pytest.fixture
def settings(monkeypatch, tmp_path):
    def apply(data):
        return fakes.use_settings(monkeypatch, tmp_path, data)
    monkeypatch.delenv("DROVIK_CONFIG", raising=False)
    fakes.reset_registry()
    yield apply
    fakes.reset_registry()


def test_defaults_come_from_the_executable(settings, tmp_path, monkeypatch, caplog):
    assert getattr(sys, "is_standalone_binary", False)
    monkeypatch.chdir(tmp_path)  # no settings file on disk anywhere near
    assert Registry.CONFIG_ENV_VAR == "DROVIK_CONFIG" and Registry().custom is None
    with caplog.at_level(logging.DEBUG, logger="drovik.common.config"):
        registry = Registry()
        assert registry.version.actual == 18 and registry.version.current == 0
    assert "Loading registry data from torvane resource 'drovik/etc/.settings.yaml'" in caplog.text
    assert registry.client.tasks.data_dir == "/place/drovik-data/tasks"
    assert registry.client.phazotron.sockname == "/opt/drovik/run/phazotron.sock"
    assert registry.common.brenn.access_token == "file:///home/zomb-drovik/.brenntool_access_token"
    assert registry.client.log.root == "/var/log/drovik" and registry.client.port == 13579
    assert registry.common.installation == "LOCAL" and registry.server.web.address.show_port is True
    assert registry.client.rest_url is None and registry.server.auth.oauth.apps.api.client_secret is None
    assert registry.this.id == registry.this.fqdn.split(".")[0] and registry.this.dc == "unk"
    assert registry.this.system.family == "linux" and registry.this.cpu.cores == os.cpu_count()


@pytest.mark.parametrize("module", ["drovik.common.config", "drovik.agentr.config", "drovik.taskbox.config"])
def test_defaults_are_read_in_a_removed_working_directory(settings, tmp_path, module):
    import importlib
    registry_class = importlib.import_module(module).Registry
    settings({"client": {"port": 4321}})  # the installation's file, by its absolute path
    gone = tmp_path / "gone"
    gone.mkdir()
    here = os.getcwd()
    del registry_class.instance  # a first read: no registry, nothing cached
    os.chdir(gone)
    try:
        gone.rmdir()
        client = registry_class().root().client
    finally:
        os.chdir(here)
        del registry_class.instance
    assert client.tasks.data_dir == "/place/drovik-data/tasks" and client.port == 4321


def test_custom_file_overrides_and_this(settings):
    settings({"client": {"dirs": {"data": "/data"}, "tags": ["SSD"]}, "this": {"dc": "nth", "fqdn": "h1.example"},
              "common": {"installation": "TEST"}})
    registry = Registry()
    assert registry.client.tasks.data_dir == "/data/tasks"
    assert registry.this.dc == "nth" and registry.this.fqdn == "h1.example" and registry.client.tags == ["SSD"]
    assert registry.common.installation == "TEST"
    registry.reload()
    assert "client" not in registry.__dict__


def test_merge_replaces_lists_and_keeps_other_keys():
    result = RegistryBase.query({"a": {"c": [2], "d": 3}}, base={"a": {"b": 1, "c": [1]}}, as_dict=True)
    assert result == {"a": {"b": 1, "c": [2], "d": 3}}
    assert RegistryBase.query({"t": (1, 2)}, as_dict=True) == {"t": [1, 2]}


def test_placeholders():
    data = {"path_sep": "/", "client": {"dirs": {"data": "/place/drovik-data"},
                                        "tasks": {"data_dir": "${client.dirs.data}${path_sep}tasks"}},
            "x": ["${client.tasks.data_dir}", {"y": "${path_sep}${path_sep}"}]}
    result = RegistryBase.query(data, as_dict=True)
    assert result["client"]["tasks"]["data_dir"] == "/place/drovik-data/tasks"
    assert result["x"] == ["/place/drovik-data/tasks", {"y": "//"}]
    # Placeholders resolve from the selected subsection, which has no client.dirs.
    with pytest.raises(KeyError):
        RegistryBase.query(data, subsection="client.tasks")
    raw = RegistryBase.query(data, subsection="client.tasks", evaluate=False, as_dict=True)
    assert raw == {"data_dir": "${client.dirs.data}${path_sep}tasks"}


@pytest.mark.parametrize("data, error", [
    ({"a": "${a}"}, config.PlaceholderCycle),
    ({"a": "x${b}", "b": "${c}/y", "c": "${a}"}, config.PlaceholderCycle),
    ({"a": "${b.c}"}, KeyError),
    ({"a": "${b.c}", "b": 1}, TypeError),
])
def test_placeholder_errors(data, error):
    with pytest.raises(error):
        RegistryBase.query(data)


def test_views_escape_keys_and_copy():
    view = RegistryBase.query({"max-size": 1, "1st-key": {"x": 2}, "plain": [1]})
    assert view.max_size == 1 and view._st_key.x == 2 and dict(view)["max-size"] == 1
    assert isinstance(view._st_key, RegistryBase.Config) and isinstance(view["1st-key"], dict)
    assert not hasattr(view, "__dict__")
    assert view.copy() == view and view.copy()._st_key.x == 2
    with pytest.raises(TypeError, match="not an identifier detected"):
        RegistryBase.query({"a b": 1}, fix_keys=False)
    with pytest.raises(KeyError):
        RegistryBase.query({"a": {}}, subsection="a.b")
    assert dict(RegistryBase.query({"a": {"b": 1}}, subsection="a", overrides={"c.d": 2, "b": 3}, as_dict=True)) == {
        "b": 3, "c": {"d": 2}}


def test_file_cache_rechecks_after_ten_seconds(tmp_path, monkeypatch):
    path = str(tmp_path / "s.yaml")
    with open(path, "w") as f:
        f.write("a: 1\n")
    os.utime(path, (1000, 1000))
    now = [5000.0]
    monkeypatch.setattr(config.time, "time", lambda: now[0])
    registry = RegistryBase.__new__(RegistryBase)
    RegistryBase.__init__(registry)
    monkeypatch.setattr(config, "_inside_the_binary", lambda: False)
    assert registry.load(path).data == {"a": 1}
    with open(path, "w") as f:
        f.write("a: 2\n")
    os.utime(path, (1000, 1000))
    now[0] += 9
    assert registry.load(path).data == {"a": 1}     # trusted for ten seconds
    now[0] += 2
    assert registry.load(path).data == {"a": 1}     # not newer than when loaded
    os.utime(path, (1001, 1001))
    assert registry.load(path).data == {"a": 2}
    assert registry.load(path, base={"b": 1}).data == {"a": 2}  # cached, base not merged again


def test_settings_files_are_read_with_the_safe_loader(settings, tmp_path):
    marker = tmp_path / "ran"
    path = tmp_path / "evil.yaml"
    path.write_text("a: !!python/object/apply:os.system ['touch {}']\n".format(marker))
    registry = RegistryBase.__new__(RegistryBase)
    RegistryBase.__init__(registry)
    with pytest.raises(config.SettingsFileError, match="could not determine a constructor") as info:
        registry.load(str(path))
    assert isinstance(info.value.__cause__, yaml.YAMLError)
    assert not marker.exists()


@pytest.mark.parametrize("content, problem", [
    (b"client: {port: 1\n", "is not valid YAML"),
    (b"client:\n  port: 1\n tags: [A]\n", "is not valid YAML"),
    (b"client: \x80\n", "is not valid YAML"),
    (b"--- {a: 1}\n--- {b: 2}\n", "is not valid YAML"),
    (b"- client\n- server\n", "holds a YAML list, not a map of settings"),
    (b"client\n", "holds a YAML scalar, not a map of settings"),
    (b"17\n", "holds a YAML scalar, not a map of settings"),
    (b"false\n", "holds a YAML scalar, not a map of settings"),
    (b"client:\n  since: 2001-13-45\n", "is not valid YAML"),
    (b"client: {port: !!int abc}\n", "is not valid YAML"),
    (b"client: {port: !!int ''}\n", "is not valid YAML"),
    (b"client: !!bool maybe\n", "is not valid YAML"),
    (b"client: !!timestamp soon\n", "is not valid YAML"),
], ids=["unclosed", "indentation", "not UTF-8", "two documents", "list", "word", "number", "false",
        "no such date", "not an int", "empty int", "not a bool", "not a timestamp"])
def test_a_bad_settings_file_is_named_in_its_error(settings, tmp_path, monkeypatch, content, problem):
    path = tmp_path / "custom.yaml"
    path.write_bytes(content)
    monkeypatch.setenv("DROVIK_CONFIG", str(path))
    with pytest.raises(config.SettingsFileError) as info:
        Registry().client
    message = str(info.value)
    assert message.startswith("Settings file {!r} ".format(str(path))) and problem in message
    assert "<byte string>" not in message and "<file>" not in message
    if problem == "is not valid YAML":
        assert 'in "{}"'.format(path) in message     # where in the file, by its name


def _named_stream(text, name):
    stream = io.BytesIO(text)
    stream.name = name
    return stream


class _NamingComposerLoader(yaml.composer.Composer, yaml._yaml.CParser, yaml.constructor.SafeConstructor,
                            yaml.resolver.Resolver):
    """The C parser's events composed by PyYAML's own composer: its errors name
    the alias and the anchor that the C loader's leave out, at the same marks."""

    def __init__(self, stream):
        yaml._yaml.CParser.__init__(self, stream)
        yaml.composer.Composer.__init__(self)
        yaml.constructor.SafeConstructor.__init__(self)
        yaml.resolver.Resolver.__init__(self)


def _c_loader_error(text, name):
    """The C loader's error for `text` read as the file `name`, or None; an error
    of its composer worded as PyYAML's composer words it."""
    try:
        yaml.load(_named_stream(text, name), Loader=yaml.CSafeLoader)
    except yaml.composer.ComposerError:
        loader = _NamingComposerLoader(_named_stream(text, name))
        try:
            loader.get_single_node()
        except yaml.composer.ComposerError as error:
            return error
        finally:
            loader.dispose()
        raise AssertionError("PyYAML's composer takes what the C composer refuses: {!r}".format(text[:200]))
    except (yaml.YAMLError, ValueError, TypeError, AttributeError, LookupError, ArithmeticError) as error:
        return error
    return None


# A tag that no constructor takes is refused by the constructor where it comes
# to it, as the C loader refuses it: a fault of the syntax, an alias or an
# anchor anywhere in the file is named first, and of two such tags the one
# constructed first.
@pytest.mark.parametrize("document", [
    b"a: !nothing x\nb: *nowhere\n",
    b"a: !nothing x\nb: &c 1\nc: &c 2\n",
    b"a: !nothing x\n---\nb: 1\n",
    b"a: !nothing x\n b: 1\n",
    b"a: !!python/object/apply:os.system [true]\nb: [1\n",
    b"a: [!nothing x, {k: !other y}]\nb: !third z\n",
    b"a: {<<: !nothing {x: 1}, y: !other 2}\n",
], ids=["undefined alias", "duplicate anchor", "two documents", "indentation", "unclosed", "constructed first",
        "merged map"])
def test_tags_of_nothing_are_refused_as_the_c_loader_refuses_them(tmp_path, document):
    path = str(tmp_path / "custom.yaml")
    expected = _c_loader_error(document, path)
    with pytest.raises(config.SettingsFileError) as info:
        config._parse_yaml(document, path)
    assert expected is not None and str(info.value) == "Settings file {!r} is not valid YAML: {}".format(path, expected)


def test_an_empty_settings_file_sets_nothing(settings, tmp_path, monkeypatch):
    path = tmp_path / "custom.yaml"
    path.write_bytes(b"# nothing set here\n")
    monkeypatch.setenv("DROVIK_CONFIG", str(path))
    assert Registry().client.port == 13579


def test_ensure_local_settings_defined(monkeypatch):
    monkeypatch.delenv("DROVIK_CONFIG", raising=False)
    monkeypatch.delenv("OTHER_CONFIG", raising=False)
    with pytest.raises(RuntimeError, match="env 'DROVIK_CONFIG' should be defined"):
        config.ensure_local_settings_defined()
    monkeypatch.setenv("OTHER_CONFIG", "/etc/x.yaml")
    assert config.ensure_local_settings_defined(["DROVIK_CONFIG", "OTHER_CONFIG"]) == "/etc/x.yaml"


# Hostile settings files ------------------------------------------------------
#
# Any settings file either loads or fails with SettingsFileError or
# PlaceholderCycle naming it, within memory and work bound by its size. Each
# file is read by a fresh process of this executable, so that a crash fails its
# case and not the suite; the process reports the outcome, the peak of traced
# memory, the characters of texts and keys the registry read and the values the
# file was loaded into.

_LOADER = r"""
import json, os, resource, sys, tracemalloc

# Guards only, far past what a load needs: a file that made the process spin or
# swell ends it here and fails its case.
resource.setrlimit(resource.RLIMIT_CPU, (60, resource.getrlimit(resource.RLIMIT_CPU)[1]))
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))

from drovik.common import config

# The registry's work, counted as it goes: characters of the texts it searches
# for placeholders, of the keys it escapes and of the names it judges.
work = [0]


def counting(name, size):
    method = config.RegistryBase.__dict__[name]   # a class or a static method
    kind = type(method)

    def counted(*args):
        work[0] += size(*args[kind is classmethod:])
        return method.__func__(*args)
    setattr(config.RegistryBase, name, kind(counted))


counting("_expand", lambda data, text, *rest: len(text))
counting("_escape", lambda key: len(key) if isinstance(key, str) else 0)
counting("_slot_name", lambda name: len(name) if isinstance(name, str) else 0)


class CountingPattern:
    # a pattern of the registry that counts the characters its searches pass

    def __init__(self, pattern):
        self.pattern = pattern

    def _counted(self, found, text, start, end):
        work[0] += (found.end() if found else end if end is not None else len(text)) - start + 1
        return found

    def search(self, text, start=0):
        return self._counted(self.pattern.search(text, start), text, start, None)

    def match(self, text, start=0):
        found = self.pattern.match(text, start)
        return self._counted(found, text, start, start)

    def fullmatch(self, text, start, end):
        return self._counted(self.pattern.fullmatch(text, start, end), text, start, end)


for name in ("RE_PLACEHOLDER", "_RE_NAME", "_RE_OPEN_REST", "_RE_OPEN_PLACEHOLDER"):
    if hasattr(config.RegistryBase, name):
        setattr(config.RegistryBase, name, CountingPattern(getattr(config.RegistryBase, name)))


def counted_repr(value):
    # the texts the registry builds to tell how long a value's text is
    text = repr(value)
    work[0] += len(text)
    return text


config.repr = counted_repr

# The parser's work: the events it gives, the characters of the tags it makes
# for them and the bytes it reads of the text; and the tokens that the scanner
# gives where it is asked for the tag directives alone.
events, tags, parsed, tokens = [0], [0], [0], [0]
get_event = config._SettingsLoader.get_event


def counted_event(self):
    event = get_event(self)  # a call that raises gives no event
    events[0] += 1
    tags[0] += len(getattr(event, "tag", None) or "")
    return event


config._SettingsLoader.get_event = counted_event
get_token = config._SettingsLoader.get_token


def counted_token(self):
    tokens[0] += 1
    return get_token(self)


config._SettingsLoader.get_token = counted_token
named_stream = config._named_stream


def counted_stream(text, name):
    stream = named_stream(text, name)
    read = stream.read

    def counted_read(*size):
        data = read(*size)
        parsed[0] += len(data)
        return data
    stream.read = counted_read
    return stream


config._named_stream = counted_stream


def bytes_read():
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("rchar:")).split()[1])


def values(node):
    # scalars, maps and lists of the loaded tree, keys counted as scalars
    count, stack = 0, [node]
    while stack:
        node = stack.pop()
        count += 1
        if isinstance(node, dict):
            count += len(node)
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    return count


def load(path):
    # the defaults stay loaded: each file is read once, under its own name
    os.environ["DROVIK_CONFIG"] = path
    registry.reload()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    work[0] = events[0] = tags[0] = parsed[0] = tokens[0] = 0
    read = bytes_read()
    try:
        root = registry.root()
        outcome = {"error": None, "values": values(registry._cache[path].data)}
        if "probe" in root:
            outcome["probe"] = root["probe"]
    except (config.SettingsFileError, config.PlaceholderCycle) as error:
        outcome = {"error": "PlaceholderCycle" if isinstance(error, config.PlaceholderCycle) else "SettingsFileError",
                   "message": str(error),
                   "kinds": [kind.__name__ for kind in (KeyError, TypeError) if isinstance(error, kind)]}
    outcome["read"] = bytes_read() - read
    outcome["peak"] = tracemalloc.get_traced_memory()[1] - before
    outcome.update(work=work[0], events=events[0], tags=tags[0], parsed=parsed[0], tokens=tokens[0])
    return outcome


tracemalloc.start()
registry = config.Registry()
paths = sys.argv[1:]
load(paths[0])  # an empty file first: what the defaults and the imports take
for path in paths[1:]:
    print(json.dumps(load(path)), flush=True)
"""


def _load_in_child(tmp_path, documents):
    """The outcome of loading each document (bytes) as the installation's file."""
    paths = []
    for number, document in enumerate(documents):
        path = tmp_path / "settings-{}.yaml".format(number)
        path.write_bytes(document)
        paths.append(str(path))
    outcomes = _load_paths_in_child(tmp_path, paths)
    return list(zip(paths, outcomes))


def _load_paths_in_child(tmp_path, paths, pass_fds=(), shell=None):
    """The outcome of loading each of `paths` as the installation's file; with
    `shell`, the loader is started by that bash command line, which names the
    paths after "$@"."""
    empty = tmp_path / "empty.yaml"
    empty.write_bytes(b"")
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    env.pop("DROVIK_CONFIG", None)
    command = [sys.executable, "-c", _LOADER, str(empty)] + list(paths)
    if shell is not None:
        command = ["bash", "-c", shell, "loader"] + command
    # a session of its own: no terminal to read (/dev/tty), whatever runs the tests
    proc = subprocess.run(command, env=env, capture_output=True, text=True, pass_fds=pass_fds, start_new_session=True)
    assert proc.returncode == 0, "the loader ended with {}: {}".format(proc.returncode, proc.stderr[-2000:])
    outcomes = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(outcomes) == len(paths) + (shell is not None and shell.count("<(")), proc.stdout[-2000:]
    return outcomes


def _events_of(document, enough):
    """The events that the C parser gives for `document`, up to its first error,
    counted no further than `enough`: its work grows with the square of the levels
    left open, and a document nested without end would take it minutes to the end."""
    count = 0
    try:
        for _ in itertools.islice(yaml.parse(document, Loader=yaml.CSafeLoader), enough):
            count += 1
    except yaml.YAMLError:
        pass
    return count


def _peak_bound(document):
    """Traced bytes a document may take to load, beyond the defaults: its bytes
    twice (read in pieces, and joined), two for each character of text that
    placeholders may build at the least, and 512 for each value it may stand for
    (a value takes under 200 in the loaded tree, its copy merged over the
    defaults and the views), which the bytes of its values bound."""
    return 2 * len(document) + 2 * config.MAX_EXPANSION_BASE + 512 * config.max_values(config.value_bytes(document))


def _work_bound(document):
    """Characters of texts and keys the registry may read for a document, and that
    its searches for placeholders pass: each of its own and the defaults' twice
    (once more when a placeholder names it), and three times what placeholders
    may build (a value is read and searched once more each time a placeholder
    names it, the last one before it is found too long)."""
    text = len(document) + (32 << 10)
    return 2 * text + 3 * (config.MAX_EXPANSION_BASE + config.MAX_EXPANSION_PER_CHAR * text)


# lines of a text that begin as a tag directive does, more than a file may name
_TAG_LINES = [b"%%TAG !t%d! tag:example.com,2000:" % i for i in range(150)]


def _tag_directives(count):
    return b"".join(b"%%TAG !t%d! tag:yaml.org,2002:\n" % i for i in range(count))


def _check_bounded(path, document, outcome):
    assert outcome["peak"] <= _peak_bound(document), (path, outcome["peak"])
    assert outcome["work"] <= _work_bound(document), (path, outcome["work"])
    # the file read once, and parsed once: each of its events taken once; a file
    # that names "%TAG" more often than it may hold directives is scanned once
    # more, to tell them
    assert outcome["read"] <= len(document) + (1 << 16), (path, outcome["read"])
    scans = 2 if document.count(b"%TAG") > config.MAX_TAG_DIRECTIVES else 1
    # a file found to stand for too many values at its end is read again, to
    # name where it went past them
    again = 1 + ("values with its aliases followed" in (outcome.get("message") or ""))
    assert outcome["parsed"] <= (scans + again - 1) * len(document), (path, outcome)
    assert outcome["events"] <= again * _events_of(document, -(-outcome["events"] // again)), (path, outcome)
    # the scanner asked for directives reads no further than the parse goes (a
    # value is at most three tokens, its events one), but for the directives
    assert outcome["tokens"] <= 3 * outcome["events"] + 2 * config.MAX_TAG_DIRECTIVES + 8, (path, outcome)
    # a tag that a constructor takes is short; those that none takes are refused
    # at a bound, whatever their handles make of them
    assert outcome["tags"] <= config.MAX_UNKNOWN_TAG_TEXT + 32 * len(document), (path, outcome["tags"])
    if outcome["error"] is None:
        assert outcome["values"] <= config.max_values(config.value_bytes(document))
    else:
        assert outcome["message"].startswith("Settings file {!r}".format(path)), outcome["message"]


def _nested(levels):
    return b"a: " + b"[" * (levels - 1) + b"x" + b"]" * (levels - 1) + b"\n"


def _aliases_of_aliases(levels, fan_out):
    lines = ["l0: &l0 [{}]".format(", ".join(["v"] * fan_out))]
    for level in range(1, levels):
        lines.append("l{}: &l{} [{}]".format(level, level, ", ".join(["*l{}".format(level - 1)] * fan_out)))
    return ("\n".join(lines) + "\n").encode()


def _doubling_placeholders(levels):
    lines = ["p_0: 'ab'"] + ["p_{}: '${{p_{}}}${{p_{}}}'".format(i, i - 1, i - 1) for i in range(1, levels + 1)]
    return ("\n".join(lines) + "\n").encode()


def _placeholder_chain(length):
    lines = ["c{}: '${{c{}}}-'".format(i, i - 1) for i in range(length, 0, -1)] + ["c0: end"]
    return ("\n".join(lines) + "\n").encode()


def _aliases(anchor, count):
    return b", ".join([b"*" + anchor] * count)


def _values_through_aliases(count):
    """A file whose `probe` holds `count` lists of ten lists of ten maps, through
    aliases, and the values it stands for: the top map, its three keys, the
    anchored lists (11 and 111 values) and `probe`'s list of 111 each."""
    document = b"e: &e [" + b", ".join([b"{}"] * 10) + b"]\nf: &f [" + b", ".join([b"*e"] * 10) + b"]\nprobe: [" + \
        _aliases(b"f", count) + b"]\n"
    return document, 127 + 111 * count


def _most_values_through_aliases():
    """The most lists of `_values_through_aliases` within max_values() (or as
    many as are tried)."""
    within, past = 0, 1 << 16
    while past - within > 1:
        middle = (within + past) // 2
        document, values = _values_through_aliases(middle)
        if values <= config.max_values(config.value_bytes(document)):
            within = middle
        else:
            past = middle
    return within


_LONG_TEXT = b"x" * 100000

_SHAPES = [
    # (id, document, error kind or None, what the message says)
    ("40000 nested lists", _nested(40001), "SettingsFileError", "nests maps and lists deeper than 100 levels"),
    ("500 nested lists", _nested(500), "SettingsFileError", "nests maps and lists deeper than 100 levels"),
    ("101 levels", _nested(101), "SettingsFileError", "nests maps and lists deeper than 100 levels"),
    ("100 levels", _nested(100), None, None),
    ("nested maps", b"a: " + b"{b: " * 300 + b"x" + b"}" * 300 + b"\n", "SettingsFileError", "deeper than 100"),
    ("deep through aliases", b"".join(
        b"d%d: &d%d [[[[%s]]]]\n" % (i, i, b"*d%d" % (i - 1) if i else b"x") for i in range(30)),
     "SettingsFileError", "deeper than 100 levels through an alias"),
    ("self-referencing list", b"a: &a [*a]\n", "SettingsFileError", "has an alias inside the value it names (*a)"),
    ("self-referencing map", b"a: &a {b: {c: *a}}\n", "SettingsFileError", "alias inside the value it names"),
    ("self-merging map", b"a: &a {<<: *a}\n", "SettingsFileError", "alias inside the value it names"),
    ("aliases of aliases, nine of nine", _aliases_of_aliases(9, 9), "SettingsFileError",
     "stands for more than"),
    ("one value past the most through aliases", _values_through_aliases(_most_values_through_aliases() + 1)[0],
     "SettingsFileError", "stands for more than"),
    # text built past the bound: twice its base, from a file of a few KB, and
    # half as much again as its part for the file's own text
    ("two million characters from a short text", b"a: '" + b"x" * 1000 + b"'\nprobe: '" + b"${a}" * 2000 + b"'\n",
     "SettingsFileError", "characters of text"),
    ("a long text put in fifty times", b"t: '" + b"x" * 100000 + b"'\nprobe: '" + b"${t}" * 50 + b"'\n",
     "SettingsFileError", "characters of text"),
    ("merges of merges", b"m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9}\n" + b"".join(
        b"m%d: &m%d {<<: [%s]}\n" % (i, i, b", ".join([b"*m%d" % (i - 1)] * 9)) for i in range(1, 9)),
     "SettingsFileError", "stands for more than"),
    ("doubling placeholders", _doubling_placeholders(30), "SettingsFileError", "characters of text"),
    ("list holding its own placeholder", b"y: ['${y}']\n", "PlaceholderCycle", "y -> y"),
    ("map holding its own placeholder", b"y: {k: '${y}'}\n", "PlaceholderCycle", "y -> y"),
    ("list through text", b"y: [a, '${z}']\nz: 'x${y}'\n", "PlaceholderCycle", "-> y"),
    ("long placeholder chain", _placeholder_chain(150), "SettingsFileError", "expanded inside more than 100 others"),
    ("missing placeholder", b"a: '${nowhere.else}'\n", "SettingsFileError", "${nowhere.else} names no setting"),
    ("placeholder through a list", b"a: '${b.c}'\nb: [1]\n", "SettingsFileError", "${b.c} names no setting"),
    ("placeholders of a long text, aliased to swell the budget", b"big: &b " + _LONG_TEXT + b"\ninflate: [" + _aliases(
        b"b", 20000) + b"]\nprobe: '" + b"${big}" * 20000 + b"'\n", "SettingsFileError", "characters of text"),
    ("a placeholder of a list of one long text", b"big: &b " + _LONG_TEXT + b"\nl: [" + _aliases(b"b", 20000) +
     b"]\nprobe: '${l}'\n", "SettingsFileError", "characters of text"),
    ("aliases of a placeholder before a long text", b"a: v\ns: &s '${a}" + _LONG_TEXT + b"'\nl: [" + _aliases(
        b"s", 20000) + b"]\n", "SettingsFileError", "characters of text"),
    ("aliases of placeholders of nothing", b"e: ''\ns: &s '" + b"${e}" * 2000 + b"'\nl: [" + _aliases(b"s", 2000) +
     b"]\n", "SettingsFileError", "characters of text"),
    ("a tag handle that makes every tag long", b"%TAG !a! tag:example.com," + b"p" * 100000 + b":\n---\nl: [" +
     b", ".join([b"!a!x a"] * 20000) + b"]\n", "SettingsFileError", "could not determine a constructor for the tag"),
    ("3000 tag directives", b"".join(b"%%TAG !t%d! tag:yaml.org,2002:\n" % i for i in range(3000)) + b"---\na: 1\n",
     "SettingsFileError", "has more than 100 tag directives (%TAG)"),
    ("tag directives after line breaks of old", b"\r".join(b"%%TAG !t%d! tag:yaml.org,2002:" % i for i in range(
        2000)) + b"\r---\ra: 1\r", "SettingsFileError", "has more than 100 tag directives (%TAG)"),
    ("a directive past the bound and a text of such lines", _tag_directives(config.MAX_TAG_DIRECTIVES + 1) +
     b"---\na: '" + b"\n".join(_TAG_LINES) + b"'\n", "SettingsFileError", "has more than 100 tag directives (%TAG)"),
    ("lines that begin %TAG, then lists nested without end", b"a: '" + b"\n".join(_TAG_LINES) + b"'\nb: " +
     b"[" * 200000 + b"\n", "SettingsFileError", "nests maps and lists deeper than 100 levels"),
    ("brackets closed with none open, then lists nested without end and lines that begin %TAG", b"]}\n" * 10000 +
     b"[{" * 10000 + b"\n" + b"\n".join(_TAG_LINES) + b"\n", "SettingsFileError", "did not find expected node content"),
    ("tag directives in UTF-16", "".join("%TAG !t{}! tag:yaml.org,2002:\n".format(i) for i in range(2000)).encode(
        "utf-16") + "---\na: 1\n".encode("utf-16-le"), "SettingsFileError", "has more than 100 tag directives (%TAG)"),
    ("a base-60 integer of 40000 parts", b"n: 1" + b":59" * 40000 + b"\n", "SettingsFileError",
     "invalid tag:yaml.org,2002:int value"),
    ("huge number as text", b"n: 0x" + b"f" * 4000 + b"\nt: '${n}'\n", "SettingsFileError", "${n}"),
    ("interpreter's name as a key", b"probe: {__len__: 1}\n", "SettingsFileError", "not an identifier detected"),
    ("a key that becomes __dict__", b"--dict--: 1\n", "SettingsFileError", "not an identifier detected"),
    ("a key that becomes __weakref__", b"__weakref__: 1\n", "SettingsFileError", "not an identifier detected"),
    ("a key that becomes a private name", b"probe: {--verbose: 1}\n", "SettingsFileError",
     "Unable to set ['__verbose'] as class slots"),
    ("a key of other letters and a digit", "probe: {файл1: 1}\n".encode(), "SettingsFileError",
     "not an identifier detected"),
    ("an integer key too long for decimal digits", b"probe: {? 0x" + b"f" * 4000 + b" : 1}\n", "SettingsFileError",
     "Unable to set an integer key of 16000 bits as class slots"),
    ("a version as a key", b"probe: {3.11: a, b: 1}\n", "SettingsFileError",
     "Unable to set ['__11', 'b'] as class slots: not an identifier detected. The key that cannot be a name: '3.11'"),
    # named as the file writes them, not as the numbers they are
    ("a version with a trailing zero as a key", b"python: {3.10: x}\n", "SettingsFileError",
     "Unable to set ['__1'] as class slots: not an identifier detected. The key that cannot be a name: '3.10'"),
    ("versions written apart as keys", b"probe: {2.50: a, ok: 1, +3.1_0: b}\n", "SettingsFileError",
     "Keys that cannot be names: '2.50', '+3.1_0'"),
    ("an alias of nothing", b"a: 1\nb: *nope\n", "SettingsFileError", "found undefined alias 'nope'\n"),
    ("an anchor twice", b"a: &x 1\nb: [&y 2, &x 3]\n", "SettingsFileError",
     "found duplicate anchor 'x'; first occurrence\n"),
    ("keys of the interpreter's and private names", b"probe: {--x: 1, ok: 2, __y__: 3}\n", "SettingsFileError",
     "Unable to set ['__x', 'ok', '__y__'] as class slots: not an identifier detected. Keys that cannot be names: "
     "'--x', '__y__'"),
    ("a merge key past the bound", b"a: &a {x: 1}\nm:\n" + b"  <<: *a\n" * (config.MAX_MERGE_KEYS + 1),
     "SettingsFileError", "has more than 1000 merge keys (<<): "),
    ("300,000 merge keys", b"m:\n" + b"  <<: {}\n" * 300000, "SettingsFileError", "has more than 1000 merge keys"),
    ("merge keys in many maps", b"".join(b"m%d: {<<: {}, <<: {}, <<: {}}\n" % i for i in range(400)),
     "SettingsFileError", "has more than 1000 merge keys"),
]


@pytest.mark.parametrize("document, error, problem", [shape[1:] for shape in _SHAPES],
                         ids=[shape[0] for shape in _SHAPES])
def test_hostile_settings_files_fail_named_within_bounds(tmp_path, document, error, problem):
    [(path, outcome)] = _load_in_child(tmp_path, [document])
    _check_bounded(path, document, outcome)
    if "merge keys" in (problem or ""):  # refused at the first key too many
        assert outcome["events"] <= 4 * config.MAX_MERGE_KEYS + 20, outcome["events"]
    assert outcome["error"] == error, outcome
    if error is not None:
        assert problem in outcome["message"]
    if "names no setting" in (problem or ""):  # the error of the lookup too
        assert outcome["kinds"] == ["KeyError" if "nowhere" in problem else "TypeError"]


# A comment, a long text or a long name makes no more values than a short one:
# what aliases may stand for is bounded by the values that a file writes, each
# counted as the bytes of the shortest value of its kind, whose copies cost the
# same. A file of 533 KB of aliases and a comment, a text or aliases of a long
# name that fill it to the largest file is refused (read twice at the most, to
# name where it went past the bound), taking memory within a small multiple of
# its values beyond its own text; the most values through aliases that those
# values allow load beside the same comment or text.

def _beside_a_comment(document):
    return document + b"# " + b"x" * (config.MAX_FILE_SIZE - len(document) - 3) + b"\n"


def _beside_a_text(document):
    return document + b"t: '" + b"x" * (config.MAX_FILE_SIZE - len(document) - 6) + b"'\n"


def _through_long_names(document):
    """`document`'s probe as aliases of a list of 111 values by a name that
    fills the largest file."""
    name = b"f" * ((config.MAX_FILE_SIZE - len(document)) // 2000)
    aliases = b"probe: [" + b", ".join([b"*" + name] * 1000) + b"]\n"
    document = document.replace(b"&f ", b"&" + name + b" ").replace(b"probe: [*f]\n", aliases)
    return document + b"#" * (config.MAX_FILE_SIZE - len(document) - 1) + b"\n"


@pytest.mark.parametrize("document, error, texts", [
    (_beside_a_comment(_values_through_aliases(133000)[0]), "SettingsFileError", 2),
    (_beside_a_comment(_values_through_aliases(_most_values_through_aliases())[0]), None, 2),
    (_beside_a_text(_values_through_aliases(133000)[0]), "SettingsFileError", 3),
    (_beside_a_text(_values_through_aliases(_most_values_through_aliases())[0]), None, 3),
    (_through_long_names(_values_through_aliases(1)[0]), "SettingsFileError", 2),
], ids=["533 KB of aliases", "the most values through aliases", "533 KB of aliases beside a long text",
        "the most values through aliases beside a long text", "aliases of a long name"])
def test_a_comment_makes_no_values_for_aliases(tmp_path, document, error, texts):
    assert len(document) == config.MAX_FILE_SIZE
    [(path, outcome)] = _load_in_child(tmp_path, [document])
    _check_bounded(path, document, outcome)
    assert outcome["error"] == error, outcome
    values = config.value_bytes(document)
    assert values < len(document) // 16
    if error is not None:
        assert "stands for more than" in outcome["message"] and 'line 3, column ' in outcome["message"], outcome
        # the text twice (read in pieces, and joined), once more where it is
        # a value's, and the nodes of its values: nothing is made of its aliases
        assert outcome["peak"] <= texts * len(document) + 64 * values, (outcome["peak"], values)


def _nested_list(levels):
    value = "x"
    for _ in range(levels):
        value = [value]
    return value


_LEGIT = [
    # (id, document, the value of its key "probe" once loaded)
    ("shared blocks and merges", b"""\
common: &common {port: 1, hosts: [a, b]}
probe:
  one: *common
  two: {<<: *common, port: 2}
  three: [*common, *common]
""", {"one": {"port": 1, "hosts": ["a", "b"]}, "two": {"port": 2, "hosts": ["a", "b"]},
      "three": [{"port": 1, "hosts": ["a", "b"]}] * 2}),
    ("many placeholders in one value", b"a: xy\nprobe: '" + b"${a}" * 20000 + b"'\n", "xy" * 20000),
    ("a value of placeholders named many times before its turn", b"probe: '" + b"${v} " * 300 + b"'\nv: '" +
     b"${a}" * 2000 + b"'\na: x\n", ("x" * 2000 + " ") * 300),
    ("placeholders of lists and maps", b"l: [1, '${s}']\nm: {k: '${s}'}\ns: v\nprobe: '${l}|${m}'\n",
     "[1, 'v']|{'k': 'v'}"),
    ("a placeholder that the text around it completes", b"d: $\nb: '{s}'\ns: done\nprobe: '${d}${b}'\n", "done"),
    ("an open end that a brace closes with no name", b"d: $\nb: '{'\nprobe: '${d}${b}}'\n", "${}"),
    ("the most values through aliases", _values_through_aliases(_most_values_through_aliases())[0],
     [[[{}] * 10] * 10] * _most_values_through_aliases()),
    ("ten thousand values through aliases", b"e: &e [" + b", ".join([b"{}"] * 10) + b"]\nf: &f [" + b", ".join(
        [b"*e"] * 10) + b"]\nprobe: [" + b", ".join([b"*f"] * 90) + b"]\n", [[[{}] * 10] * 10] * 90),
    ("100 levels through an alias", b"deep: &deep " + b"[" * 98 + b"x" + b"]" * 98 + b"\nprobe: {d: *deep}\n",
     {"d": _nested_list(98)}),
    ("the defaults' placeholders", b"client: {dirs: {data: /srv}}\nprobe: '${client.tasks.data_dir}'\n",
     "/srv/tasks"),
    ("a base-60 integer", b"probe: [1:30:00, 190:20:30:15:00:00, !!int '-1:0']\n", [5400, 148009734000, -60]),
    ("keys of letters outside ASCII", "probe: {ключи: 1, имя файла: 2}\n".encode(), {"ключи": 1, "имя файла": 2}),
    ("a long text through many aliases", b"t: &t '" + b"$x" * 25000 + b"'\nl: [" + _aliases(b"t", 2000) +
     b"]\nprobe: done\n", "done"),
    ("a long key through many aliases", b"m: &m {? " + b"k-" * 25000 + b" : 1}\nl: {" + b", ".join(
        b"a%d: *m" % i for i in range(1000)) + b"}\nprobe: done\n", "done"),
    # a value that ends in what may begin a placeholder, put in many times
    ("a text ending in $, many times", b"c: US$\nprobe: '" + b"${c} " * 2000 + b"'\n", "US$ " * 2000),
    ("a dollar, many times", b"d: $\nprobe: '" + b"${d}" * 3000 + b"'\n", "$" * 3000),
    ("an open placeholder, many times", b"o: 'x${y'\nprobe: '" + b"${o} " * 2000 + b"'\n", "x${y " * 2000),
    ("open ends that placeholders complete", b"d: $\nb: '{s}'\ns: '{e}'\ne: E\nprobe: '" + b"$${d}${b}" * 2000 +
     b"'\n", "E" * 2000),
    ("the most merge keys", b"a: &a {x: 1}\nprobe:\n" + b"  <<: *a\n" * config.MAX_MERGE_KEYS + b"  k: 2\n",
     {"x": 1, "k": 2}),
    ("the most tag directives", b"".join(b"%%TAG !t%d! tag:yaml.org,2002:\n" % i for i in range(
        config.MAX_TAG_DIRECTIVES)) + b"---\nprobe: !t99!str '%TAG 5'\n", "%TAG 5"),
    ("a text that names %TAG many times", b"probe: '" + b"%TAG " * 500 + b"'\n", "%TAG " * 500),
    # lines of a quoted text that begin as a directive does are no directives
    ("lines of a quoted text that begin %TAG", b'probe: "' + b"\n".join(_TAG_LINES) + b'"\n', " ".join(
        line.decode() for line in _TAG_LINES)),
    ("lines that begin %TAG after old line breaks", b"probe: '" + b"\r".join(_TAG_LINES) + b"'\r", " ".join(
        line.decode() for line in _TAG_LINES)),
    ("the most tag directives and a text of such lines", _tag_directives(config.MAX_TAG_DIRECTIVES) +
     b"---\nprobe: !t99!str '" + b"\n".join(_TAG_LINES) + b"'\n", " ".join(line.decode() for line in _TAG_LINES)),
    # a merged map's tag is not constructed: no constructor is asked for it
    ("a merged map of a tag of nothing", b"probe: {<<: !nothing {a: 1}, b: 2}\n", {"a": 1, "b": 2}),
    ("keys that escape to plain names", b"probe: {x1.5: a, -x: b, _: c}\n", {"x1.5": "a", "-x": "b", "_": "c"}),
]


@pytest.mark.parametrize("document, probe", [row[1:] for row in _LEGIT], ids=[row[0] for row in _LEGIT])
def test_legit_settings_files_load(tmp_path, document, probe):
    [(path, outcome)] = _load_in_child(tmp_path, [document])
    _check_bounded(path, document, outcome)
    assert outcome["error"] is None, outcome
    assert outcome["probe"] == probe


def test_settings_named_like_the_registry_state_leave_it_whole(tmp_path):
    # Reloading forgets the attributes that the old settings' keys name, never
    # the registry's own: the next file loads as any other.
    first, second = b"_root: 1\n_cache: 2\nlogger: 3\nprobe: first\n", b"probe: second\n"
    [(_, loaded), (_, after)] = _load_in_child(tmp_path, [first, second])
    assert loaded["error"] is None and loaded["probe"] == "first"
    assert after["error"] is None and after["probe"] == "second"


# A seeded generated set: nested maps and lists, aliases of aliases (some merged,
# some holding themselves) and placeholders of placeholders (some in rings, some
# through lists and maps, some naming nothing). Each document comes with what
# loading it gives: a value that the generator knows, or the named error.

def _generated_nesting(rng):
    levels = rng.randint(2, 2 * config.MAX_NESTING)    # the top map is the first
    if rng.random() < 0.3:  # block lists: "- - - x"
        return b"a:\n  " + b"- " * (levels - 1) + b"x\n", levels, 3 + levels - 1
    head, tail, values = [], [], 3
    for _ in range(levels - 1):
        if rng.random() < 0.5:
            sibling = rng.random() < 0.3
            head.append("[s, " if sibling else "[")
            tail.append("]")
            values += 1 + sibling
        else:
            sibling = rng.random() < 0.3
            head.append("{z: 1, k: " if sibling else "{k: ")
            tail.append("}")
            values += 2 + 2 * sibling
    return ("a: " + "".join(head) + "x" + "".join(reversed(tail)) + "\n").encode(), levels, values


def _generated_aliases(rng):
    """Anchors l0..ln, each of `fan_out` aliases of the one before; returns the
    document, the values it stands for (as the registry counts them), whether
    the count holds for the loaded tree (merges fold keys), and whether an alias
    sits inside the value it names."""
    levels, fan_out = rng.randint(1, 10), rng.randint(1, 10)
    form = rng.choice(["list", "map", "merge"])
    lines, sizes = [], []
    for level in range(levels):
        if level == 0:
            items = ["v"] * fan_out if form == "list" else ["v{}: {}".format(i, i) for i in range(fan_out)]
            size = 1 + fan_out * (1 if form == "list" else 2)
        elif form == "list":
            items, size = ["*l{}".format(level - 1)] * fan_out, 1 + fan_out * sizes[-1]
        elif form == "map":
            items, size = ["k{}: *l{}".format(i, level - 1) for i in range(fan_out)], 1 + fan_out * (1 + sizes[-1])
        else:
            items, size = ["<<: [{}]".format(", ".join(["*l{}".format(level - 1)] * fan_out))], 3 + fan_out * sizes[-1]
        sizes.append(size)
        lines.append("l{}: &l{} {}".format(level, level, ("[{}]" if form == "list" else "{{{}}}").format(", ".join(items))))
    holds_itself = rng.random() < 0.15
    if holds_itself:
        last = levels - 1
        lines[-1] = lines[-1][:-1] + (", *l{}]" if form == "list" else ", me: *l{}}}").format(last)
    values = 1 + levels + sum(sizes)
    return ("\n".join(lines) + "\n").encode(), values, form != "merge", holds_itself


def _generated_placeholders(rng):
    """Keys of the map `probe`, each text of words and placeholders of keys
    before it (and so free of cycles); returns the document, the expanded map and
    the length of its longest value (as an integer: it may be far too long to
    build), or a problem it holds on purpose."""
    count = rng.randint(1, 30)
    growing = rng.random() < 0.4  # each key twice or thrice the one before
    texts, lengths, lines, problem = [], [], [], None
    for key in range(count):
        parts, text, length = [], "", 0
        for part in range(rng.randint(2, 3) if growing else rng.randint(1, 4)):
            if key and (growing and part < 2 or not growing and rng.random() < 0.6):
                ref = rng.randrange(key) if not growing and rng.random() < 0.3 else key - 1
                parts.append("${{probe.k{}}}".format(ref))
                length += lengths[ref]
                if length <= config.MAX_EXPANSION_BASE:
                    text += texts[ref]
            else:
                word = rng.choice(["a", "bc", "/", "x-y", "12"])
                parts.append(word)
                length += len(word)
                text += word
        texts.append(text if length <= config.MAX_EXPANSION_BASE else None)
        lengths.append(length)
        lines.append("  k{}: '{}'".format(key, "".join(parts)))
    if rng.random() < 0.15:
        problem = rng.choice(["missing", "through a list"])
        lines.append("  bad: '${probe.nothing}'" if problem == "missing" else "  bad: '${probe.list.x}'")
        lines.append("  list: [1]")
    document = ("probe:\n" + "\n".join(lines) + "\n").encode()
    expanded = {"k{}".format(key): text for key, text in enumerate(texts)}
    return document, expanded, max(lengths), sum(lengths), problem


def _generated_ring(rng):
    """Keys r0..rn whose values lead each to the next and the last to the first,
    through text, lists or maps; with keys beside them that lead into the ring."""
    length = rng.randint(1, 6)
    lines = []
    for key in range(length):
        ref = "${{r{}}}".format((key + 1) % length)
        lines.append("r{}: {}".format(key, rng.choice(["'x{}'", "['{}']", "[1, {{v: '{}'}}]", "{{v: 'a{}b'}}"]).format(
            ref)))
    for key in range(rng.randint(0, 3)):
        lines.insert(rng.randrange(len(lines) + 1), "o{}: 'in ${{r{}}}'".format(key, rng.randrange(length)))
    return ("\n".join(lines) + "\n").encode()


def _generated_set(seed=20261219, count=240):
    """(document, kind of case, what loading may give): a value, its count of
    values (or none) or its map `probe`; or the error, with what its message may
    say."""
    rng = random.Random(seed)
    too_long, no_setting = "characters of text", "names no setting"
    for number in range(count):
        kind = number % 4
        if kind == 0:
            document, levels, values = _generated_nesting(rng)
            if levels > config.MAX_NESTING:
                yield document, "too deep", ("SettingsFileError", "deeper than {} levels".format(config.MAX_NESTING))
            else:
                yield document, "nested", ("values", values)
        elif kind == 1:
            document, values, exact, holds_itself = _generated_aliases(rng)
            too_many = values > config.max_values(config.value_bytes(document))
            if holds_itself:  # unless the values before it are already too many
                yield document, "holds itself", (
                    "SettingsFileError", "alias inside the value it names", *(["stands for more than"] * too_many))
            elif too_many:
                yield document, "too many", ("SettingsFileError", "stands for more than")
            else:
                yield document, "aliased", ("values", values if exact else None)
        elif kind == 2:
            document, expanded, longest, total, problem = _generated_placeholders(rng)
            small = total <= config.MAX_EXPANSION_BASE // 4
            if longest > config.MAX_EXPANSION_BASE + config.MAX_EXPANSION_PER_CHAR * (len(document) + (32 << 10)):
                yield document, "too long", ("SettingsFileError", too_long)
            elif problem is not None:
                yield document, "names nothing", ("SettingsFileError", no_setting, *([too_long] * (not small)))
            elif small:
                yield document, "expanded", ("probe", expanded)
            else:  # near the bound: expanded, or refused for it
                yield document, "near the bound", ("probe", expanded, "SettingsFileError", too_long)
        else:
            yield _generated_ring(rng), "ring", ("PlaceholderCycle", " -> ")


def _check_generated(tmp_path, cases):
    outcomes = _load_in_child(tmp_path, [document for document, _, _ in cases])
    for (document, _, endings), (path, outcome) in zip(cases, outcomes):
        _check_bounded(path, document, outcome)
        if outcome["error"] is not None:
            assert outcome["error"] in endings, (document[:200], outcome)
            errors = endings[endings.index(outcome["error"]) + 1:]
            assert any(problem in outcome["message"] for problem in errors), (document[:200], outcome)
        elif endings[0] == "values":
            assert endings[1] is None or outcome["values"] == endings[1], (document[:200], outcome)
        else:
            assert endings[0] == "probe" and outcome["probe"] == endings[1], document[:200]


def test_generated_settings_files_end_in_a_value_or_a_named_error(tmp_path):
    cases = list(_generated_set())
    _check_generated(tmp_path, cases)
    # every kind of case occurs in the set
    assert {kind for _, kind, _ in cases} == {"too deep", "nested", "holds itself", "too many", "aliased", "too long",
                                              "names nothing", "expanded", "near the bound", "ring"}


# A third seeded set: the anchors of the first, renamed by long names, beside a
# long text and a comment: what the file may stand for is that of the same file
# written short, loaded or refused alike.

def _written_long(rng, document):
    name = b"n" * rng.choice([1, 40, 2000])
    text = b"x" * rng.choice([0, 1000, 1 << 20])
    lengthened = document.replace(b"&l", b"&" + name + b"l").replace(b"*l", b"*" + name + b"l")
    return lengthened + b"t: '" + text + b"'\n# " + b"c" * rng.choice([0, 1 << 20]) + b"\n"


def test_generated_long_texts_and_names_stand_for_what_short_ones_do(tmp_path):
    rng = random.Random(20271231)
    short = [_generated_aliases(rng)[0] for _ in range(24)]
    lengthened = [_written_long(rng, document) for document in short]
    outcomes = _load_in_child(tmp_path, short + lengthened)
    refused = 0
    for (path, outcome), (long_path, long_outcome) in zip(outcomes[:len(short)], outcomes[len(short):]):
        _check_bounded(long_path, open(long_path, "rb").read(), long_outcome)
        assert long_outcome["error"] == outcome["error"], (path, outcome, long_outcome)
        too_many = "stands for more than" in (outcome.get("message") or "")
        assert too_many == ("stands for more than" in (long_outcome.get("message") or "")), (path, long_outcome)
        refused += too_many
    assert 0 < refused < len(short)


# A second seeded set: one text under an anchor, long or short, with
# placeholders or none, repeated through aliases as the items of a list, the
# values of a map or the keys of maps, and at times named whole by a
# placeholder. What expanding it reads and builds grows with the aliases, not
# with the file: below the budget it loads, far past it it is refused.

def _generated_shared_text(rng):
    """The document, and the characters its placeholders read and build at the
    least and at the most."""
    length, holes = rng.choice([10, 1000, 30000]), rng.choice([0, 0, 1, 20])
    words = ["x" * (length // (holes + 1))] * (holes + 1)
    marks = [rng.choice(["${e}", "${v}"]) for _ in range(holes)]
    text = "k" + "".join(word + mark for word, mark in zip(words, marks + [""]))  # a key begins with a letter
    expanded = len(text) - 2 * marks.count("${v}") - 4 * marks.count("${e}")
    fan_out, form, named = rng.choice([1, 10, 1000, 5000]), rng.choice(["list", "values", "keys"]), rng.random() < 0.3
    if form == "list":
        shared = "[" + ", ".join(["*t"] * fan_out) + "]"
    else:
        item = "a{}: *t" if form == "values" else "a{}: {{? *t : 1}}"
        shared = "{" + ", ".join(item.format(i) for i in range(fan_out)) + "}"
    document = "e: ''\nv: vv\nt: &t '{}'\nl: {}\nprobe: {}\n".format(text, shared, "'${l}'" if named else "done")
    # each text with placeholders is read whole and put in whole, once for the
    # anchor and once for each alias that is not a key
    expansions = (1 + fan_out * (form != "keys")) * (holes > 0)
    least, most = expansions * len(text), expansions * (len(text) + expanded)
    if named:  # the text of the list or map, and it read and built again
        least += fan_out * len(text)
        most += 3 * fan_out * (len(text) + 16)
    return document.encode(), least, most


def _generated_shared_set(seed=20270311, count=36):
    rng = random.Random(seed)
    for _ in range(count):
        document, least, most = _generated_shared_text(rng)
        if least > config.MAX_EXPANSION_BASE + config.MAX_EXPANSION_PER_CHAR * (len(document) + (32 << 10)):
            yield document, "too much", ("SettingsFileError", "characters of text")
        elif most > config.MAX_EXPANSION_BASE // 2:
            yield document, "near the bound", ("values", None, "SettingsFileError", "characters of text")
        elif b"'${l}'" in document:
            yield document, "named", ("values", None)
        else:
            yield document, "shared", ("probe", "done")


def test_generated_shared_texts_end_in_a_value_or_a_named_error(tmp_path):
    cases = list(_generated_shared_set())
    _check_generated(tmp_path, cases)
    assert {kind for _, kind, _ in cases} == {"too much", "near the bound", "named", "shared"}


# Placeholders next to what may begin one: a value that ends in "$" or "${name",
# or text before a placeholder that does, begins a placeholder with what follows
# only where the two meet. The expansion reads the text once, so that a value put
# in many times costs as many times its length. A seeded set of texts of such
# pieces, some put in thousands of times, against the rule itself: the first
# placeholder replaced by its value, expanded alike, and the search begun again
# from the start.

_RULE_PLACEHOLDER = re.compile(r"\$\{([a-z0-9_.-]+)\}", re.IGNORECASE)


class _NoSetting(Exception):
    pass


def _by_the_rule(values, text, chain=()):
    while True:
        found = _RULE_PLACEHOLDER.search(text)
        if found is None:
            return text
        name = found.group(1)
        if name in chain:
            raise config.PlaceholderCycle(name)
        if not name.startswith("probe.") or name[len("probe."):] not in values:
            raise _NoSetting(name)
        value = _by_the_rule(values, values[name[len("probe."):]], chain + (name,))
        text = text[:found.start()] + value + text[found.end():]


def _generated_open_ends(rng):
    """Keys of the map `probe`, each a text of pieces that may begin, complete or
    hold placeholders of keys before it; the last key names one of them many
    times. Returns the document and the texts as written."""
    pieces = ["$", "$$", "{", "}", "${", "a", "-", " ", "US$", "x${y", "{k0}", "{probe.k0}", "probe.k1}", ".k0}"]
    values = {}
    for key in range(rng.randint(2, 8)):
        parts = []
        for _ in range(rng.randint(1, 6)):
            if key and rng.random() < 0.35:
                parts.append("${{probe.k{}}}".format(rng.randrange(key)))
            else:
                parts.append(rng.choice(pieces))
        values["k{}".format(key)] = "".join(parts)
    named = "${{probe.k{}}}".format(rng.randrange(len(values)))
    values["many"] = (named + rng.choice(["", " ", "$", "{", "}"])) * rng.choice([10, 1000, 3000])
    lines = ["  {}: '{}'".format(key, text.replace("'", "''")) for key, text in values.items()]
    return ("probe:\n" + "\n".join(lines) + "\n").encode(), values


def test_generated_open_ends_expand_by_the_rule_within_bounds(tmp_path):
    rng = random.Random(20270527)
    cases = [_generated_open_ends(rng) for _ in range(60)]
    outcomes = _load_in_child(tmp_path, [document for document, _ in cases])
    endings = set()
    for (document, values), (path, outcome) in zip(cases, outcomes):
        _check_bounded(path, document, outcome)
        try:  # the keys are expanded in their order, each on its own
            expected = {}
            for key in values:
                expected[key] = _by_the_rule(values, values[key], ("probe." + key,))
        except config.PlaceholderCycle:
            endings.add("cycle")
            assert outcome["error"] == "PlaceholderCycle", (document[:300], outcome)
        except _NoSetting:
            endings.add("no setting")
            assert outcome["error"] == "SettingsFileError" and "names no setting" in outcome["message"], outcome
        else:
            endings.add("expanded")
            assert outcome["error"] is None and outcome["probe"] == expected, (document[:300], outcome)
    assert endings == {"cycle", "no setting", "expanded"}


# Keys whose escaped names cannot be attributes of a view: the slotted
# configuration's error, with the keys as the file writes them. A seeded set of
# maps of such keys and plain ones: each map loads with every key an attribute,
# or is refused naming exactly the keys that are refused on their own.

def _key_alone(key):
    try:
        RegistryBase.query({key: 1})
        return True
    except config.SettingsFileError:
        return False


def test_generated_keys_are_named_as_the_file_writes_them():
    rng = random.Random(20270601)
    alphabet = ["_", "_", "-", ".", "1", "3", "a", "x", "ф", " "]
    refused_maps = 0
    for _ in range(300):
        keys = {"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 5))) for _ in range(rng.randint(1, 4))}
        if rng.random() < 0.2:
            keys.add(rng.choice([3.11, 12, 2.5]))
        raw = {key: index for index, key in enumerate(sorted(keys, key=str))}
        names = [RegistryBase._escape(key) for key in raw]
        if len(set(names)) < len(names):
            continue  # one attribute for two keys
        refused = [key for key in raw if not _key_alone(key)]
        try:
            view = RegistryBase.query(dict(raw))
        except config.SettingsFileError as error:
            refused_maps += 1
            message = str(error)
            assert message.startswith("Unable to set {!r} as class slots: not an identifier detected. ".format(names))
            assert message.endswith(": " + ", ".join(repr(str(key)) for key in refused)), (raw, message)
        else:
            assert refused == []
            assert all(getattr(view, RegistryBase._escape(key)) == value for key, value in raw.items())
    assert refused_maps > 0


# Keys that are numbers, written in the ways a file may write one number: a
# refused key is named as the file writes it, not as the number's own text. A
# seeded set of maps of such keys (a digit, a point and more digits, some with a
# sign, trailing zeros, underscores or an exponent) and plain ones, read from
# the file through the registry's loader.

def _written_number(rng):
    digits = rng.choice(["1", "25", "5", "75", "0"]) + "0" * rng.choice([0, 0, 1, 2])
    text = rng.choice(["", "", "+"]) + rng.choice("0123456789") + "." + digits
    if rng.random() < 0.2:
        text = text[:-1] + "_" + text[-1]
    if rng.random() < 0.2:
        text += "e+0"
    return text


def test_generated_number_keys_are_named_as_the_file_writes_them():
    rng = random.Random(20271231)
    refused_maps = 0
    for _ in range(200):
        keys = {}  # the text of each key, by the number it is: one key for each
        for _ in range(rng.randint(1, 4)):
            text = rng.choice([_written_number(rng), "plain", "name_{}".format(rng.randrange(9))])
            keys.setdefault(yaml.load(text, Loader=yaml.CSafeLoader), text)
        document = ("probe: {" + ", ".join("{}: {}".format(text, index) for index, text in enumerate(
            keys.values())) + "}\n").encode()
        texts = {}
        data = config._parse_yaml(document, "numbers.yaml", texts)
        refused = [text for key, text in keys.items() if not _key_alone(key)]
        try:
            RegistryBase.query(data, key_texts=texts)
        except config.SettingsFileError as error:
            refused_maps += 1
            assert str(error).endswith(": " + ", ".join(repr(text) for text in refused)), (document, str(error))
        else:
            assert refused == [], document
    assert refused_maps > 0


# Merge keys: each costs as much as its map, so that a file holds a bounded
# number of them. A seeded set of maps that share blocks through merge keys (one
# block, a list of them, a block of its own), spread over maps: refused past the
# bound at the key too many, and otherwise the values of PyYAML's C loader.

def _generated_merges(rng):
    blocks = ["b{}: &b{} {{x{}: {}, y: {}}}".format(i, i, i, i, -i) for i in range(3)]
    lines, count = list(blocks), 0
    target = rng.choice([rng.randint(0, 40), config.MAX_MERGE_KEYS + rng.randint(-2, 2), rng.randint(0, 1500)])
    number = 0
    while count < target:
        merges = min(rng.randint(1, 60), target - count)
        keys = []
        for _ in range(merges):
            form = rng.random()
            if form < 0.5:
                keys.append("<<: *b{}".format(rng.randrange(3)))
            elif form < 0.8:
                keys.append("<<: [{}]".format(", ".join("*b{}".format(rng.randrange(3)) for _ in range(3))))
            else:
                keys.append("<<: {{own{}: 1}}".format(rng.randrange(5)))
        keys.insert(rng.randrange(len(keys) + 1), "k: {}".format(number))
        lines.append("m{}: {{{}}}".format(number, ", ".join(keys)))
        count += merges
        number += 1
    return ("probe:\n" + "".join("  {}\n".format(line) for line in lines)).encode(), count


def test_generated_merge_keys_load_as_the_c_loader_or_are_refused_at_the_bound(tmp_path):
    rng = random.Random(20270613)
    _check_loaded_or_refused_at(tmp_path, [_generated_merges(rng) for _ in range(40)], config.MAX_MERGE_KEYS,
                                "has more than 1000 merge keys")


def _check_loaded_or_refused_at(tmp_path, cases, bound, problem):
    """Loads each (document, count) of `cases`: past `bound` refused, named by
    `problem`, and within it as the C loader reads the document; both kinds seen."""
    outcomes = _load_in_child(tmp_path, [document for document, _ in cases])
    kinds = set()
    for (document, count), (path, outcome) in zip(cases, outcomes):
        _check_bounded(path, document, outcome)
        if count > bound:
            kinds.add("refused")
            assert outcome["error"] == "SettingsFileError" and problem in outcome["message"], outcome
        else:
            kinds.add("loaded")
            assert outcome["error"] is None, (document[:300], outcome)
            expected = yaml.load(document, Loader=yaml.CSafeLoader)["probe"]
            assert outcome["probe"] == json.loads(json.dumps(expected)), document[:300]
    assert kinds == {"refused", "loaded"}


# Tag directives near their bound, among lines of quoted texts that begin "%TAG"
# too, with any of the parser's line breaks, in UTF-8 (a byte order mark or
# none) or UTF-16: past the bound the file is refused, named; within it the file
# loads as the C loader reads it.

def _generated_tag_directives(rng, breaks, encoding, past):
    directives = rng.choice([config.MAX_TAG_DIRECTIVES + 1, 3 * config.MAX_TAG_DIRECTIVES] if past else [
        0, 1, config.MAX_TAG_DIRECTIVES - 1, config.MAX_TAG_DIRECTIVES])
    lines = rng.choice([0, 1, config.MAX_TAG_DIRECTIVES, 2 * config.MAX_TAG_DIRECTIVES])
    head = "".join("%TAG !t{}! tag:yaml.org,2002:{}".format(i, breaks) for i in range(directives))
    quote = rng.choice(["'", '"'])
    text = breaks.join("%TAG !q{}! tag:example.com,2000:".format(i) for i in range(lines))
    tagged = "!t0!str " if directives else ""
    document = "{}---{}probe: {}{}{}{}{}other: [a, {}b]{}".format(
        head, breaks, tagged, quote, text, quote, breaks, tagged, breaks)
    return document.encode(encoding), directives


def test_generated_tag_directives_are_counted_as_the_parser_reads_them(tmp_path):
    # every line break in every encoding, past the bound and within it
    rng = random.Random(20271229)
    cases = [_generated_tag_directives(rng, breaks, encoding, past) for breaks in [
        "\n", "\r\n", "\r", "\x85", "\u2028", "\u2029"] for encoding in ["utf-8", "utf-8-sig", "utf-16"]
        for past in [True, False, rng.random() < 0.5]]
    _check_loaded_or_refused_at(tmp_path, cases, config.MAX_TAG_DIRECTIVES, "has more than 100 tag directives (%TAG)")


# Bytes read from the installation's file: at most MAX_FILE_SIZE, whatever it is
# (a device, a link to one, a pipe, a directory); a pipe and a process
# substitution that end within it load. A file that cannot be read is named
# with the reason: one that may not be read (a kernel setting that can only be
# written refuses root too), a device that fails a read (/proc/self/mem at 0),
# one that cannot be opened (/dev/tty without a terminal) and one that cannot
# be looked up (links in a loop): only a path that names nothing is a file to
# go without.

_UNREADABLE = [
    ("/proc/sys/vm/drop_caches", errno.EACCES),
    ("/proc/self/mem", errno.EIO),
    ("/dev/tty", errno.ENXIO),
]

def _filler(size):
    """A settings text of `size` bytes (at least 10) that sets probe to 1."""
    return b"probe: 1\n#" + b"x" * (size - 11) + b"\n"


def _check_read(path, outcome, size):
    assert outcome["read"] <= min(size, config.MAX_FILE_SIZE) + (2 << 16), (path, outcome["read"])
    assert outcome["peak"] <= 3 * config.MAX_FILE_SIZE, (path, outcome["peak"])
    if size > config.MAX_FILE_SIZE:
        assert outcome["error"] == "SettingsFileError", outcome
        assert outcome["message"] == "Settings file {!r} holds more than {} bytes".format(path, config.MAX_FILE_SIZE)
    else:
        assert outcome["error"] is None and outcome["probe"] == 1, (path, outcome)


def _load_with_pipes(tmp_path, paths, sizes):
    """The outcomes of loading `paths`, then pipes that a thread each feeds with a
    settings text of each size (named /dev/fd/N, as a process substitution is)."""
    pipes = [os.pipe() for _ in sizes]

    def feed(fd, size):
        with os.fdopen(fd, "wb") as stream:
            try:
                stream.write(_filler(size))
            except BrokenPipeError:
                pass  # read no further
    threads = [threading.Thread(target=feed, args=(w, size)) for (_, w), size in zip(pipes, sizes)]
    for thread in threads:
        thread.start()
    paths = list(paths) + ["/dev/fd/{}".format(r) for r, _ in pipes]
    try:
        # the loader's end closes the pipes it holds; closing these then ends the writers
        return paths, _load_paths_in_child(tmp_path, paths, pass_fds=[r for r, _ in pipes])
    finally:
        for r, _ in pipes:
            os.close(r)
        for thread in threads:
            thread.join()


def test_settings_files_are_read_up_to_the_maximum(tmp_path):
    zero_link = tmp_path / "zero"
    zero_link.symlink_to("/dev/zero")
    (tmp_path / "dir").mkdir()
    at_the_maximum, past_it = tmp_path / "full.yaml", tmp_path / "past.yaml"
    at_the_maximum.write_bytes(_filler(config.MAX_FILE_SIZE))
    past_it.write_bytes(_filler(config.MAX_FILE_SIZE + 1))
    (tmp_path / "loop").symlink_to("loop")
    sizes = [40, config.MAX_FILE_SIZE * 2]
    unreadable = dict(_UNREADABLE + [(str(tmp_path / "loop"), errno.ELOOP)])
    paths, outcomes = _load_with_pipes(tmp_path, list(unreadable) + [
        "/dev/zero", str(zero_link), str(tmp_path / "dir"), str(at_the_maximum), str(past_it)], sizes)
    for path, outcome, size in zip(paths, outcomes, [0] * len(unreadable) + [float("inf")] * 2 + [0] + [
            config.MAX_FILE_SIZE, config.MAX_FILE_SIZE + 1] + sizes):
        if path.endswith("dir"):
            assert outcome["error"] == "SettingsFileError" and outcome["message"] == (
                "Settings file {!r} is a directory, not a file".format(path))
        elif path in unreadable:
            assert outcome["error"] == "SettingsFileError" and outcome["message"] == (
                "Settings file {!r} cannot be read: {}".format(path, os.strerror(unreadable[path]))), outcome
        else:
            _check_read(path, outcome, size)
    # a process substitution of the shell, as a user would name one
    [outcome] = _load_paths_in_child(tmp_path, [], shell='exec "$@" <(printf "probe: 1\\n")')
    assert outcome["error"] is None and outcome["probe"] == 1


def test_generated_pipes_are_read_up_to_the_maximum(tmp_path):
    rng = random.Random(20270620)
    sizes = [rng.choice([config.MAX_FILE_SIZE + rng.randint(-2, 2), rng.randint(10, 2 * config.MAX_FILE_SIZE),
                         rng.randint(10, 1 << 16)]) for _ in range(8)]
    paths, outcomes = _load_with_pipes(tmp_path, [], sizes)
    for path, outcome, size in zip(paths, outcomes, sizes):
        _check_read(path, outcome, size)
    assert {size > config.MAX_FILE_SIZE for size in sizes} == {True, False}


# What users rely on: YAML files of the Debian packages of this system load to
# the values PyYAML's C loader gives, when they are maps within the shapes that
# settings may take; the others are refused, named.

def _package_yaml_files():
    files = set()
    for listing in glob.glob("/var/lib/dpkg/info/*.list"):
        with open(listing, encoding="utf-8", errors="surrogateescape") as stream:
            files.update(line.rstrip("\n") for line in stream if line.rstrip("\n").endswith((".yaml", ".yml")))
    return sorted(path for path in files if os.path.isfile(path) and os.path.getsize(path) <= 1 << 20)


def _check_as_the_c_loader(text, path):
    """`text`, the file `path`, loads as the C loader gives it when that is a map
    (or nothing), is refused as not a map when it is not, and is refused with the
    C loader's own error when that refuses it; returns whether it loaded."""
    error = _c_loader_error(text, path)
    expected = None if error is not None else yaml.load(text, Loader=yaml.CSafeLoader)
    try:
        data = config._parse_yaml(text, path)
    except config.SettingsFileError as refusal:
        message = str(refusal)
        if isinstance(error, yaml.YAMLError):  # the same words, at the same place
            assert message == "Settings file {!r} is not valid YAML: {}".format(path, error), message
        elif error is not None:  # a value that does not fit its tag, named where it stands
            assert message.startswith("Settings file {!r} is not valid YAML: invalid ".format(path)), message
            assert str(error) in message and 'in "{}"'.format(path) in message, message
        else:  # none is past a bound of the settings
            assert message.startswith("Settings file {!r} holds a YAML ".format(path)), message
            assert not isinstance(expected, dict) and "not a map of settings" in message, message
        return False
    assert error is None and data == ({} if expected is None else expected), path
    return True


def test_package_yaml_files_load_as_the_c_loader_gives_them():
    files = _package_yaml_files()
    assert len(files) >= 4, files
    loaded = 0
    for path in files:
        with open(path, "rb") as stream:
            loaded += _check_as_the_c_loader(stream.read(), path)
    assert loaded >= 3


# Faults that a user makes in a file put in package files at seeded places:
# a line cut short, indented, moved or opened, a second document, an alias of
# nothing, an anchor twice, and at times a tag of nothing before the fault.

def _faulty(rng, text):
    lines = text.split(b"\n")
    line = rng.randrange(len(lines))
    fault = rng.choice(["cut", "indent", "dedent", "move", "open", "document", "alias", "anchor"])
    if fault == "cut":
        lines = text[:rng.randrange(len(text) + 1)].split(b"\n")
    elif fault in ("indent", "dedent"):
        lines[line] = b" " + lines[line] if fault == "indent" else lines[line][1:]
    elif fault == "move":
        lines.insert(rng.randrange(len(lines) + 1), lines.pop(line))
    elif fault == "open":
        lines[line] += rng.choice([b" [", b" {", b' "', b": x"])
    elif fault == "document":
        lines.insert(line, b"---")
    elif fault == "alias":
        lines[line] = lines[line].rstrip() + b" *nowhere"
    else:
        lines[line:line] = [b"twice: &twice 1", b"again: &twice 2"]
    if rng.random() < 0.5:  # a tag of nothing, before the fault
        lines.insert(rng.randrange(min(line, len(lines)) + 1), b"tagged: !nothing x")
    return b"\n".join(lines)


def test_package_yaml_files_with_faults_load_or_fail_as_the_c_loader():
    rng = random.Random(20270709)
    files = _package_yaml_files()
    assert len(files) >= 4, files
    outcomes = set()
    for path in sorted(rng.sample(files, min(len(files), 400))):
        with open(path, "rb") as stream:
            text = stream.read()
        for _ in range(4):
            outcomes.add(_check_as_the_c_loader(_faulty(rng, text), path))
    assert outcomes == {True, False}

