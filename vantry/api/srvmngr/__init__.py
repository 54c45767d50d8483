"""What is left of the legacy service manager's interface: the suite's
installation root when the legacy manager is installed, failing stubs
otherwise."""

from api.srvmngr.fetch import httpFetch  # noqa: F401


def no_srvmngr(*args, **kwargs):
    raise RuntimeError("srvmngr is not available")


try:
    from srvmngr.utils import getRoot
except ImportError:
    getRoot = no_srvmngr

get_root = getRoot
Service = spawnDaemon = installService = uninstallService = no_srvmngr


def getServiceByName(*args, **kwargs):
    return None


def listServices(*args, **kwargs):
    return []


class ServiceError(Exception):
    pass


class StartTimedOut(ServiceError):
    pass
