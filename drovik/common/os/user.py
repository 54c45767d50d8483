"""Users of the service: the record of a local user and the service's own
users in its three modes (production, local root, local unprivileged)."""

import collections
import getpass
import os
import platform
import subprocess

from drovik.common.patterns import classproperty, singleton_classproperty

SERVICE_USER_ENV = "DROVIK_USER"


def _on_windows():
    return platform.system() == "Windows"


class User(collections.namedtuple("User", ("login", "group", "uid", "gid", "home"))):
    """A local user: login, group, uid, gid and the real path of the home directory."""

    __slots__ = ()

    Users = collections.namedtuple("Users", ("service", "unprivileged"))

    def __new__(cls, login=None, group=None):
        if login is None:
            return super(User, cls).__new__(cls, None, None, None, None, None)
        if _on_windows():
            return super(User, cls).__new__(cls, login, group or login, None, None,
                                            os.path.realpath(os.path.expanduser("~" + login)))
        import grp
        import pwd
        record = pwd.getpwnam(login)
        gid = record.pw_gid
        if group is not None:
            try:
                gid = grp.getgrnam(group).gr_gid
            except KeyError:
                pass
        else:
            try:
                group = grp.getgrgid(record.pw_gid).gr_name
            except KeyError:
                group = None
        return super(User, cls).__new__(cls, login, group, record.pw_uid, gid, os.path.realpath(record.pw_dir))

    def __getnewargs__(self):
        return self.login, self.group

    @singleton_classproperty
    def has_root(cls):
        if _on_windows():
            import ctypes
            return bool(ctypes.windll.shell32.IsUserAnAdmin())
        return os.getuid() == 0

    @singleton_classproperty
    def can_root(cls):
        if _on_windows():
            return False
        try:
            return subprocess.call(["sudo", "-n", "/bin/true"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL) == 0
        except OSError:
            return False

    @classmethod
    def get_service_users(cls, settings):
        service_env = os.environ.get(SERVICE_USER_ENV)
        if cls.has_root and service_env:
            user = cls(service_env)
            return cls.Users(user, user)
        configured = settings.client.drovik_user if settings is not None else None
        if configured:
            return cls.Users(cls("zomb-drovik", "drovik"), cls(configured))
        current = cls(getpass.getuser())
        return cls.Users(current, current)

    @classproperty
    def service_users(cls):
        from drovik.common.config import Registry
        return cls.get_service_users(Registry())

    @classproperty
    def Privileges(cls):
        """Context manager type running a block with root privileges (a no-op one
        when the process is not root)."""
        if not _on_windows() and os.getuid() == 0:
            from kernel.util.sys.user import UserPrivileges
            return UserPrivileges
        from drovik.common.context import NullContextmanager
        return NullContextmanager
