"""Resource limits on macOS, read from "launchctl limit"."""

import resource
import subprocess

_NAMES = {
    "cpu": "RLIMIT_CPU", "filesize": "RLIMIT_FSIZE", "data": "RLIMIT_DATA", "stack": "RLIMIT_STACK",
    "core": "RLIMIT_CORE", "rss": "RLIMIT_RSS", "memlock": "RLIMIT_MEMLOCK", "maxproc": "RLIMIT_NPROC",
    "maxfiles": "RLIMIT_NOFILE",
}


def _value(text):
    return resource.RLIM_INFINITY if text == "unlimited" else int(text)


def getUserResourceLimits(user, umask=False, defaults=None):
    out = subprocess.run(["/bin/launchctl", "limit"], capture_output=True, close_fds=True).stdout
    limits = dict(defaults or {})
    for line in out.decode("utf-8", "replace").splitlines():
        fields = line.split()
        if len(fields) != 3 or fields[0] not in _NAMES:
            continue
        try:
            limits[getattr(resource, _NAMES[fields[0]])] = (_value(fields[1]), _value(fields[2]))
        except (ValueError, AttributeError):
            continue
    return (limits, 0o022) if umask else limits
