"""Suite-wide user settings (port offset, copier transport, gevent use),
read once at import from the environment and from ~/.vantry/user.conf."""

import os
import warnings

__all__ = ["Config", "basePortOffset", "copierTransport", "useGevent"]


class Config_(object):
    def __init__(self):
        self.portOffset = int(os.environ.get("VANTRY_PORTOFFSET", 0))
        self.copierTransport = "vevuviver"
        self.useGevent = False
        try:
            self._readFile()
        except Exception:
            pass

    def _readFile(self):
        path = os.path.expanduser("~/.vantry")
        if os.path.isfile(path):
            warnings.warn("Using ~/.vantry as file is deprecated, please rename it to ~/.vantry/user.conf!")
        else:
            path = os.path.join(path, "user.conf")
        if not os.path.exists(path):
            return
        with open(path) as f:
            for line in f:
                key, value = (part.strip() for part in line.split("="))
                if key == "portoffset":
                    if not os.environ.get("VANTRY_FORCE_PORTOFFSET"):
                        self.portOffset = int(value)
                elif key == "copier_transport":
                    self.copierTransport = value
                elif key == "use_gevent":
                    self.useGevent = value in ("1", "yes", "True", "true")


Config = Config_()


def basePortOffset():
    return Config.portOffset


def copierTransport():
    return Config.copierTransport


def useGevent(flag=None):
    if flag is None:
        return Config.useGevent
    previous, Config.useGevent = Config.useGevent, flag
    return previous
