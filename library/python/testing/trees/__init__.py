"""Trees on disk as tests compare them, and a plain user to act on them.

    before = trees.snapshot(top, skip=destination)
    ...                                     # what must change nothing but `destination`
    assert trees.snapshot(top, skip=destination) == before

`snapshot` records what lstat shows of every entry under a directory, links
not followed, and the bytes of its regular files and the texts of its links:
by default all of it, else the `fields` a test compares (a test whose code
under test may make and remove a file in a directory leaves out "time"; one
that compares a tree with one another program unpacked leaves out the inodes
and takes `hard_links` instead). `faults_inside` lists what a tree unpacked
from outside must not hold.

`as_user` runs a block as a plain user, `PLAIN_UID`, which needs no account on
the machine; `hand_over` gives it a tree first. Both need root (the tests run
as root in CI); in a process that is no root's the block runs as it is, that
process's user being a plain one already. `accounts` gives a block a user and
group database of the test's own, so that who is in which group is what the
test says, whatever the machine's databases hold. `set_access_acl` gives a
file an access ACL, entries naming users and groups beside its mode's, and
`asked_as` asks the kernel what another user may do (as root)."""

import contextlib
import errno
import os
import stat


def _content(path, status):
    if stat.S_ISREG(status.st_mode):
        with open(path, "rb") as source:
            return source.read()
    if stat.S_ISLNK(status.st_mode):
        return os.readlink(path)
    return None


_FIELDS = {
    "kind": lambda path, status: stat.S_IFMT(status.st_mode),
    "mode": lambda path, status: stat.S_IMODE(status.st_mode),
    "owner": lambda path, status: status.st_uid,
    "size": lambda path, status: status.st_size,
    "links": lambda path, status: status.st_nlink,
    "inode": lambda path, status: status.st_ino,
    "time": lambda path, status: status.st_mtime_ns,
    # a regular file's bytes, a link's text, None for anything else
    "content": _content,
}
FIELDS = tuple(_FIELDS)


def _raise(error):
    # a directory that cannot be listed would otherwise drop out of both sides of a comparison unseen
    raise error


def _walk(top, skip=None, itself=True):
    """(name relative to `top`, path, lstat) of every entry under `top`, links not followed: `top` itself as "."
    when `itself`; nothing at `skip` nor below it."""
    if skip is not None:
        # where `skip` is, however it and `top` are spelled: its own last component is not followed
        skip = os.path.normpath(skip)
        skipped = os.path.join(os.path.realpath(os.path.dirname(skip)), os.path.basename(skip))
        skipped_real = os.path.realpath(skip)
    if itself:
        yield os.curdir, top, os.lstat(top)
    for root, dirs, files in os.walk(top, onerror=_raise):
        real = os.path.realpath(root) if skip is not None else None
        if real is not None and real == skipped_real:
            dirs[:] = []
            continue
        for name in dirs + files:
            if real is not None and os.path.join(real, name) == skipped:
                continue
            path = os.path.normpath(os.path.join(root, name))
            yield os.path.relpath(path, top), path, os.lstat(path)


def snapshot(top, skip=None, fields=FIELDS, itself=True):
    """{name relative to `top`: tuple of the entry's `fields`, in their order} for everything under `top`, `top`
    itself as "." unless not `itself`, leaving out `skip` and what is below it.

    The fields are those of FIELDS: "kind" (stat.S_IFMT), "mode" (stat.S_IMODE), "owner" (the user id), "size",
    "links" (the link count), "inode", "time" (the modification time, in nanoseconds) and
    "content" (a regular file's bytes, a link's text, else None). No fields: the names alone."""
    unknown = [field for field in fields if field not in _FIELDS]
    if unknown:
        raise ValueError("no such field: {}".format(", ".join(unknown)))
    readers = [_FIELDS[field] for field in fields]
    return {name: tuple(read(path, status) for read in readers) for name, path, status in _walk(top, skip, itself)}


def hard_links(top):
    """The names below `top` that are one file, in groups of two or more, each group sorted and the groups
    sorted: what a snapshot without inodes shows of the hard links of two trees that compare equal. Links are
    left out: a second name of a link may be made as a link of the same text."""
    groups = {}
    for name, _, status in _walk(top, itself=False):
        if not stat.S_ISDIR(status.st_mode) and not stat.S_ISLNK(status.st_mode):
            groups.setdefault((status.st_dev, status.st_ino), []).append(name)
    return sorted(sorted(group) for group in groups.values() if len(group) > 1)


def faults_inside(destination):
    """What a tree unpacked from outside must not hold, inside `destination`: links leading outside it or looping,
    device nodes and FIFOs, modes with set-user or set-group ids, the sticky bit or write for group or others,
    directories their owner cannot list, enter or change (the tree could not be removed)."""
    inner = os.path.realpath(destination)
    faults = []
    for root, dirs, files in os.walk(destination):
        for name in dirs + files:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                leads = os.path.realpath(path)
                if leads != inner and not leads.startswith(inner + os.sep):
                    faults.append(("leads outside", path, os.readlink(path)))
                try:
                    os.stat(path)
                except OSError as ex:
                    if ex.errno == errno.ELOOP:
                        faults.append(("loops", path))
            elif stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode):
                faults.append(("device or FIFO", path))
            elif stat.S_IMODE(mode) & 0o7022 or (stat.S_ISDIR(mode) and stat.S_IMODE(mode) & 0o700 != 0o700):
                faults.append(("mode", path, oct(stat.S_IMODE(mode))))
    return faults


PLAIN_UID = 4243    # the plain user's user and group id: no account has it
USERS = ("this user", "a plain user")


def hand_over(top, uid=PLAIN_UID, gid=None):
    """Gives the user `uid` (and the group `gid`, by default the user's number) what this process's effective
    user owns under `top`, `top` included, links not followed: what another user owns there stays theirs."""
    gid = uid if gid is None else gid
    mine = os.geteuid()
    for _, path, status in _walk(top):
        if status.st_uid == mine:
            os.lchown(path, uid, gid)


@contextlib.contextmanager
def as_user(who, top=None):
    """Runs the block as `who` of USERS: "this user" as the process is; "a plain user" with the effective user and
    group PLAIN_UID, `top` (unless None) handed over to it first. The process's ids come back however the block
    ends."""
    if who not in USERS:
        raise ValueError("{!r} is none of {}".format(who, ", ".join(USERS)))
    if who == "this user" or os.geteuid() != 0:
        yield
        return
    if top is not None:
        hand_over(top)
    uid, gid = os.geteuid(), os.getegid()
    os.setegid(PLAIN_UID)
    os.seteuid(PLAIN_UID)
    try:
        yield
    finally:
        os.seteuid(uid)
        os.setegid(gid)


@contextlib.contextmanager
def accounts(users, groups):
    """Runs the block with the user and group databases (pwd and grp: getpwnam, getpwuid, getpwall, getgrgid,
    getgrnam, getgrall) holding only `users`, {name: (uid, primary gid)}, and `groups`, {name: (gid, [member
    names])}; the lookups of an id or a name of neither raise KeyError as for one the system does not know.
    The databases come back however the block ends."""
    import grp
    import pwd
    passwd = [pwd.struct_passwd((name, "x", uid, gid, "", "/nonexistent", "/bin/false"))
              for name, (uid, gid) in sorted(users.items())]
    group = [grp.struct_group((name, "x", gid, list(members))) for name, (gid, members) in sorted(groups.items())]

    def finder(entries, field):
        def find(key):
            for entry in entries:
                if entry[field] == key:
                    return entry
            raise KeyError("{!r} not found".format(key))
        return find
    replaced = {(pwd, "getpwnam"): finder(passwd, 0), (pwd, "getpwuid"): finder(passwd, 2),
                (pwd, "getpwall"): lambda: list(passwd), (grp, "getgrnam"): finder(group, 0),
                (grp, "getgrgid"): finder(group, 2), (grp, "getgrall"): lambda: list(group)}
    saved = {key: getattr(*key) for key in replaced}
    try:
        for (module, name), function in replaced.items():
            setattr(module, name, function)
        yield
    finally:
        for (module, name), function in saved.items():
            setattr(module, name, function)


# the tags of an access ACL's entries, as the kernel keeps them in the extended attribute "system.posix_acl_access"
# (version 2: a header of 4 bytes, then entries of a tag and permissions of 2 bytes each and an id of 4, little-endian)
_ACL_TAGS = {"owner": 0x01, "user": 0x02, "owning group": 0x04, "group": 0x08, "mask": 0x10, "others": 0x20}


def set_access_acl(path, mode, named):
    """Gives `path` (not followed) the access ACL of `mode` (its owner's, owning group's and others' bits; the
    group's bits are the mask, so the mode that stat shows stays `mode`) with the entries `named`, [(kind, id,
    permission bits)], kind "user", "group" or "owning group" (whose entry then takes the mode's group bits'
    place; its id is not looked at). Raises OSError where the file system keeps no ACLs (ENOTSUP)."""
    import struct
    bits = {"owner": mode >> 6 & 7, "owning group": mode >> 3 & 7, "mask": mode >> 3 & 7, "others": mode & 7}
    entries = {(kind, None): bits[kind] for kind in bits}
    for kind, ident, permissions in named:
        entries[kind, None if kind == "owning group" else ident] = permissions
    # the kernel takes the entries in the order of their tags, then of their ids
    packed = sorted((_ACL_TAGS[kind], 0xFFFFFFFF if ident is None else ident, permissions)
                    for (kind, ident), permissions in entries.items())
    value = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, permissions, ident)
                                            for tag, ident, permissions in packed)
    os.setxattr(path, "system.posix_acl_access", value, follow_symlinks=False)


def asked_as(uid, groups, question):
    """Whether `question`() is true, asked in a child process of the user `uid`, of the group of that number and
    in the supplementary groups `groups`, so that the kernel judges what it does as that user's; an exception
    there is a no. Needs root."""
    pid = os.fork()
    if pid == 0:
        answer = False
        try:
            os.setgroups(groups)
            os.setgid(uid)
            os.setuid(uid)
            answer = bool(question())
        finally:
            os._exit(0 if answer else 1)
    return os.waitpid(pid, 0)[1] == 0
