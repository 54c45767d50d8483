"""Judging the links made: each link an unpacking made is resolved as the kernel resolves it, and one that does not
lead inside the destination is removed (the unpacking is refused then), unless the caller keeps links that
lead out.

- Each link is resolved as library.python.safepath's Resolver resolves a name below a root, from the link's
  directory: links on the way (whoever made them) are followed, each one's text walked once; ".." is the parent
  of the directory reached; below a component that is missing (or not a directory) the rest are taken as
  names, with no lookup. A link leads outside when its way leaves the destination (".." at its top, an absolute
  link), follows more links than the kernel does, loops, or takes ".." below a missing component (where a
  later archive could put a link to anywhere inside); a link the unpacking made whose way cannot be looked up
  is taken as one that leads outside.
- Links that were there before the unpacking (the caller's, an earlier unpacking's) are judged only after one
  that made a symbolic link, or removed one that was there (putting a file, a directory or a link in its
  place), in a destination that was not empty: then every other link in the destination is resolved so too,
  and one whose way follows a link the unpacking made, or looks up a name where it removed a link (the
  resolver's marked names), and that leads out by these rules is removed, with the same refusal (its name then
  is such a name for the links resolved after it); the others stay, wherever they lead (a directory that cannot
  be listed or searched, or a way that cannot be looked up, then is a refusal). Only links change where a way climbs to: a name that is a
  directory, a file or missing leaves a way through it where it was or nowhere. Otherwise what the destination
  held costs one look at its first entry.
- Judging costs a few lookups per component of the texts walked and per directory listed (each opened from its
  parent, the parent again through its ".."; its entries' kinds from its listing where the interpreter has
  os.scandir, else one lstat each), and one opening of a directory from the destination when a way that
  followed a link to it looks up a name not looked up there before (the resolver keeps what it found)."""

import os
import stat

from .. import safepath
from ._common import DIR_FLAGS, Blocked, identity, joined, lstat_at

# Whether the directories' listings can give their entries' kinds: os.scandir of a descriptor (Python 3.7).
_SCANDIR_FD = getattr(os, "scandir", None) is not None and os.scandir in getattr(os, "supports_fd", ())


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
            st = lstat_at(fd, name)
        except OSError:
            # listed, but not searched (no search permission)
            yield None, False, False
            return
        if st is not None:
            yield name, stat.S_ISLNK(st.st_mode), stat.S_ISDIR(st.st_mode)


def _links_in(resolver):
    """(Place of its directory, name) of each symbolic link below the resolver's root, directory by directory,
    depth first: each directory opened from its parent without following links, the parent again through its
    ".." (checked by its identity), so that each costs a few lookups whatever its depth and what it holds. For
    a directory that cannot be listed or searched, (its path, None); the walk ends there if a directory changed
    under it."""
    place = resolver.resolve(())
    os.close(place.fd)
    place.fd = os.open(".", DIR_FLAGS, dir_fd=resolver.root_fd)
    stack = []          # (Place, names of the subdirectories not walked yet) of the directories down to here
    try:
        while True:
            if place is not None:
                subdirectories = []
                try:
                    for name, is_link, is_dir in _entries(place.fd):
                        if name is None:
                            yield place.path, None
                            del subdirectories[:]
                        elif is_link:
                            yield place, name
                        elif is_dir:
                            subdirectories.append(name)
                except OSError:
                    yield place.path, None
                    del subdirectories[:]
                stack.append((place, subdirectories))
            parent, subdirectories = stack[-1]
            if subdirectories:
                name = subdirectories.pop()
                try:
                    inner = os.open(name, DIR_FLAGS, dir_fd=parent.fd)
                except OSError:
                    yield joined(parent.parts + (name,)), None
                    place = None
                    continue
                place = parent.below(name, inner)
                parent.close()
                continue
            stack.pop()
            if not stack:
                return
            outer = os.open("..", DIR_FLAGS, dir_fd=parent.fd)
            parent.close()
            place, above = None, stack[-1][0]
            if identity(outer) != above.identity:
                os.close(outer)
                yield above.path, None
                return
            above.fd = outer
    finally:
        for held, _ in stack:
            held.close()
        if place is not None:
            place.close()


def has_entries(fd):
    """Whether the directory `fd` holds anything, looking at no more than its first entry where the interpreter
    can (os.scandir)."""
    if _SCANDIR_FD:
        with os.scandir(fd) as entries:
            for _ in entries:
                return True
        return False
    return bool(os.listdir(fd))


def _judged(resolver, place, name):
    """(whether the link `name` in the directory of `place` leads inside, whether its way is marked)."""
    try:
        resolver.resolve((name,), start=place, opened=False).close()
    except safepath.Outside as ex:
        return False, ex.marked
    return True, False


def links_out(tree, made, replaced=(), others=False, remove=True):
    """Resolves each link an unpacking made (names in `made`) and, if `remove`, removes those that do not lead
    inside the destination. With `others`, then resolves every other link in the destination and removes those
    whose way follows one of the links made or looks up one of the names `replaced` ((identity of the directory,
    name) of the links that were there and that unpacking removed) and that do not lead inside; the name of each
    one removed so is such a name for the links judged after it. Returns the names of the links that lead
    outside (removed, if `remove`) and of those (or of the directories) that could not be looked at."""
    outward, unchecked = [], []
    resolver = safepath.Resolver(tree.root_fd)
    made_keys = set()
    cached = None       # (components, Place) of the directory of the last link
    try:
        for name in made:
            parts = tuple(name.split("/"))
            head = parts[:-1]
            try:
                if cached is None or cached[0] != head:
                    if cached is not None:
                        cached[1].close()
                        cached = None
                    place = resolver.resolve(head)
                    if place.rest or place.followed:
                        # no longer a directory reached without links
                        place.close()
                        raise Blocked(head, True)
                    cached = (head, place)
                place = cached[1]
                st = lstat_at(place.fd, parts[-1])
                if st is None or not stat.S_ISLNK(st.st_mode):
                    continue
                key = (place.identity, parts[-1])
                if key in made_keys:
                    continue        # made by an earlier archive too
                made_keys.add(key)
                try:
                    inside = _judged(resolver, place, parts[-1])[0]
                except OSError:
                    inside = False
                if not inside:
                    outward.append(name)
                    if remove:
                        os.unlink(parts[-1], dir_fd=place.fd)
                        resolver.forget(key)
                        made_keys.discard(key)
            except (safepath.Outside, OSError):
                unchecked.append(name)
    finally:
        if cached is not None:
            cached[1].close()
    if not others:
        return outward, unchecked
    # the links made that stay are judged; the others are judged anew, where they lead once those made that led
    # outside are gone
    resolver = safepath.Resolver(tree.root_fd, marked=made_keys | set(replaced))
    try:
        for place, name in _links_in(resolver):
            if name is None:
                unchecked.append(place)
                continue
            key = (place.identity, name)
            if key in made_keys:
                continue
            path = joined(place.parts + (name,))
            try:
                inside, marked = _judged(resolver, place, name)
                if not inside and marked:
                    os.unlink(name, dir_fd=place.fd)
                    resolver.forget(key)
                    resolver.marked.add(key)
                    outward.append(path)
            except OSError:
                unchecked.append(path)
    except OSError:
        unchecked.append(".")
    return outward, unchecked
