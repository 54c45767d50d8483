"""Judging the links made: each link an unpacking made is resolved as the kernel resolves it, and one that does not
lead inside the destination is removed (the unpacking is refused then), unless the caller keeps links that
lead out.

- Each link is resolved walking directory descriptors one component at a time from the link's directory: links
  on the way (whoever made them) are followed, each one's text walked once; ".." is the parent of the directory
  reached; below a component that is missing (or not a directory) the rest are taken as names, with no lookup.
  A link leads outside when its way leaves the destination (".." at its top, an absolute link), follows more
  links than the kernel does, loops, takes ".." below a missing component (where a later archive could put a
  link to anywhere inside) or more names there than a path can hold, or cannot be looked up.
- Links that were there before the unpacking (the caller's, an earlier unpacking's) are judged only after one
  that made a symbolic link, or removed one that was there (putting a file, a directory or a link in its
  place), in a destination that was not empty: then every other link in the destination is resolved so too,
  and one whose way follows a link the unpacking made, or looks up a name where it removed a link, and that
  leads out by these rules is removed, with the same refusal (its name then is such a name for the links
  resolved after it); the others stay, wherever they lead (an absolute one is not walked; a directory that
  cannot be listed or searched then is a refusal). Only links change where a way climbs to: a name that is a
  directory, a file or missing leaves a way through it where it was or nowhere. Otherwise what the destination
  held costs one look at its first entry.
- Judging costs a few lookups per component of the texts walked and per directory listed (each opened from its
  parent, the parent again through its ".."; its entries' kinds from its listing where the interpreter has
  os.scandir, else one lstat each), and one opening of a directory from the destination when a way that
  followed a link to it looks up a name not looked up there before."""

import errno
import os
import stat

from ._common import DIR_FLAGS, LOOKUP_FLAGS, MAX_LINKS, PATH_MAX, identity, joined, lstat
from ._making import Blocked

# Whether the directories' listings can give their entries' kinds: os.scandir of a descriptor (Python 3.7).
_SCANDIR_FD = getattr(os, "scandir", None) is not None and os.scandir in getattr(os, "supports_fd", ())


class Node(object):
    """A directory of the destination as a way reaches it: the node of its parent (None for the destination),
    its name there and its identity (None until a way climbs to it)."""

    __slots__ = ("parent", "name", "identity")

    def __init__(self, parent, name, identity):
        self.parent, self.name, self.identity = parent, name, identity

    def path(self):
        """Its components from the destination, joined; "." for the destination."""
        parts = []
        node = self
        while node.parent is not None:
            parts.append(node.name)
            node = node.parent
        return "/".join(reversed(parts)) or "."

    def below(self, parts, identity):
        """The node of the directory `parts` below this one, of `identity`."""
        node = self
        for part in parts[:-1]:
            node = Node(node, part, None)
        return Node(node, parts[-1], identity) if parts else self


# What looking a name up in a directory found, besides a directory (its Node): a link; a file or nothing.
_LINK, _NAME = "link", "name"


class _Walk(object):
    """The resolution of one link's text under way, from the directory that holds the link: the node of the
    directory reached and its descriptor (None until the way looks a name up in it), how many components it
    has taken as names below a missing one, those still to take (last first), how many links it has followed,
    itself included, and whether it has passed through what this unpacking changed."""

    __slots__ = ("key", "fd", "node", "names", "pending", "followed", "touched")

    def __init__(self, key, fd, node, text, touched):
        self.key, self.fd, self.node = key, fd, node
        self.names, self.pending, self.followed = 0, text.split("/")[::-1], 1
        self.touched = touched

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Resolver(object):
    """Where links lead as the kernel resolves them. A link is known by the identity of its directory and its
    name; what it resolves to is kept: the node of the directory reached, the components below it taken as
    names and the links followed. A link leads nowhere (None) when its way leaves the root, follows more links
    than the kernel does, loops, takes ".." below a missing component or a non-directory (where a later archive
    could put a link), or cannot be looked up.

    A way passes through what this unpacking changed when it follows one of the links `made` (keys) or looks up
    a name where it removed a link that was there, whatever stands there now (`replaced`, keys too): the keys of
    the links whose ways do are in `touched`.

    Each link's text is walked once, one component at a time from a directory descriptor; a way through a link
    resolved before takes its outcome, the node of the directory it reached. What each lookup found is kept
    (by the directory's identity and the name), so that a way that has jumped so looks a name up again without
    a descriptor; only a name not looked up before has the directory opened again from the root (checked by its
    identity). A way through links nested deeper than the kernel follows is given up at once."""

    def __init__(self, root_fd, made=(), replaced=()):
        self.root_fd = root_fd
        self.root = Node(None, None, identity(root_fd))
        self.made, self.replaced = made, set(replaced)
        self.known = {}
        self.touched = set()
        self.found = {}     # (identity of a directory, name) -> a Node, _LINK or _NAME

    def removed(self, key):
        """The link `key` was removed: looking its name up finds nothing now."""
        self.found.pop(key, None)

    def _settle(self, walk, outcome):
        self.known[walk.key] = outcome
        if walk.touched:
            self.touched.add(walk.key)

    def resolve(self, key, fd, node):
        """What the link `key` (in the directory `fd`, of the node `node`) resolves to, or None."""
        if key in self.known:
            return self.known[key]
        walk = self._start(key, fd, node)
        if walk is None:
            return None
        stack = [walk]
        under_way = set([key])
        while stack:
            if len(stack) > MAX_LINKS:
                # the lowest way runs through more nested links than the kernel follows
                lowest = stack.pop(0)
                lowest.close()
                under_way.discard(lowest.key)
                self._settle(lowest, None)
                continue
            walk = stack[-1]
            try:
                unresolved, outcome = self._advance(walk, under_way)
                inner = None if unresolved is None else self._start(unresolved, self._open(walk), walk.node)
            except OSError:
                unresolved, outcome = None, None
            if unresolved is not None:
                # a link not resolved yet stands on the way: resolve it first, then take this way up again
                if inner is not None:
                    stack.append(inner)
                    under_way.add(unresolved)
                continue
            stack.pop()
            walk.close()
            under_way.discard(walk.key)
            self._settle(walk, outcome)
        return self.known[key]

    def _start(self, key, fd, node):
        """The walk of the link `key`'s text, or None (kept as its outcome) when there is none to take."""
        try:
            text = os.readlink(key[1], dir_fd=fd)
        except OSError:
            text = None
        if text is None or text.startswith("/"):
            self.known[key] = None
            if key in self.made:
                self.touched.add(key)
            return None
        return _Walk(key, os.dup(fd), node, text, key in self.made)

    def _open(self, walk):
        """The descriptor of the directory the way has reached, opened from the root after a jump through a link
        resolved before."""
        if walk.fd is None:
            fd = os.open(walk.node.path(), LOOKUP_FLAGS, dir_fd=self.root_fd)
            if identity(fd) != walk.node.identity:
                os.close(fd)
                raise OSError(errno.ESTALE, "changed while resolving links")
            walk.fd = fd
        return walk.fd

    def _look_up(self, walk, part, key):
        """What the name `part` is in the directory the way has reached (of the key `key`, with it): the way
        enters a directory found."""
        fd = self._open(walk)
        try:
            inner = os.open(part, LOOKUP_FLAGS, dir_fd=fd)
        except OSError as ex:
            if ex.errno == errno.ENOENT:
                found = _NAME
            elif ex.errno not in (errno.ELOOP, errno.ENOTDIR):
                raise
            else:
                # a file: the kernel stops there, nothing below it is a link
                st = lstat(fd, part)
                found = _LINK if st is not None and stat.S_ISLNK(st.st_mode) else _NAME
        else:
            reached = identity(inner)
            walk.close()
            walk.fd = inner
            found = self.found.get(key)
            if not isinstance(found, Node) or found.identity != reached:
                found = Node(walk.node, part, reached)
        self.found[key] = found
        return found

    def _advance(self, walk, under_way):
        """Walks on until (None, the outcome: what the link resolves to, or None for a way out or a loop), or
        until a link not resolved yet: (its key, None), the component put back."""
        while walk.pending:
            part = walk.pending.pop()
            if part in ("", "."):
                continue
            if walk.names:
                # below a missing component: names, no lookup; ".." there would climb from wherever a link put
                # there later leads
                if part == ".." or walk.names > PATH_MAX // 2:
                    return None, None
                walk.names += 1
                continue
            node = walk.node
            if part == "..":
                if node.parent is None:
                    return None, None
                if walk.fd is not None or node.parent.identity is None:
                    fd = os.open("..", LOOKUP_FLAGS, dir_fd=self._open(walk))
                    walk.close()
                    walk.fd = fd
                    if node.parent.identity is None:
                        node.parent.identity = identity(fd)
                    elif node.parent.identity != identity(fd):
                        raise OSError(errno.ESTALE, "changed while resolving links")
                walk.node = node.parent
                continue
            key = (node.identity, part)
            if key in self.replaced:
                walk.touched = True
            found = self.found.get(key) if walk.fd is None else None
            if found is None:
                found = self._look_up(walk, part, key)
            if found is _NAME:
                walk.names = 1
                continue
            if found is not _LINK:
                walk.node = found
                continue
            if key in self.made or key in self.touched:
                walk.touched = True
            if key not in self.known:
                if key in under_way:
                    return None, None   # a loop
                walk.pending.append(part)
                return key, None
            through = self.known[key]
            if through is None:
                return None, None
            walk.followed += through[2]
            if walk.followed > MAX_LINKS:
                return None, None
            walk.close()
            walk.node, walk.names = through[0], through[1]
        return None, (walk.node, walk.names, walk.followed)


def _entries(fd):
    """(name, whether it is a link, whether it is a directory) of each entry of the directory `fd`, and last
    (None, ...) when the directory cannot be searched: the kinds from the listing itself where the file system
    gives them (os.scandir), else by lstat."""
    if _SCANDIR_FD:
        with os.scandir(fd) as entries:
            for entry in entries:
                yield entry.name, entry.is_symlink(), entry.is_dir(follow_symlinks=False)
        try:
            # a lookup in it, as resolving the links in it makes
            os.stat(".", dir_fd=fd, follow_symlinks=False)
        except PermissionError:
            yield None, False, False
        return
    for name in os.listdir(fd):
        try:
            st = lstat(fd, name)
        except OSError:
            # listed, but not searched (no search permission)
            yield None, False, False
            return
        if st is not None:
            yield name, stat.S_ISLNK(st.st_mode), stat.S_ISDIR(st.st_mode)


def _links_in(tree, root):
    """(node of its directory, that directory's descriptor, name) of each symbolic link in the tree whose root is
    the node `root`, directory by directory, depth first: each directory opened from its parent without
    following links, the parent again through its ".." (checked by its identity), so that each costs a few
    lookups whatever its depth and what it holds. For a directory that cannot be listed or searched, (its node,
    None, None); the walk ends there if a directory changed under it."""
    fd = os.dup(tree.root_fd)
    node = root
    stack = []          # (node, names of the subdirectories not walked yet) of the directories down to here
    try:
        while True:
            if node is not None:
                subdirectories = []
                try:
                    for name, is_link, is_dir in _entries(fd):
                        if name is None:
                            yield node, None, None
                            del subdirectories[:]
                        elif is_link:
                            yield node, fd, name
                        elif is_dir:
                            subdirectories.append(name)
                except OSError:
                    yield node, None, None
                    del subdirectories[:]
                stack.append((node, subdirectories))
            parent, subdirectories = stack[-1]
            if subdirectories:
                name = subdirectories.pop()
                try:
                    inner = os.open(name, DIR_FLAGS, dir_fd=fd)
                except OSError:
                    yield Node(parent, name, None), None, None
                    node = None
                    continue
                os.close(fd)
                fd = inner
                node = Node(parent, name, identity(fd))
                continue
            stack.pop()
            if not stack:
                return
            outer = os.open("..", DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = outer
            node = None
            if identity(fd) != stack[-1][0].identity:
                yield stack[-1][0], None, None
                return
    finally:
        os.close(fd)


def has_entries(fd):
    """Whether the directory `fd` holds anything, looking at no more than its first entry where the interpreter
    can (os.scandir)."""
    if _SCANDIR_FD:
        with os.scandir(fd) as entries:
            for _ in entries:
                return True
        return False
    return bool(os.listdir(fd))


def links_out(tree, made, replaced=(), others=False, remove=True):
    """Resolves each link an unpacking made (names in `made`) and, if `remove`, removes those that do not lead
    inside the destination. With `others`, then resolves every other link in the destination and removes those
    whose way follows one of the links made or looks up one of the names `replaced` ((identity of the directory,
    name) of the links that were there and that unpacking removed) and that do not lead inside; the name of each
    one removed so is such a name for the links judged after it. Returns the names of the links that lead
    outside (removed, if `remove`) and of those (or of the directories) that could not be looked at."""
    outward, unchecked = [], []
    resolver = Resolver(tree.root_fd)
    made_keys = set()
    cached = None       # (components, descriptor, node) of the directory of the last link
    try:
        for name in made:
            parts = tuple(name.split("/"))
            head = parts[:-1]
            try:
                if cached is None or cached[0] != head:
                    if cached is not None:
                        os.close(cached[1])
                        cached = None
                    fd = tree.open_dir(head)
                    cached = (head, fd, resolver.root.below(head, identity(fd)))
                fd, node = cached[1], cached[2]
                st = lstat(fd, parts[-1])
                if st is None or not stat.S_ISLNK(st.st_mode):
                    continue
                key = (node.identity, parts[-1])
                if key in made_keys:
                    continue        # made by an earlier archive too
                made_keys.add(key)
                if resolver.resolve(key, fd, node) is None:
                    outward.append(name)
                    if remove:
                        os.unlink(parts[-1], dir_fd=fd)
                        resolver.removed(key)
                        made_keys.discard(key)
            except (Blocked, OSError):
                unchecked.append(name)
    finally:
        if cached is not None:
            os.close(cached[1])
    if not others:
        return outward, unchecked
    # the links made that stay are judged; the others are judged anew, where they lead once those made that led
    # outside are gone
    resolver = Resolver(tree.root_fd, made_keys, replaced)
    try:
        for node, fd, name in _links_in(tree, resolver.root):
            if fd is None:
                unchecked.append(node.path())
                continue
            key = (node.identity, name)
            if key in made_keys:
                continue
            try:
                if resolver.resolve(key, fd, node) is None and key in resolver.touched:
                    os.unlink(name, dir_fd=fd)
                    resolver.removed(key)
                    resolver.replaced.add(key)
                    outward.append(joined((node.path(), name)) if node.parent is not None else name)
            except OSError:
                unchecked.append(joined((node.path(), name)) if node.parent is not None else name)
    except OSError:
        unchecked.append(".")
    return outward, unchecked
