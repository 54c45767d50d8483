"""Unpacking tar archives that come from outside.

    with open_tar(path) as tar:
        extract_tar_safely(tar, destination)

An archive is unpacked as GNU tar unpacks it, except that nothing in it reaches
outside the destination: either every member is unpacked, or tarfile.TarError
names the member refused (or, for a header that cannot be read, the member
after which it stands); in both cases nothing outside the destination was
created, changed or linked, no link the archive made leads outside it, and no
device node or FIFO was made. Links that were in the destination before are
left as they are, as GNU tar leaves them, but for one that a link the archive
made or removed would lead outside: it is removed, and that is a refusal. A
refusal shows the first 4,095 characters of a name or of a link's text, and
names every link removed (the first 20 and how many more).

Reading and unpacking cost what the archive holds: it is read front to back at
most once, in bounded pieces, and what is kept of a member is bounded by what
its headers say of it; what the destination held costs at most one pass over
it, made only when a link the archive made or removed could change where an
earlier link leads. Archives unpacked one after another into one place with
Unpacking share that one pass, made when they all are unpacked.

A caller that unpacks tools as GNU tar does (a tool's tree may hold links to
the system's files, such as a virtual environment's `bin/python3 ->
/usr/bin/python3`) keeps the archive's links that lead outside
(`keep_outward_links`): they are made as their text says, as GNU tar makes
them, and counted; everything else holds, members are never written, removed
or re-moded through a link, and nothing outside the destination changes.

The rules of each part stand above its code: reading headers as GNU tar reads
them (_headers: HeaderReader, which the project's other tar readers use too),
reading an archive (_reading), making the tree (_making), judging the links
made (_links).

This package imports nothing outside the standard library but the path rules
of library.python.safepath (which import nothing else either), and its source
keeps to what Python 3.4 has: the runner of ZR jobs carries a copy of both to
the job's interpreter, which may be that old."""

import os
import tarfile

from .. import safepath
from ._common import CLOEXEC, listed
from ._headers import HeaderReader
from ._links import has_entries, links_out
from ._making import Tree, Unpacker
from ._reading import open_tar, read_members

__all__ = ["HeaderReader", "Unpacking", "extract_tar_safely", "open_tar", "read_members"]

# The package's modules, each after those it imports (the runner of ZR jobs carries their sources in this order).
MODULES = ("_common", "_headers", "_reading", "_making", "_links")


class Unpacking(object):
    """Archives unpacked one after another into the directory `destination` (made when missing), their links
    judged once, when the unpacking closes:

        with Unpacking(destination) as unpacking:
            for path in paths:
                with open_tar(path) as tar:
                    unpacking.extract(tar)

    Each archive is unpacked as extract_tar_safely unpacks one; a member refused raises tarfile.TarError out of
    extract at once, what was unpacked before staying. The links the archives made, and those that were there
    before whose way runs through what they made or removed, are judged when the block ends (also when it ends
    by an exception): one that leads outside is removed and is a refusal, raised then, naming it (after the
    member refused, if one was). Until then no archive writes through a link an earlier one made, as no member
    is ever written through a link.

    With `keep_outward_links` the links the archives made are kept wherever they lead; then `outward` is how
    many of them lead outside the destination (or loop), `outward_names` the first 20 of them, known once the
    unpacking closed."""

    def __init__(self, destination, keep_outward_links=False):
        self.keep_outward_links = keep_outward_links
        self.outward, self.outward_names = 0, []
        self._refusal = None
        self._made = []
        os.makedirs(destination, exist_ok=True)
        self._root_fd = os.open(destination, os.O_RDONLY | os.O_DIRECTORY | CLOEXEC)
        try:
            self._tree = Tree(self._root_fd, safepath.room_below(destination))
            # links that were there before can only be on the way of what unpacking changes if there were any
            self._had_entries = not keep_outward_links and has_entries(self._root_fd)
        except BaseException:
            os.close(self._root_fd)
            raise

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.close(value)
        return False

    def extract(self, tar):
        """Unpacks the open archive `tar` (a tarfile.TarFile, also one read as a stream); the members it reads are
        not kept in `tar`."""
        if self._root_fd is None:
            raise ValueError("The unpacking is closed")
        unpacker = Unpacker(tar, self._tree)
        try:
            unpacker.run()
        except tarfile.TarError as ex:
            self._refusal = ex
            raise
        finally:
            self._made.extend(unpacker.made)
            self._tree.close()
        unpacker.finish()

    def close(self, pending=None):
        """Judges the links made (see the class); `pending`: the exception the unpacking ends with, if any, which
        a refusal of links replaces unless it is no Exception."""
        if self._root_fd is None:
            return
        tree = self._tree
        try:
            changed = bool(self._made or tree.unlinked)
            found, unchecked = links_out(tree, self._made, tree.unlinked, self._had_entries and changed,
                                         remove=not self.keep_outward_links)
        finally:
            tree.close()
            os.close(self._root_fd)
            self._root_fd = None
        if self.keep_outward_links:
            self.outward, self.outward_names = len(found), found[:20]
            found = []
        if not found and not unchecked:
            return
        if pending is not None and not isinstance(pending, Exception):
            return
        # the refusal names the member refused and every link removed
        refusal = self._refusal if pending is not None else None
        words = [] if refusal is None else [str(refusal)]
        if found:
            words.append("{} {} {} outside the destination or into a loop".format(
                "Link" if len(found) == 1 else "Links", listed(sorted(found)),
                "points" if len(found) == 1 else "point"))
        if unchecked:
            words.append("Cannot look for links leading outside in {}".format(listed(unchecked[:1])))
        raise tarfile.TarError("; ".join(words)) from (pending if pending is not None else refusal)


def extract_tar_safely(tar, destination, keep_outward_links=False):
    """Unpacks the open archive `tar` (a tarfile.TarFile, also one read as a stream) into the directory
    `destination`, made when missing. A member that would reach outside it raises tarfile.TarError naming
    the member, as does any failure to unpack one; what was unpacked before stays, with no link it made leading
    outside, nor a link that was there whose way through what it made does. With `keep_outward_links` the
    archive's links are made wherever they lead. Returns the Unpacking (its count of the links that lead
    outside). The members it reads are not kept in `tar`. The rules are in the module's text."""
    with Unpacking(destination, keep_outward_links) as unpacking:
        unpacking.extract(tar)
    return unpacking
