"""The command-line actions on an object's access rights (show, request, revoke,
copy), built on a snapshot of the object's responsibles, approvers, auditors,
flags and roles that is changed locally and then committed."""

import argparse
import copy
import itertools
import sys

import zr.logger as logger

GROUP_PREFIX = "grantwise-group:"
LABEL_WIDTH = 30
_PERMISSION_LETTERS = {"r": ["read"], "w": ["write", "remove"], "m": ["mount"], "u": ["use"]}
_PERMISSION_ORDER = ["read", "write", "remove", "mount", "use"]


def parse_permissions(text):
    """Permission names of letters (r read, w write and remove, m mount, u use)."""
    result = set()
    for letter in text:
        names = _PERMISSION_LETTERS.get(letter.lower())
        if names is None:
            raise ValueError("Unknown permission '{}' in string '{}'".format(letter, text))
        result.update(names)
    return [name for name in _PERMISSION_ORDER if name in result]


class Subject(object):
    def __init__(self, kind, id, name=None, url=None, inherited=False):
        self.kind = kind
        self.id = id
        self.name = name
        self.url = url
        self.inherited = inherited

    @classmethod
    def from_text(cls, text):
        """A user from a login, or a group from "grantwise-group:<number>"; a malformed group ends the program
        with status 1."""
        if text.startswith(GROUP_PREFIX):
            number = text[len(GROUP_PREFIX) :]
            if not number.isdigit():
                logger.error("Invalid GRANTWISE group format: %s", text)
                sys.exit(1)
            return cls("group", int(number))
        return cls("user", text)

    @classmethod
    def from_json(cls, value, inherited=False):
        """A subject from the service's form, inherited when the record or `inherited` says so."""
        if "group" in value:
            return cls("group", value["group"], value.get("group_name"), value.get("url"), value.get("inherited", inherited))
        return cls("user", value["user"], None, value.get("url"), value.get("inherited", inherited))

    def to_json(self):
        """The subject in the service's form."""
        if self.kind == "group":
            return {"group": self.id, "group_name": self.name, "url": self.url}
        return {"user": self.id, "url": self.url}

    def __eq__(self, other):
        return isinstance(other, Subject) and (self.kind, self.id) == (other.kind, other.id)

    def __hash__(self):
        return hash((self.kind, self.id))

    def __str__(self):
        if self.kind == "group":
            text = "{0} ({1}{2})".format(self.url, GROUP_PREFIX, self.id)
        else:
            text = str(self.id)
        return text + ("*" if self.inherited else "")


class Role(object):
    def __init__(self, subject, permissions, columns=None, role_key=None, state=None, grantwise_link=None,
                 inherited=False, member=False, is_depriving=False, is_requested=False, is_approved=False,
                 is_unrecognized=False, comment=None):
        self.subject = subject
        self.permissions = list(permissions)
        self.columns = list(columns or [])
        self.role_key = role_key
        self.state = state
        self.grantwise_link = grantwise_link
        self.inherited = inherited
        self.member = member
        self.is_depriving = is_depriving
        self.is_requested = is_requested
        self.is_approved = is_approved
        self.is_unrecognized = is_unrecognized
        self.comment = comment

    @classmethod
    def from_json(cls, value):
        """A role from the service's record."""
        return cls(
            subject=Subject.from_json(value["subject"], value.get("inherited", False)),
            permissions=value.get("permissions", []),
            columns=value.get("columns"),
            role_key=value.get("role_key"),
            state=value.get("state"),
            grantwise_link=value.get("grantwise_link"),
            inherited=value.get("inherited", False),
            member=value.get("member", False),
            is_depriving=value.get("is_depriving", False),
            is_requested=value.get("is_requested", False),
            is_approved=value.get("is_approved", False),
            is_unrecognized=value.get("is_unrecognized", False),
            comment=value.get("comment"),
        )

    def to_json(self):
        """The role as the service takes it when adding one: subject, permissions and columns."""
        result = {"subject": self.subject.to_json(), "permissions": self.permissions}
        if self.columns:
            result["columns"] = self.columns
        return result

    def __eq__(self, other):
        return (
            isinstance(other, Role)
            and self.subject == other.subject
            and sorted(self.permissions) == sorted(other.permissions)
            and sorted(self.columns) == sorted(other.columns)
        )

    def __hash__(self):
        return hash((self.subject, tuple(sorted(self.permissions)), tuple(sorted(self.columns))))

    def __str__(self):
        subject = str(self.subject)
        if self.inherited and not subject.endswith("*"):
            subject += "*"
        return "{0:<20} - {1}".format(subject, "/".join(self.permissions))


_FLAG_KINDS = ("path", "pool", "account")


class Snapshot(object):
    """One object's rights as read, with the changes queued by the actions."""

    def __init__(self, grantwise_client, object_kwargs):
        self.client = grantwise_client
        self.object_kwargs = dict((key, value) for key, value in object_kwargs.items() if value is not None)
        self.version = None
        self.responsibles = []
        self.read_approvers = []
        self.auditors = []
        self.require_boss_approval = None
        self.disable_responsible_inheritance = None
        self.inherit_acl = None
        self.roles = []
        self.new_roles = []
        self.roles_to_remove = []

    def _supports_flags(self):
        return any(kind in self.object_kwargs for kind in _FLAG_KINDS)

    def load(self):
        """Reads the object's responsibles, approvers, auditors, flags (for paths, pools and accounts) and ACL
        roles; returns the snapshot."""
        answer = self.client.get_responsible(**self.object_kwargs)
        self.version = answer.get("version")
        responsible = answer.get("responsible", {})
        self.responsibles = [Subject.from_json(value) for value in responsible.get("responsible", [])]
        self.read_approvers = [Subject.from_json(value) for value in responsible.get("read_approvers", [])]
        self.auditors = [Subject.from_json(value) for value in responsible.get("auditors", [])]
        self.require_boss_approval = responsible.get("require_boss_approval")
        if self._supports_flags():
            self.disable_responsible_inheritance = responsible.get("disable_inheritance")
        acl = self.client.get_acl(**self.object_kwargs)
        self.roles = [Role.from_json(value) for value in acl.get("roles", [])]
        if self._supports_flags():
            self.inherit_acl = acl.get("inherit_acl")
        return self

    def add_subjects(self, kind, subjects):
        """Adds the subjects not there yet to the list `kind` ("responsibles", "read_approvers", "auditors")."""
        current = getattr(self, kind)
        for subject in subjects:
            if subject not in current:
                current.append(subject)

    def remove_subjects(self, kind, subjects):
        """Takes the subjects out of the list `kind`."""
        setattr(self, kind, [subject for subject in getattr(self, kind) if subject not in subjects])

    def add_role(self, role):
        """Queues the role unless the object has it or it is queued already."""
        if role not in self.roles and role not in self.new_roles:
            self.new_roles.append(role)

    def remove_role(self, role):
        """Queues the removal of an existing role (one the service knows by its key)."""
        if role.role_key is not None and role not in self.roles_to_remove:
            self.roles_to_remove.append(role)

    def commit(self):
        """Writes the responsibles and flags (against the version read, so that a concurrent change fails), adds
        the queued roles, one request per comment, and removes the queued ones."""
        responsible = {
            "responsible": [subject.to_json() for subject in self.responsibles],
            "read_approvers": [subject.to_json() for subject in self.read_approvers],
            "auditors": [subject.to_json() for subject in self.auditors],
            "require_boss_approval": self.require_boss_approval,
        }
        if self.disable_responsible_inheritance is not None:
            responsible["disable_inheritance"] = self.disable_responsible_inheritance
        self.client.set_responsible(
            version=self.version, responsible=responsible, inherit_acl=self.inherit_acl, **self.object_kwargs
        )
        ordered = sorted(self.new_roles, key=lambda role: role.comment or "")
        for comment, roles in itertools.groupby(ordered, key=lambda role: role.comment or ""):
            self.client.add_role(roles=[role.to_json() for role in roles], comment=comment, **self.object_kwargs)
        for role in self.roles_to_remove:
            self.client.remove_role(role_key=role.role_key)

    def lines(self, immediate=False, indent=0):
        """The snapshot as text lines, indented by `indent`; with `immediate` without what is inherited."""
        def subjects(values):
            return ", ".join(str(subject) for subject in values if not (immediate and subject.inherited))

        pad = " " * indent
        lines = [
            pad + "{0:<{1}}{2}".format("Responsibles:", LABEL_WIDTH, subjects(self.responsibles)),
            pad + "{0:<{1}}{2}".format("Read approvers:", LABEL_WIDTH, subjects(self.read_approvers)),
            pad + "{0:<{1}}{2}".format("Auditors:", LABEL_WIDTH, subjects(self.auditors)),
            pad + "{0:<{1}}{2}".format("Inherit responsibles:", LABEL_WIDTH, not self.disable_responsible_inheritance),
            pad + "{0:<{1}}{2}".format("Boss approval required:", LABEL_WIDTH, bool(self.require_boss_approval)),
        ]
        if self.inherit_acl is not None:
            lines.append(pad + "{0:<{1}}{2}".format("Inherit ACL:", LABEL_WIDTH, self.inherit_acl))
        lines.append(pad + "ACL roles:")
        for role in self.roles:
            if immediate and role.inherited:
                continue
            lines.append(pad + "  " + str(role))
        return lines


def _object_kwargs(args):
    names = ("path", "account", "pool", "pool_tree", "tablet_cell_bundle", "group")
    kwargs = dict((name, getattr(args, name, None)) for name in names)
    if kwargs.get("pool") is not None and kwargs.get("pool_tree") is None:
        raise argparse.ArgumentTypeError("Specify --pool-tree")
    return kwargs


def _apply_flags(snapshot, args):
    if not snapshot._supports_flags():
        return
    if getattr(args, "inherit_acl", None) is not None:
        snapshot.inherit_acl = args.inherit_acl
    if getattr(args, "inherit_responsibles", None) is not None:
        snapshot.disable_responsible_inheritance = not args.inherit_responsibles
    if getattr(args, "boss_approval", None) is not None:
        snapshot.require_boss_approval = args.boss_approval


def _subjects(values):
    return [Subject.from_text(value) for value in values or []]


def _finish(snapshot, before, dry_run, output):
    if dry_run:
        output.write("BEFORE:\n" + "\n".join(before.lines(indent=2)) + "\n")
        output.write("AFTER:\n" + "\n".join(snapshot.lines(indent=2)) + "\n")
        return
    snapshot.commit()


def show(grantwise_client, args, output=sys.stdout):
    """Writes the object's rights to `output`."""
    snapshot = Snapshot(grantwise_client, _object_kwargs(args)).load()
    output.write("\n".join(snapshot.lines(immediate=getattr(args, "immediate", False))) + "\n")


def request(grantwise_client, args, output=sys.stdout):
    """Adds the subjects, flags and roles the arguments ask for and commits them, or with --dry-run writes
    the rights before and after; returns the snapshot."""
    snapshot = Snapshot(grantwise_client, _object_kwargs(args)).load()
    before = copy.deepcopy(snapshot)
    snapshot.add_subjects("responsibles", _subjects(getattr(args, "responsibles", None)))
    snapshot.add_subjects("read_approvers", _subjects(getattr(args, "read_approvers", None)))
    snapshot.add_subjects("auditors", _subjects(getattr(args, "auditors", None)))
    _apply_flags(snapshot, args)
    permissions = parse_permissions(getattr(args, "permissions", "") or "")
    for subject in _subjects(getattr(args, "subjects", None)):
        snapshot.add_role(Role(subject, permissions, comment=getattr(args, "comment", None)))
    _finish(snapshot, before, getattr(args, "dry_run", False), output)
    return snapshot


def revoke(grantwise_client, args, output=sys.stdout):
    """Removes the subjects and own roles the arguments name (all own roles with --all) and commits, or with
    --dry-run writes the rights before and after; returns the snapshot."""
    snapshot = Snapshot(grantwise_client, _object_kwargs(args)).load()
    before = copy.deepcopy(snapshot)
    for kind in ("responsibles", "read_approvers", "auditors"):
        snapshot.remove_subjects(kind, _subjects(getattr(args, kind, None)))
    _apply_flags(snapshot, args)
    subjects = _subjects(getattr(args, "subjects", None))
    for role in snapshot.roles:
        if role.inherited:
            continue
        if getattr(args, "all", False) or role.subject in subjects:
            snapshot.remove_role(role)
    _finish(snapshot, before, getattr(args, "dry_run", False), output)
    return snapshot


def copy_rights(grantwise_client, args, destination_kwargs, output=sys.stdout):
    """Copies the source object's subjects and roles to the destination (only its own ones with --immediate;
    with --erase the destination's own ones and flags are replaced) and commits, or with --dry-run writes
    the destination's rights before and after; returns the destination's snapshot."""
    source = Snapshot(grantwise_client, _object_kwargs(args)).load()
    destination = Snapshot(grantwise_client, destination_kwargs).load()
    before = copy.deepcopy(destination)
    immediate = getattr(args, "immediate", False)
    if getattr(args, "erase", False):
        for kind in ("responsibles", "read_approvers", "auditors"):
            setattr(destination, kind, [subject for subject in getattr(destination, kind) if subject.inherited])
        for role in destination.roles:
            if not role.inherited:
                destination.remove_role(role)
        destination.inherit_acl = source.inherit_acl
        destination.disable_responsible_inheritance = source.disable_responsible_inheritance
        destination.require_boss_approval = source.require_boss_approval
    for kind in ("responsibles", "read_approvers", "auditors"):
        for subject in getattr(source, kind):
            if immediate and subject.inherited:
                continue
            copied = copy.copy(subject)
            copied.inherited = False
            destination.add_subjects(kind, [copied])
    for role in source.roles:
        if immediate and role.inherited:
            continue
        copied = copy.copy(role)
        copied.inherited = False
        copied.role_key = None
        kept = [existing for existing in destination.roles if existing not in destination.roles_to_remove]
        if copied not in kept and copied not in destination.new_roles:
            destination.new_roles.append(copied)
    _finish(destination, before, getattr(args, "dry_run", False), output)
    return destination
