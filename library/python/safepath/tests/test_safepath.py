"""library.python.safepath: one rule for names from outside, resolution below a root that never leaves it,
files replaced by new ones and regular files opened without blocking."""

import ast
import collections
import contextlib
import errno
import inspect
import os
import random
import shutil
import socket
import stat

import pytest

import library.python.safepath as safepath
from library.python.safepath import NewFile, Outside, Resolver, UnsafePath, open_below, open_regular, split
from library.python.testing.trees import USERS, accounts, as_user, set_access_acl, snapshot

# what the tests compare of the entries under their top
SEEN = ("kind", "mode", "owner", "content")


def test_the_module_keeps_to_python_34_syntax():
    # code carried to a job's interpreter, which may be as old as Python 3.4, carries this module's source (what
    # it calls of the standard library is checked with the carrier's)
    ast.parse(inspect.getsource(safepath), feature_version=(3, 4))


@pytest.mark.parametrize("name, parts", [
    ("a", ("a",)),
    ("./a//b/", ("a", "b")),
    (".", ()),
    ("./", ()),
    ("with space/caf\u00e9", ("with space", "caf\u00e9")),
    # a byte that is no UTF-8, as names read from disk or an archive carry it
    ("bin/caf\udce9", ("bin", "caf\udce9")),
    ("n" * 255, ("n" * 255,)),
    ("/".join(["d"] * 256), ("d",) * 256),
    ("./" * 100000 + "a", ("a",)),
    # 4,095 bytes: the longest path the kernel takes
    ("/".join(["p" * 255] * 16), ("p" * 255,) * 16),
    ("", "has an empty name"),
    ("/etc/passwd", "has an absolute name"),
    ("a/../b", "has '..' in its name"),
    ("..", "has '..' in its name"),
    ("a\0b", "has a NUL in its name"),
    ("n" * 256, "has a component longer than 255 bytes in its name"),
    ("a/" + "\u00e9" * 128, "has a component longer than 255 bytes in its name"),
    ("x" * 1000000, "has a name longer than 4095 bytes"),
    ("/".join(["d"] * 257), "has a name more than 256 directories deep"),
    ("a/" * 100000 + "x", "has a name more than 256 directories deep"),
    ("/".join(["p" * 255] * 16) + "/p", "has a name longer than 4095 bytes"),
    ("\ud800", "has a name that is no name of the file system"),
    ("sub/\udfff/x", "has a name that is no name of the file system"),
    (b"bytes", "has a name that is no text"),
    (None, "has a name that is no text"),
], ids=lambda value: repr(value)[:40])
def test_the_rule_for_a_name_from_outside(name, parts):
    if isinstance(parts, tuple):
        assert split(name) == parts
        return
    with pytest.raises(UnsafePath) as refusal:
        split(name)
    assert refusal.value.why == parts and refusal.value.name is name
    # the message names the name, cut to what a path can hold
    assert str(refusal.value).endswith(parts) and len(str(refusal.value)) < 2 * safepath.PATH_MAX
    # and the words speak of what the name is
    with pytest.raises(UnsafePath, match="link target"):
        split(name, what="link target")


def test_generated_names_are_refused_or_name_a_place_inside(tmp_path):
    # a seeded set of names from pieces a peer may send: each is refused by the rule alone, or its directories
    # can be made below a root, one component at a time, and the path the kernel takes lies inside the root
    pieces = ["a", "b c", "\u00e9", "\udcff", "\ud800", "..", ".", "", "\0", "n" * 200, "n" * 300, "/"]
    rng = random.Random(4105)
    root = str(tmp_path / "root")
    os.mkdir(root)
    root_fd = os.open(root, safepath.LOOKUP_FLAGS)
    accepted = refused = 0
    try:
        for _ in range(600):
            name = "/".join(rng.choice(pieces) for _ in range(rng.randint(1, rng.choice([3, 30, 300]))))
            try:
                parts = split(name)
            except UnsafePath:
                refused += 1
                continue
            accepted += 1
            if not parts:
                continue
            fd = open_below(root_fd, parts, make=0o755)
            os.close(fd)
            path = os.path.join(root, *parts)
            assert os.path.realpath(path).startswith(root + os.sep) and os.path.isdir(path), repr(name)
    finally:
        os.close(root_fd)
    assert accepted and refused


def _tree(top):
    """A root `top`/wc with the links a tree holds, and beside it a file and a directory of the caller's; returns
    the root's real path."""
    top = os.path.realpath(top)
    wc = os.path.join(top, "wc")
    os.makedirs(os.path.join(wc, "sub", "sub2"))
    with open(os.path.join(wc, "sub", "sub2", "file"), "w") as out:
        out.write("file")
    os.mkdir(os.path.join(top, "escape_dir"))
    with open(os.path.join(top, "escape"), "w") as out:
        out.write("canary")
    links = [("link", "sub/sub2"), ("inner", "sub"), ("out", ".."), ("abs", top), ("absin", wc + "/sub"),
             ("loop", "loop"), ("dangling", "../nowhere"), ("pending", "sub/missing"), ("updown", "missing/../sub"),
             ("sub/back", "../inner/sub2"), ("sub/up", "../.."), ("chain40", "sub"), ("long", "sub/" + LONG + "/x")]
    links += [("chain{}".format(index), "chain{}".format(index + 1)) for index in range(40)]
    for name, text in links:
        os.symlink(text, os.path.join(wc, name))
    return wc


# A component longer than NAME_MAX.
LONG = "n" * 300
OUT, LINKS, LOOP, CLIMB = ("leads outside the root", "follows more than 40 links",
                           "runs through links that make a loop", "takes '..' below 'missing', which is not a directory")


@pytest.mark.parametrize("name, climb, landed", [
    ("", False, ((), ())),
    ("sub/sub2", False, (("sub", "sub2"), ())),
    ("link", False, (("sub", "sub2"), ())),
    ("link/file", False, (("sub", "sub2"), ("file",))),
    ("link/file/x", False, (("sub", "sub2"), ("file", "x"))),
    ("inner/sub2/new/deeper", False, (("sub", "sub2"), ("new", "deeper"))),
    ("pending/x", False, (("sub",), ("missing", "x"))),
    # a name no file system takes (a link's text may hold one): missing, as the kernel finds it
    ("long", False, (("sub",), (LONG, "x"))),
    ("sub/back", False, (("sub", "sub2"), ())),
    ("link/../..", False, ((), ())),
    ("sub/up", False, OUT),
    ("absin/sub2", False, (("sub", "sub2"), ())),
    ("chain1", False, (("sub",), ())),
    ("updown", True, (("sub",), ())),
    ("pending/../sub2", True, (("sub", "sub2"), ())),
    ("updown", False, CLIMB),
    ("link/../../..", False, OUT),
    ("out", False, OUT),
    ("out/wc/sub", False, OUT),
    ("dangling", False, OUT),
    ("abs/escape", False, "runs through a link to {!r}, outside the root"),
    ("loop", False, LOOP),
    ("chain0", False, LINKS),
], ids=lambda value: repr(value)[:30])
@pytest.mark.parametrize("who", USERS)
def test_resolution_below_a_root(scratch_dir, name, climb, landed, who):
    wc = _tree(str(scratch_dir))
    top = os.path.dirname(wc)
    with as_user(who, top):
        before = snapshot(top, fields=SEEN)
        root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
        try:
            resolver = Resolver(root_fd, wc, climb_missing=climb)
            if isinstance(landed, tuple):
                with resolver.resolve(name.split("/")) as place:
                    assert (place.parts, place.rest) == landed
                    assert place.identity == safepath.identity(place.fd)
                    assert os.path.samestat(os.fstat(place.fd), os.stat(os.path.join(wc, *landed[0])))
            else:
                with pytest.raises(Outside) as refusal:
                    resolver.resolve(name.split("/"))
                assert refusal.value.why == landed.format(top) and refusal.value.name == name
        finally:
            os.close(root_fd)
        assert snapshot(top, fields=SEEN) == before


@pytest.mark.parametrize("name, landed", [
    ("out/x", ((), ("out", "x"))),
    ("loop/x", ((), ("loop", "x"))),
    ("sub/up/x", (("sub",), ("up", "x"))),
    # the names not taken as missing resolve as before, and so do ways through a name taken as missing
    ("link/file", (("sub", "sub2"), ("file",))),
    ("pending/x", (("sub",), ("missing", "x"))),
    ("inner/sub2", (("sub", "sub2"), ())),
    ("abs/escape", "runs through a link to {!r}, outside the root"),
], ids=lambda value: repr(value)[:30])
def test_names_taken_as_missing_are_never_looked_up(scratch_dir, monkeypatch, name, landed):
    # a link out, round a loop or below a directory, that the caller is to remove before it acts: a name below
    # it is a name to make, not a way out
    wc = _tree(str(scratch_dir))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        root, sub = safepath.identity(root_fd), safepath.identity_of_path(os.path.join(wc, "sub"))
        resolver = Resolver(root_fd, wc, climb_missing=True, missing=[(root, "out"), (root, "loop"), (sub, "up")])
        counted = Counted(monkeypatch)
        if isinstance(landed, tuple):
            with resolver.resolve(name.split("/")) as place:
                assert (place.parts, place.rest) == landed
        else:
            with pytest.raises(Outside) as refusal:
                resolver.resolve(name.split("/"))
            assert refusal.value.why == landed.format(os.path.dirname(wc))
        monkeypatch.undo()
        assert counted.calls <= 2 * len(name.split("/")) + 4
    finally:
        os.close(root_fd)


def test_an_absolute_link_leads_inside_only_where_the_root_is_known(scratch_dir):
    wc = _tree(str(scratch_dir))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        for root_path in (None, os.path.dirname(wc), wc + "/sub"):
            with pytest.raises(Outside, match="outside the root"):
                Resolver(root_fd, root_path).resolve(["absin"])
        with Resolver(root_fd, wc + "/.").resolve(["absin"]) as place:
            assert place.parts == ("sub",)
    finally:
        os.close(root_fd)


class Counted(object):
    """Counts the calls of os.open, os.stat and os.readlink: the lookups a resolution makes."""

    def __init__(self, monkeypatch):
        self.calls = 0
        for name in ("open", "stat", "readlink"):
            original = getattr(os, name)
            monkeypatch.setattr(os, name, self._counting(original))

    def _counting(self, original):
        def call(*args, **kwargs):
            self.calls += 1
            return original(*args, **kwargs)
        return call


def test_each_links_text_is_walked_once(scratch_dir, monkeypatch):
    # 300 links to one whose text takes 1,160 lookups: each way through it takes where it leads, kept
    wc = os.path.join(str(scratch_dir), "wc")
    os.makedirs(os.path.join(wc, "sub"))
    os.symlink("sub/../" * 580 + "sub", os.path.join(wc, "hub"))
    for index in range(300):
        os.symlink("hub", os.path.join(wc, "to{}".format(index)))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd)
        counted = Counted(monkeypatch)
        for index in range(300):
            with resolver.resolve(["to{}".format(index), "x"]) as place:
                assert (place.parts, place.rest) == (("sub",), ("x",))
        monkeypatch.undo()
        assert counted.calls < 2 * 1160 + 8 * 300, counted.calls
    finally:
        os.close(root_fd)


def test_ways_through_marked_names_are_marked(scratch_dir):
    # a resolution that looks up a marked name, or follows a link whose own way did, is marked, and so is one
    # refused on such a way; the others are not
    wc = os.path.join(str(scratch_dir), "wc")
    for directory in ("d", "e"):
        os.makedirs(os.path.join(wc, directory))
    for name, text in (("a", "d/x"), ("b", "a"), ("c", "e"), ("up", "d/../.."), ("out", "c/../.."), ("via", "b")):
        os.symlink(text, os.path.join(wc, name))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd, marked=[(safepath.identity(root_fd), "d")])
        outcomes = {}
        for name in ("b", "a", "c", "up", "out", "via", "d"):
            try:
                with resolver.resolve([name]) as place:
                    outcomes[name] = place.marked
            except Outside as refusal:
                outcomes[name] = ("outside", refusal.marked)
        assert outcomes == {"b": True, "a": True, "c": False, "up": ("outside", True), "out": ("outside", False),
                            "via": True, "d": True}
        assert resolver.marked_links == {(safepath.identity(root_fd), name) for name in ("a", "b", "up", "via")}
    finally:
        os.close(root_fd)


def test_a_resolution_starts_in_a_directory_reached_and_forgets_a_changed_name(scratch_dir):
    wc = _tree(str(scratch_dir))
    os.makedirs(os.path.join(wc, "deep", "er"))
    os.symlink("..", os.path.join(wc, "deep", "up"))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd)
        with resolver.resolve([]) as top:
            deep = top.below("deep", os.open("deep", safepath.LOOKUP_FLAGS, dir_fd=top.fd))
            with deep:
                with resolver.resolve(["up", "deep", "er", "x"], start=deep) as place:
                    assert (place.parts, place.rest) == (("deep", "er"), ("x",))
                with pytest.raises(Outside, match="leads outside the root"):
                    resolver.resolve(["..", ".."], start=deep)
                # a name that changed is looked up again once forgotten
                os.unlink(os.path.join(wc, "deep", "up"))
                os.mkdir(os.path.join(wc, "deep", "up"))
                resolver.forget((deep.identity, "up"))
                with resolver.resolve(["up", "x"], start=deep) as place:
                    assert (place.parts, place.rest) == (("deep", "up"), ("x",))
    finally:
        os.close(root_fd)


def test_walks_through_links_found_before_open_no_directory_again(scratch_dir, monkeypatch):
    # 100 ways, each through 38 links known already into a directory 200 deep: each name there found before is
    # taken as found, not looked up again from the root (a path of 400 bytes opened per link)
    wc = os.path.join(str(scratch_dir), "wc")
    deep = "/".join(["d"] * 200)
    os.makedirs(os.path.join(wc, deep))
    os.symlink(".", os.path.join(wc, deep, "j"))
    os.symlink(deep, os.path.join(wc, "J"))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd)
        opened = []
        original = os.open
        monkeypatch.setattr(os, "open", lambda path, *args, **kwargs: opened.append(path) or original(
            path, *args, **kwargs))
        for index in range(100):
            with resolver.resolve(["J"] + ["j"] * 37 + ["x%d" % index]) as place:
                assert place.parts == tuple(deep.split("/")) and place.rest == ("x%d" % index,)
        monkeypatch.undo()
        assert len(opened) <= 2 * 200 + 4 * 100, len(opened)
        assert sum(len(path) for path in opened) <= 8 * 200 + 2 * 100 * len(deep), opened
        # where a way leads, wanted without a descriptor of it, takes one lookup from the root once all was found
        del opened[:]
        monkeypatch.setattr(os, "open", lambda path, *args, **kwargs: opened.append(path) or original(
            path, *args, **kwargs))
        for index in range(100):
            place = resolver.resolve(["J"] + ["j"] * 37 + ["x%d" % index], opened=False)
            assert place.fd is None and place.rest == ("x%d" % index,)
        monkeypatch.undo()
        assert opened == ["J"] * 100, opened
    finally:
        os.close(root_fd)


def test_links_nested_deeper_than_the_kernel_follows_are_each_walked_once(scratch_dir, monkeypatch):
    # 100 links, each a walk of 200 components ending in the next one: the walks that follow more than 40 links
    # are refused while those begun inside them go on, so that each text is walked once (not once for each of
    # the 40 links whose way it lies on)
    wc = os.path.join(str(scratch_dir), "wc")
    os.makedirs(os.path.join(wc, "a"))
    for index in range(100):
        os.symlink("a/../" * 100 + "l%03d" % (index + 1), os.path.join(wc, "l%03d" % index))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd)
        counted = Counted(monkeypatch)
        outcomes = []
        for index in range(100):
            try:
                resolver.resolve(["l%03d" % index]).close()
                outcomes.append("inside")
            except Outside as refusal:
                outcomes.append(refusal.why)
        monkeypatch.undo()
        assert counted.calls <= 4 * 100 * 201 + 16, counted.calls
        # the last 40 end at a name that is missing, inside; the others follow more than 40 links
        assert outcomes == ["follows more than 40 links"] * 60 + ["inside"] * 40
    finally:
        os.close(root_fd)


def _generated_tree(rng, wc, names):
    """Directories and links at random below `wc`; the texts are of `names`, "..", "." and absolute paths of the
    root, of a directory inside it and of the top; the root's own name is none of them, so that a way that
    climbs above the root never comes back in."""
    os.makedirs(wc)
    directories = [""]
    texts = 0
    for _ in range(rng.randint(1, 12)):
        parent = rng.choice(directories)
        name = os.path.join(parent, rng.choice(names))
        path = os.path.join(wc, name)
        if os.path.lexists(path) or not os.path.isdir(os.path.dirname(path)) or \
                os.path.islink(os.path.dirname(path)):
            continue
        kind = rng.random()
        if kind < 0.4:
            os.mkdir(path)
            directories.append(name)
        elif kind < 0.5:
            open(path, "w").close()
        else:
            pieces = names + ["..", ".", wc, wc + "/" + names[0], "/"]
            text = "/".join(rng.choice(pieces) for _ in range(rng.randint(1, 4)))
            text = text if not text.startswith("//") else text[1:]
            os.symlink(text, path)
            texts += len(text.split("/"))
    return texts


def test_generated_resolutions_agree_with_the_kernel(scratch_dir, monkeypatch):
    # seeded trees of links and names: a resolution that ends inside ends where the kernel's lookup ends; one
    # refused is one the kernel cannot finish, or finishes outside the root; each costs lookups linear in the
    # name and the texts of the tree's links
    rng = random.Random(40105)
    names = ["a", "b", "c d", "\u00e9", "l"]
    agreed = refused = 0
    for case in range(400):
        wc = os.path.join(str(scratch_dir), str(case), "wc")
        texts = _generated_tree(rng, wc, names)
        path = "/".join(rng.choice(names + ["..", "."]) for _ in range(rng.randint(1, 6)))
        climb = rng.random() < 0.3
        joined = os.path.join(wc, path)
        try:
            kernel = os.stat(joined)
        except OSError as ex:
            kernel = ex.errno
        root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
        counted = Counted(monkeypatch)
        try:
            place = Resolver(root_fd, wc, climb_missing=climb).resolve(path.split("/"))
        except Outside:
            monkeypatch.undo()
            refused += 1
            real = os.path.realpath(joined)
            assert kernel in (errno.ELOOP, errno.ENOENT, errno.ENOTDIR) or \
                not (real + "/").startswith(wc + "/"), (case, path, kernel)
            continue
        finally:
            monkeypatch.undo()
            os.close(root_fd)
        agreed += 1
        assert counted.calls <= 4 * (len(path.split("/")) + texts) + 8, (case, counted.calls)
        with place:
            if climb:
                # below a missing name, ".." steps back as realpath steps back
                assert os.path.realpath(joined) == os.path.normpath(os.path.join(wc, place.path)), (case, path)
            elif not place.rest:
                assert os.path.samestat(os.fstat(place.fd), kernel), (case, path)
            elif len(place.rest) == 1 and not isinstance(kernel, int):
                assert os.path.samestat(os.stat(place.rest[0], dir_fd=place.fd, follow_symlinks=False), kernel)
            else:
                assert kernel in (errno.ENOENT, errno.ENOTDIR), (case, path, kernel)
    assert agreed > 50 and refused > 50, (agreed, refused)


def _make(root, made):
    # below `root`: (name, text) a link, "name/" a directory, "name" an empty file
    for entry in made:
        if isinstance(entry, tuple):
            os.symlink(entry[1], os.path.join(root, entry[0]))
        elif entry.endswith("/"):
            os.makedirs(os.path.join(root, entry))
        else:
            open(os.path.join(root, entry), "w").close()


@pytest.mark.parametrize("made, parts, outcome", [
    (["a/b/"], ("a", "b"), None),
    ([], ("a", "b"), "made"),
    (["a/", ("a/l", "/")], ("a", "l", "x"), ("a", "l")),
    (["a/", "a/f"], ("a", "f", "x"), ("a", "f")),
], ids=["there", "made", "through-a-link", "through-a-file"])
def test_directories_opened_below_never_through_a_link(tmp_path, made, parts, outcome):
    root = str(tmp_path)
    _make(root, made)
    root_fd = os.open(root, safepath.LOOKUP_FLAGS)
    try:
        if outcome is None or outcome == "made":
            if outcome == "made":
                with pytest.raises(FileNotFoundError):
                    open_below(root_fd, parts)
            fd = open_below(root_fd, parts, make=0o700)
            assert os.path.samestat(os.fstat(fd), os.stat(os.path.join(root, *parts)))
            os.close(fd)
        else:
            with pytest.raises(safepath.Blocked) as blocked:
                open_below(root_fd, parts, make=0o700)
            assert blocked.value.parts == outcome and blocked.value.is_link == (outcome[-1] == "l")
            assert blocked.value.errno == errno.ENOTDIR
    finally:
        os.close(root_fd)


def _plant(directory, what, victim):
    name = os.path.join(directory, "name")
    if what == "a link to a file outside":
        os.symlink(victim, name)
    elif what == "a second name of a file outside":
        os.link(victim, name)
    elif what == "a file of mode 0640":
        with open(name, "w") as out:
            out.write("old")
        os.chmod(name, 0o640)
    elif what == "a directory":
        os.mkdir(name)
    elif what == "a dangling link":
        os.symlink(os.path.join(os.path.dirname(victim), "made-through-the-link"), name)


PLANTS = ["nothing", "a link to a file outside", "a second name of a file outside", "a file of mode 0640",
          "a directory", "a dangling link"]


@pytest.mark.parametrize("failing", [False, True], ids=["written", "failing"])
@pytest.mark.parametrize("plant", PLANTS)
@pytest.mark.parametrize("who", USERS)
def test_a_name_replaced_by_a_new_file(scratch_dir, plant, failing, who):
    top = str(scratch_dir)
    directory, outside = os.path.join(top, "dir"), os.path.join(top, "outside")
    os.mkdir(directory)
    os.mkdir(outside)
    victim = os.path.join(outside, "victim")
    with open(victim, "w") as out:
        out.write("victim")
    _plant(directory, plant, victim)
    with as_user(who, top):
        before = snapshot(top, fields=SEEN)
        dir_fd = os.open(directory, safepath.DIR_FLAGS)
        try:
            try:
                with NewFile(dir_fd, "name", 0o644) as new:
                    new.write(b"new ")
                    os.write(new.fd, b"content")
                    if failing:
                        raise KeyError("failed while writing")
                error = None
            except (KeyError, OSError) as ex:
                error = ex
        finally:
            os.close(dir_fd)
        after = snapshot(top, fields=SEEN)
    changed = {name for name in set(before) | set(after) if before.get(name) != after.get(name)}
    if failing or plant == "a directory":
        assert isinstance(error, KeyError if failing else IsADirectoryError) and changed == set()
        return
    assert error is None and changed <= {"dir/name", "dir"}
    assert after["dir/name"][0] == stat.S_IFREG and after["dir/name"][3] == b"new content"
    assert os.lstat(os.path.join(directory, "name")).st_nlink == 1
    assert after["dir/name"][1] == 0o644 & ~_umask()
    assert sorted(os.listdir(directory)) == ["name"]


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _opening_noting(reached):
    """os.open, noting in `reached` the path of each open (other than through O_PATH) that gives a descriptor of
    something other than a regular file."""
    call = os.open

    def opening(*args, **kwargs):
        fd = call(*args, **kwargs)
        if not (args[1] & getattr(os, "O_PATH", 0) or stat.S_ISREG(os.fstat(fd).st_mode)):
            reached.append(args[0])
        return fd
    return opening


@pytest.mark.parametrize("what, flags, outcome", [
    ("a regular file", os.O_RDONLY, "taken"),
    ("a regular file", os.O_WRONLY | os.O_TRUNC, "emptied"),
    ("a FIFO", os.O_RDONLY, None),
    ("a FIFO", os.O_WRONLY, None),
    ("a FIFO", os.O_WRONLY | os.O_TRUNC, None),
    ("a device", os.O_RDONLY, None),
    ("a directory", os.O_RDONLY, None),
    ("a directory", os.O_WRONLY, None),
    ("a socket", os.O_RDONLY, None),
    ("a link", os.O_RDONLY, "taken"),
    ("a link, not followed", os.O_RDONLY, errno.ELOOP),
    ("nothing", os.O_RDONLY, errno.ENOENT),
])
@pytest.mark.parametrize("who", USERS)
def test_a_regular_file_opened_without_blocking(scratch_dir, monkeypatch, what, flags, outcome, who):
    top = str(scratch_dir)
    regular, name = os.path.join(top, "regular"), os.path.join(top, "name")
    with open(regular, "w") as out:
        out.write("text")
    if what == "a regular file":
        name = regular
    elif what == "a FIFO":
        os.mkfifo(name, 0o666)
    elif what == "a device":
        name = os.devnull
    elif what == "a directory":
        os.mkdir(name)
    elif what.startswith("a link"):
        os.symlink(regular, name)
    elif what == "a socket":
        _bind_socket(name)
    # what was opened that is no regular file: a device's driver and a FIFO's waiting writer see any open
    reached = []
    opening = _opening_noting(reached)
    with as_user(who, top):
        before = snapshot(top, fields=SEEN)
        monkeypatch.setattr(os, "open", opening)
        try:
            # a FIFO with no writer: an open that waited would hang here
            opened = open_regular(name, flags, follow=what != "a link, not followed")
        except OSError as ex:
            opened = ex.errno
        finally:
            monkeypatch.undo()
        after = snapshot(top, fields=SEEN)
    if hasattr(os, "O_PATH"):
        assert reached == []
    if outcome in ("taken", "emptied"):
        fd, status = opened
        try:
            assert stat.S_ISREG(status.st_mode) and os.path.samestat(status, os.stat(regular))
            assert os.get_blocking(fd)
        finally:
            os.close(fd)
        assert after["regular"][3] == (b"" if outcome == "emptied" else b"text")
        assert {k: v for k, v in after.items() if k != "regular"} == \
            {k: v for k, v in before.items() if k != "regular"}
    else:
        assert opened == outcome and after == before


def _bind_socket(path):
    with contextlib.closing(socket.socket(socket.AF_UNIX)) as bound:
        bound.bind(path)


def test_generated_names_open_only_regular_files(scratch_dir, monkeypatch):
    # seeded names of every kind, reached directly or through a link, opened with seeded flags, followed or not:
    # a regular file (or a link to one, followed) is taken, a link not followed raises ELOOP, anything else is
    # None; and nothing but a regular file is ever opened other than through O_PATH
    rng = random.Random(3407)
    top = str(scratch_dir)
    makers = {
        "file": lambda path: open(path, "w").close(),
        "fifo": os.mkfifo,
        "directory": os.mkdir,
        "socket": _bind_socket,
    }
    reached = []
    opening = _opening_noting(reached)
    for case in range(60):
        kind = rng.choice(sorted(makers) + ["device"])
        target = os.devnull if kind == "device" else os.path.join(top, "t{}".format(case))
        if kind != "device":
            makers[kind](target)
        linked = rng.random() < 0.4
        name = os.path.join(top, "n{}".format(case)) if linked else target
        if linked:
            os.symlink(target, name)
        follow = rng.random() < 0.5
        flags = rng.choice([os.O_RDONLY, os.O_WRONLY, os.O_RDWR, os.O_WRONLY | os.O_APPEND]) | \
            rng.choice([0, os.O_NOFOLLOW])
        monkeypatch.setattr(os, "open", opening)
        try:
            opened = open_regular(name, flags, follow=follow)
        except OSError as ex:
            opened = ex.errno
        finally:
            monkeypatch.undo()
        if linked and not (follow and not flags & os.O_NOFOLLOW):
            assert opened == errno.ELOOP, case
        elif kind == "file":
            assert isinstance(opened, tuple) and stat.S_ISREG(opened[1].st_mode), case
            os.close(opened[0])
        else:
            assert opened is None, (case, kind)
    if hasattr(os, "O_PATH"):
        assert reached == []


def test_errors_raised_here_come_back_from_a_pickle_whole(tmp_path):
    # a child process hands its failure to its parent pickled: each error the module raises, made by its own
    # calls, comes back from stock pickle as the same class with the same text and fields
    import pickle

    (tmp_path / "file").write_text("")
    os.symlink("/", str(tmp_path / "out"))
    raised = []
    for call in (lambda: split("a/../b"), lambda: split("x" * 300)):
        with pytest.raises(UnsafePath) as error:
            call()
        raised.append(error.value)
    root_fd = os.open(str(tmp_path), safepath.LOOKUP_FLAGS)
    try:
        with pytest.raises(Outside) as error:
            Resolver(root_fd).resolve(("out", "etc"))
        raised.append(error.value)
        with pytest.raises(safepath.Blocked) as error:
            open_below(root_fd, ("file", "below"))
        raised.append(error.value)
        with pytest.raises(safepath.Blocked) as error:
            open_below(root_fd, ("file", "below"), spelling=str(tmp_path))
        raised.append(error.value)
        raised.append(safepath.Changed(str(tmp_path / "file")))
    finally:
        os.close(root_fd)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        for original in raised:
            copy = pickle.loads(pickle.dumps(original, protocol))
            assert type(copy) is type(original)
            assert (str(copy), copy.args, copy.__dict__) == (str(original), original.args, original.__dict__)
            if isinstance(original, OSError):
                assert (copy.errno, copy.strerror) == (original.errno, original.strerror)
                assert copy.errno == (errno.ENOTDIR if isinstance(original, safepath.Blocked) else errno.ESTALE)


# the accounts the groups are judged among: this user (uid 5000), root, another user (5001) and a user the group
# database names but the user database does not know
_USERS = {"root": (0, 0), "me": (5000, 5000), "other": (5001, 5001)}
_GROUPS = {"root": (0, []), "me": (5000, []), "other": (5001, []), "mine": (6000, ["me"]), "with root": (6001, ["root"]),
           "ours": (6002, ["me", "root"]), "shared": (6003, ["me", "other"]), "of a stranger": (6004, ["nobody here"]),
           "empty": (6005, []),
           # two entries of one number, as a second line of /etc/group or a second source gives them: a user is in
           # each group whose entry lists it, whichever entry a lookup of the number finds first
           "split": (6006, ["me"]), "split again": (6006, ["other"]),
           "twice": (6007, ["me"]), "twice again": (6007, ["root"])}


@pytest.mark.parametrize("mode, gid, others", [
    (0o644, 6003, False),
    (0o664, 5000, False),
    (0o664, 6000, False),
    (0o664, 6001, False),
    (0o664, 6002, False),
    (0o664, 6005, False),
    (0o664, 0, False),
    (0o646, 5000, True),
    (0o602, 6000, True),
    # a group that another user is in, or may be in for all the databases tell
    (0o664, 6003, True),
    (0o620, 6003, True),
    (0o664, 5001, True),
    (0o664, 6004, True),
    (0o664, 7000, True),
    (0o2775, 6003, True),
    (0o664, 6006, True),
    (0o664, 6007, False),
], ids=["group-read-only", "own-primary", "listing-me-alone", "listing-root", "listing-me-and-root", "empty", "roots",
        "others-write", "others-write-only", "shared", "shared-0620", "anothers-primary", "unknown-member",
        "no-entry", "set-group-id-dir", "another-listed-by-a-second-entry", "root-listed-by-a-second-entry"])
def test_who_else_may_write_by_the_group(mode, gid, others):
    status = os.stat_result((stat.S_IFREG | mode, 1, 1, 1, 5000, gid, 0, 0, 0, 0))
    with accounts(_USERS, _GROUPS):
        assert safepath.others_may_write(status, uid=5000) == others
        assert safepath.group_of_others(gid, uid=5000) == (gid in (5001, 6003, 6004, 6006, 7000))
        # root judges the same groups: the one listing this user is another user's now
        assert safepath.group_of_others(gid, uid=0) == (gid in (5000, 5001, 6000, 6002, 6003, 6004, 6006, 6007,
                                                                7000))


def _set_acl(path, mode, named):
    try:
        set_access_acl(path, mode, named)
    except OSError as ex:
        if ex.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip("the file system keeps no ACLs")
        raise


# how the file judged is given: its path, a descriptor open to read it, one of O_PATH; and how many reads of its
# ACL that takes (fgetxattr refuses a descriptor of O_PATH: its name in /proc is read then)
_GIVEN = {"by-path": (None, 1), "by-open-descriptor": (os.O_RDONLY | os.O_DIRECTORY, 1),
          "by-o-path-descriptor": (safepath.LOOKUP_FLAGS, 2)}


@pytest.mark.parametrize("mode, gid, named, others", [
    (0o664, 6000, [], False),
    # with an ACL the mode's group bits are its mask: what a named user or group, or the owning group, may do
    (0o664, 6000, [("user", 5001, 6)], True),
    (0o664, 6000, [("user", 0, 6), ("user", 5000, 7)], False),
    (0o664, 6000, [("group", 6003, 6)], True),
    (0o664, 6000, [("group", 6002, 6), ("group", 6003, 4)], False),
    (0o664, 6000, [("group", 7000, 2)], True),
    (0o664, 6003, [("owning group", None, 4), ("user", 5000, 6)], False),
    (0o664, 6003, [("owning group", None, 6)], True),
    # the mask bounds every entry but the owner's and others'
    (0o644, 6000, [("user", 5001, 6), ("group", 6003, 6)], False),
    (0o646, 6000, [], True),
], ids=["no-named-entry", "another-user", "root-and-me", "a-shared-group", "groups-of-ours-or-read-only",
        "an-unknown-group", "owning-group-read-only", "owning-group-shared", "masked", "others-write"])
@pytest.mark.parametrize("given", sorted(_GIVEN))
def test_who_else_may_write_by_the_access_acl(scratch_dir, monkeypatch, mode, gid, named, others, given):
    # the status given has the owning group `gid` (which the file need not have: only the ACL is read from it);
    # work: the ACL read once, and only where the mode lets a group write
    path = os.path.join(str(scratch_dir), "judged")
    os.mkdir(path)
    os.chmod(path, mode)
    _set_acl(path, mode, named)
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    real = os.stat(path)
    status = os.stat_result((real.st_mode, 1, 1, 1, 5000, gid, 0, 0, 0, 0))
    reads = []
    getxattr = os.getxattr
    monkeypatch.setattr(os, "getxattr", lambda *args, **kwargs: reads.append(args) or getxattr(*args, **kwargs))
    flags, read = _GIVEN[given]
    fd = None if flags is None else os.open(path, flags)
    try:
        with accounts(_USERS, _GROUPS):
            assert safepath.others_may_write(status, uid=5000, where=path if fd is None else fd) == others
    finally:
        if fd is not None:
            os.close(fd)
    assert len(reads) == (read if mode & 0o022 == 0o020 else 0)


def test_a_user_the_databases_do_not_know_has_no_group_of_its_own():
    # a uid without an entry (a container's user): the databases do not tell who shares its groups, even one that
    # lists it, or root's
    with accounts(_USERS, dict(_GROUPS, stranger=(6200, ["root"]))):
        for gid in (0, 5000, 6000, 6001, 6005, 6200):
            assert safepath.group_of_others(gid, uid=5999), gid
            assert safepath.others_may_write(os.stat_result((stat.S_IFREG | 0o664, 1, 1, 1, 5999, gid, 0, 0, 0, 0)),
                                             uid=5999), gid
        assert not safepath.others_may_write(os.stat_result((stat.S_IFREG | 0o644, 1, 1, 1, 5999, 6200, 0, 0, 0, 0)),
                                             uid=5999)


def test_the_group_is_looked_up_once_and_the_users_once():
    # work: a lookup of the group, one of each member and one pass over each database; none for a mode that
    # gives the group no write
    import grp
    import pwd
    calls = []

    def counted(module, name):
        function = getattr(module, name)
        setattr(module, name, lambda *args: calls.append(name) or function(*args))
    with accounts(_USERS, dict(_GROUPS, big=(6100, ["me"] * 500))):
        # `accounts` gives the databases back as they were before the block
        for module, name in ((grp, "getgrgid"), (grp, "getgrall"), (pwd, "getpwnam"), (pwd, "getpwall")):
            counted(module, name)
        assert not safepath.group_of_others(6100, uid=5000)
        assert calls.count("getgrgid") == 1 and calls.count("getgrall") == 1 and calls.count("getpwall") == 1
        assert calls.count("getpwnam") == 500
        del calls[:]
        assert not safepath.others_may_write(os.stat_result((stat.S_IFREG | 0o644, 1, 1, 1, 5000, 6003, 0, 0, 0, 0)))
        assert calls == []


@pytest.mark.parametrize("last, others", [
    (6300, False),
    (6301, True),
    (7000, True),
], ids=["groups-of-ours", "a-shared-group-last", "an-unknown-group-last"])
def test_an_acl_of_many_groups_is_judged_in_one_pass_over_each_database(scratch_dir, last, others):
    # 200 named groups, each of this user alone, and one more: a lookup of each group (the owning group's entry
    # gives write too) and one pass over each database, however many groups the ACL names
    import grp
    import pwd
    path = os.path.join(str(scratch_dir), "judged")
    os.mkdir(path)
    os.chmod(path, 0o775)
    private = {"private {}".format(gid): (gid, ["me"]) for gid in range(6100, 6301)}
    private["private 6301"] = (6301, ["me", "other"])
    _set_acl(path, 0o775, [("group", gid, 7) for gid in range(6100, 6300)] + [("group", last, 7)])
    calls = collections.Counter()

    def counted(module, name):
        function = getattr(module, name)
        setattr(module, name, lambda *args: calls.update([name]) or function(*args))
    with accounts(_USERS, dict(_GROUPS, **private)):
        for module, name in ((grp, "getgrgid"), (grp, "getgrall"), (pwd, "getpwall")):
            counted(module, name)
        assert safepath.others_may_write(os.stat(path), uid=5000, where=path) == others
    assert calls["getgrall"] <= 1 and calls["getpwall"] <= 1 and calls["getgrgid"] <= 202, calls


def test_the_room_below_a_directory_counts_its_longer_spelling(scratch_dir):
    # a directory reached through a link: the path as given and the real one, the longer counts
    top = str(scratch_dir)
    real = os.path.join(top, "r" * 200)
    os.mkdir(real)
    os.symlink(real, os.path.join(top, "l"))
    for given in (real, os.path.join(top, "l")):
        assert safepath.room_below(given) == safepath.PATH_MAX - len(os.fsencode(real))
    assert safepath.length_below(("a", "caf\u00e9")) == 2 + 6 and safepath.length_below(()) == 0
    parts = ("n" * 255,) * 15 + ("n" * (safepath.room_below(real) - 15 * 256 - 1),)
    assert safepath.length_below(parts) == safepath.room_below(real)
    # what fits is the longest path the kernel takes
    path = os.path.join(real, *parts)
    assert len(os.fsencode(path)) == safepath.PATH_MAX
    fd = os.open(real, safepath.LOOKUP_FLAGS)
    os.close(safepath.open_below(fd, parts[:-1], make=0o700))
    os.close(fd)
    with pytest.raises(OSError) as too_long:
        os.close(os.open(path + "x", os.O_WRONLY | os.O_CREAT, 0o600))
    assert too_long.value.errno == errno.ENAMETOOLONG
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))


def _outcome(resolver, parts):
    # where a resolution leads (the identity of the directory reached and the rest), or why it is refused
    try:
        with resolver.resolve(parts) as place:
            return place.identity, place.rest
    except Outside as refusal:
        return refusal.why


def _change(wc, name, into):
    """Makes the name `name` below `wc` (whose directory is one, reached through no link) hold `into`: "gone", "a
    directory", "a file" or a link's text; returns its key for Resolver.forget."""
    path = os.path.join(wc, name)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    if into == "a directory":
        os.mkdir(path)
    elif into == "a file":
        open(path, "w").close()
    elif into != "gone":
        os.symlink(into, path)
    return safepath.identity_of_path(os.path.dirname(path)), os.path.basename(path)


@pytest.mark.parametrize("layout, changes, resolved", [
    # the walk of a link looked up a directory on its way, which became a link out
    ([("d/", None), ("l", "d/x")], [("d", "/")], ["l", "y"]),
    # a link inside the text of another changed where it leads
    ([("d/", None), ("e/", None), ("inner", "d"), ("outer", "inner/../inner")], [("inner", "e")], ["outer", "y"]),
    # a directory removed and another made there, which may take its inode: nothing found below the first holds
    ([("d/", None), ("d/l", "."), ("j", "d/l/l")], [("d", "gone"), ("d", "a directory")], ["j", "y"]),
    ([("d/", None), ("d/s/", None), ("l", "d/s")], [("d", "gone"), ("d", "a file")], ["l", "y"]),
    # a name missing where the link's walk looked, then made
    ([("l", "m/../m/x")], [("m", "a directory")], ["l", "y"]),
    # a loop broken: the refusal is forgotten with the link in it
    ([("a", "b"), ("b", "a")], [("b", "c")], ["a", "y"]),
    # too many links: the refusal of the outer walks goes when an inner one changes
    ([("c%d" % index, "c%d" % (index + 1)) for index in range(41)] + [("c41/", None)], [("c20", "c41")],
     ["c0", "y"]),
], ids=["directory-became-a-link-out", "inner-link-changed", "directory-made-again", "directory-became-a-file",
        "missing-name-made", "loop-broken", "chain-shortened"])
def test_a_forgotten_name_forgets_the_links_whose_walk_it_was_on(scratch_dir, layout, changes, resolved):
    # after each change and `forget` of its name, a resolution with what the resolver kept leads where one by a
    # new resolver does; without the forgetting it led where the tree no longer leads
    wc = os.path.join(str(scratch_dir), "wc")
    os.makedirs(wc)
    for name, text in layout:
        if name.endswith("/"):
            os.makedirs(os.path.join(wc, name))
        else:
            os.symlink(text, os.path.join(wc, name))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd, wc)
        before = _outcome(resolver, resolved)
        for name, into in changes:
            resolver.forget(_change(wc, name, into))
        after = _outcome(resolver, resolved)
        assert after == _outcome(Resolver(root_fd, wc), resolved) and after != before, (before, after)
    finally:
        os.close(root_fd)


def test_a_lookup_that_finds_a_name_changed_forgets_what_went_through_it(scratch_dir):
    # no `forget`: a walk that looks the name up again finds it changed, and the links that looked it up before
    # are walked again
    wc = os.path.join(str(scratch_dir), "wc")
    os.makedirs(os.path.join(wc, "d"))
    os.mkdir(os.path.join(wc, "e"))
    os.symlink("d/..", os.path.join(wc, "l"))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd, wc)
        assert _outcome(resolver, ["l", "y"]) == (safepath.identity(root_fd), ("y",))
        _change(wc, "d", "e/../..")
        assert _outcome(resolver, ["d", "y"]) == "leads outside the root"
        assert _outcome(resolver, ["l", "y"]) == "leads outside the root"
    finally:
        os.close(root_fd)


def test_generated_changes_and_forgetting_resolve_as_a_new_resolver(scratch_dir, monkeypatch):
    # seeded trees, seeded changes of their names, each forgotten, and seeded resolutions between them: the
    # resolver that keeps what it found leads where a new one leads, every time; what it walks is bounded by the
    # components given and, for each change, the texts of the tree's links
    rng = random.Random(89508)
    names = ["a", "b", "c d", "l"]
    compared = changed = 0
    for case in range(200):
        wc = os.path.join(str(scratch_dir), str(case), "wc")
        texts = _generated_tree(rng, wc, names)
        root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
        try:
            climb = rng.random() < 0.5
            resolver = Resolver(root_fd, wc, climb_missing=climb)
            given = changes = 0
            for _ in range(rng.randint(4, 20)):
                if rng.random() < 0.3:
                    directory = rng.choice([root for root, _, _ in os.walk(wc)])
                    name = os.path.join(os.path.relpath(directory, wc), rng.choice(names))
                    pieces = names + ["..", ".", wc, "/"]
                    text = "/".join(rng.choice(pieces) for _ in range(rng.randint(1, 3))).replace("//", "/")
                    into = rng.choice(["gone", "a directory", "a file", text])
                    if not into.startswith("/"):
                        texts += len(into.split("/"))
                    resolver.forget(_change(wc, name, into))
                    changes += 1
                    continue
                parts = [rng.choice(names + ["..", "."]) for _ in range(rng.randint(1, 5))]
                given += len(parts)
                assert _outcome(resolver, parts) == _outcome(Resolver(root_fd, wc, climb_missing=climb), parts), \
                    (case, parts)
                compared += 1
            changed += changes
            assert resolver.walked <= given + (changes + 1) * (texts + 4 * len(names)), (case, resolver.walked)
        finally:
            os.close(root_fd)
    assert compared > 1000 and changed > 300, (compared, changed)


def test_what_was_found_below_a_removed_directory_is_gone_with_it(scratch_dir):
    # a directory removed, and a new one made elsewhere that the file system gives its inode (ext4 gives a freed
    # inode back at once): the names found below the first, kept by its identity, are not the new one's
    wc = os.path.join(str(scratch_dir), "wc")
    os.makedirs(os.path.join(wc, "d"))
    os.symlink(".", os.path.join(wc, "d", "l"))
    os.symlink("e", os.path.join(wc, "k"))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd, wc)
        old = safepath.identity_of_path(os.path.join(wc, "d"))
        assert _outcome(resolver, ["d", "l", "y"]) == (old, ("y",))
        assert _outcome(resolver, ["k"]) == (safepath.identity(root_fd), ("e",))
        resolver.forget(_change(wc, "d", "gone"))
        for _ in range(20):
            resolver.forget(_change(wc, "e", "a directory"))
            if safepath.identity_of_path(os.path.join(wc, "e")) == old:
                break
        else:
            pytest.skip("the file system gave no inode back")
        # the first walk through "k" ends where its text leads, the second goes there at once and looks "l" up
        # in what it found there
        assert _outcome(resolver, ["k"]) == (old, ())
        assert _outcome(resolver, ["k", "l", "y"]) == (old, ("l", "y")) == _outcome(Resolver(root_fd, wc),
                                                                                    ["k", "l", "y"])
    finally:
        os.close(root_fd)


def _flip(path):
    os.unlink(path)
    os.mkdir(path)


# (the call a writer races, the name it is given at which the writer changes the tree, the change, the components
# resolved, the name the error names below the root)
RACES = {
    # a link found there is a directory once its text is read: EINVAL, "[Errno 22] Invalid argument: 'lnk'"
    "link-gone-before-its-text": ("readlink", "lnk", lambda wc: _flip(os.path.join(wc, "lnk")), ["lnk", "x"], "lnk"),
    # an open refused it as no directory, then it is one: it was taken for a file
    "link-turned-directory-after-the-open": ("stat", "lnk", lambda wc: _flip(os.path.join(wc, "lnk")),
                                             ["lnk", "x"], "lnk"),
    # the directory a ".." climbs from moved below another one
    "directory-moved-as-it-is-climbed-from": ("open", "..", lambda wc: os.rename(
        os.path.join(wc, "sub", "deep"), os.path.join(wc, "other", "deep")), ["up", "x"], "sub/deep"),
}


@pytest.mark.parametrize("shape", list(RACES))
def test_a_name_changed_while_it_was_read_is_named_as_the_caller_spells_the_root(scratch_dir, monkeypatch, shape):
    wc = os.path.join(str(scratch_dir), "wc")
    for directory in ("sub/deep", "other"):
        os.makedirs(os.path.join(wc, directory))
    os.symlink("sub", os.path.join(wc, "lnk"))
    os.symlink("sub/deep/..", os.path.join(wc, "up"))
    call_name, argument, change, parts, named = RACES[shape]
    call, raced = getattr(os, call_name), []

    def racing(path, *args, **kwargs):
        if path == argument and not raced:
            raced.append(path)
            change(wc)
        return call(path, *args, **kwargs)
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        monkeypatch.setattr(os, call_name, racing)
        with pytest.raises(safepath.Changed) as changed:
            Resolver(root_fd, wc, spelling="spelt/tree").resolve(parts)
        monkeypatch.undo()
    finally:
        os.close(root_fd)
    assert raced and str(changed.value) == "'spelt/tree/{}' changed while it was read".format(named)
    assert changed.value.path == "spelt/tree/" + named and changed.value.errno == errno.ESTALE


@pytest.mark.parametrize("made, parts, spelling, message", [
    ([], ("1", "2"), "/data/tasks", "[Errno 2] No such file or directory: '/data/tasks/1'"),
    (["a/", "a/f"], ("a", "f", "x"), "/data/tasks", "[Errno 20] Not a directory: '/data/tasks/a/f'"),
    (["a/", "a/f"], ("a", "f", "x"), None, "[Errno 20] Not a directory: 'a/f'"),
    ([], ("1", "2"), None, "[Errno 2] No such file or directory: '1'"),
], ids=["missing", "through-a-file", "through-a-file-unspelt", "missing-unspelt"])
def test_directories_opened_below_are_named_as_the_caller_spells_them(tmp_path, made, parts, spelling, message):
    # FileNotFoundError named "1" of "/data/tasks/1/2" missing
    root = str(tmp_path)
    _make(root, made)
    root_fd = os.open(root, safepath.LOOKUP_FLAGS)
    try:
        with pytest.raises(OSError) as error:
            open_below(root_fd, parts, spelling=spelling)
    finally:
        os.close(root_fd)
    assert str(error.value) == message


# (the tree, the directory a writer moves away unseen and where to ({out}: beside the tree), the components
# resolved, the directory the error names below the root)
MOVED_AWAY = {
    # the way to where a link led was moved out of the tree and a link to its new place put in its place: the
    # directory was opened again by a path the kernel walked through that link, and found by its identity
    "ancestor-moved-out": (["a/b/", ("l", "a")], ("a", "{out}/a"), ["l", "b", "x"], "a/b"),
    "ancestor-of-a-links-end-moved-out": (["a/b/c/", ("l", "a/b")], ("a", "{out}/a"), ["l", "c", "x"], "a/b/c"),
    # moved inside the tree: the directory is where the link leads, not where it was found
    "ancestor-moved-inside": (["a/b/", ("l", "a")], ("a", "z"), ["l", "b", "x"], "a/b"),
}


@pytest.mark.parametrize("proc", [True, False], ids=["proc", "no-proc"])
@pytest.mark.parametrize("shape", list(MOVED_AWAY))
def test_a_directory_moved_unseen_is_not_reached_through_the_link_put_in_its_place(scratch_dir, monkeypatch,
                                                                                   shape, proc):
    # a writer moves a directory found on the way and puts a link to its new place at its name, and the resolver
    # is not told: a resolution that goes there through what it kept is refused as changed, never led to the
    # directory moved out of the tree
    top = str(scratch_dir)
    wc, out = os.path.join(top, "wc"), os.path.join(top, "out")
    made, (moved, to), parts, named = MOVED_AWAY[shape]
    os.makedirs(wc)
    os.makedirs(out)
    _make(wc, made)
    if not proc:
        monkeypatch.setattr(safepath, "_HELD", os.path.join(top, "no-proc", "{}"))
    root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
    try:
        resolver = Resolver(root_fd, wc, spelling="spelt/tree")
        first = _outcome(resolver, parts)
        assert _outcome(resolver, parts) == first == _outcome(Resolver(root_fd, wc), parts)
        target = os.path.join(wc, to.format(out=out))
        os.rename(os.path.join(wc, moved), target)
        os.symlink(target, os.path.join(wc, moved))
        with pytest.raises(safepath.Changed) as changed:
            resolver.resolve(parts).close()
    finally:
        os.close(root_fd)
    assert str(changed.value) == "'spelt/tree/{}' changed while it was read".format(named)


def test_generated_directories_moved_unseen_are_never_reached(scratch_dir, monkeypatch):
    # seeded trees and resolutions, then a seeded directory of the tree moved out of it unseen and a link to its
    # new place put at its name, and the resolutions again with what the resolver kept, with /proc and without:
    # each is refused as changed, or ends where a new resolver ends, or in a directory still inside the tree,
    # never in one moved out
    rng = random.Random(89509)
    names = ["a", "b", "l"]
    outcomes = {"changed": 0, "as a new resolver": 0, "inside": 0}
    for case in range(300):
        top = os.path.join(str(scratch_dir), str(case))
        wc, out = os.path.join(top, "wc"), os.path.join(top, "out")
        _generated_tree(rng, wc, names)
        os.mkdir(out)
        directories = [os.path.relpath(os.path.join(root, name), wc) for root, dirs, _ in os.walk(wc)
                       for name in dirs if not os.path.islink(os.path.join(root, name))]
        if not directories:
            continue
        proc = rng.random() < 0.5
        resolutions = [[rng.choice(names + [".."]) for _ in range(rng.randint(1, 5))] for _ in range(8)]
        root_fd = os.open(wc, safepath.LOOKUP_FLAGS)
        try:
            with monkeypatch.context() as patched:
                if not proc:
                    patched.setattr(safepath, "_HELD", os.path.join(top, "no-proc", "{}"))
                resolver = Resolver(root_fd, wc, climb_missing=rng.random() < 0.5)
                for parts in resolutions:
                    _outcome(resolver, parts)
                moved, chosen = os.path.join(out, "moved"), os.path.join(wc, rng.choice(directories))
                os.rename(chosen, moved)
                os.symlink(moved, chosen)
                gone = set(safepath.identity_of_path(root) for root, _, _ in os.walk(moved))
                for parts in resolutions:
                    try:
                        got = _outcome(resolver, parts)
                    except safepath.Changed:
                        outcomes["changed"] += 1
                        continue
                    assert not (isinstance(got, tuple) and got[0] in gone), (case, parts, got)
                    afresh = _outcome(Resolver(root_fd, wc, climb_missing=resolver.climb_missing), parts)
                    outcomes["as a new resolver" if got == afresh else "inside"] += 1
        finally:
            os.close(root_fd)
    assert outcomes["changed"] > 10 and outcomes["as a new resolver"] > 500, outcomes
