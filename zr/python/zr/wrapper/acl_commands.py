"""Access control: an ACL builder, permission checks and group membership."""

from zr.common import ZrError

from .common import set_param
from .driver import make_formatted_request, make_request, set_master_read_params
from .kpath import KPath


def check_permission(user, permission, path, format=None, read_from=None, cache_sticky_group_size=None, columns=None, client=None):
    """Whether `user` has `permission` ("read", "write", "administer", "create", "use", ...) on `path`."""
    params = {"user": user, "permission": permission, "path": KPath(path, client=client)}
    set_master_read_params(params, read_from, cache_sticky_group_size)
    set_param(params, "columns", columns)
    return make_formatted_request("check_permission", params, format, client=client)


def add_member(member, group, client=None):
    """Adds `member` (a user or group) to `group`."""
    return make_request("add_member", {"member": member, "group": group}, client=client)


def remove_member(member, group, client=None):
    """Takes `member` out of `group`."""
    return make_request("remove_member", {"member": member, "group": group}, client=client)


class AclBuilder(object):
    """Builds a list of access-control entries: `allow(...)`, `deny(...)`, `build()`."""

    def __init__(self, possible_permissions=None):
        self._possible_permissions = possible_permissions
        self._entries = []

    def ace(self, action, permissions, subjects):
        """Adds an entry that allows or denies (`action`) `permissions` to `subjects` (a name or a list each); an
        action other than "allow"/"deny", or a permission the builder does not accept, raises ZrError. Returns
        the builder."""
        if isinstance(permissions, str):
            permissions = [permissions]
        if isinstance(subjects, str):
            subjects = [subjects]
        if self._possible_permissions is not None:
            for permission in permissions:
                if permission not in self._possible_permissions:
                    raise ZrError(
                        "Only {0} permissions are supported for operation ACL, got '{1}' instead".format(
                            self._possible_permissions, permission
                        )
                    )
        if action not in ("allow", "deny"):
            raise ZrError("Action must be either 'allow' or 'deny', got '{0}' instead".format(action))
        self._entries.append({"subjects": list(subjects), "action": action, "permissions": list(permissions)})
        return self

    def allow(self, permissions, subjects):
        """`ace("allow", ...)`."""
        return self.ace("allow", permissions, subjects)

    def deny(self, permissions, subjects):
        """`ace("deny", ...)`."""
        return self.ace("deny", permissions, subjects)

    def build(self):
        """The entries as the system takes an ACL."""
        return list(self._entries)
