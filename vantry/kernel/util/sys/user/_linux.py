"""Per-user resource limits and umask on Linux: the PAM limits files and the
login defaults."""

import grp
import os
import pwd
import re
import resource

LIMITS_CONF = "/etc/security/limits.conf"
LIMITS_DIR = "/etc/security/limits.d"
LOGIN_DEFAULTS = ("/etc/default/login", "/etc/login.defs")

UMASK_RE = re.compile(r"^\s*umask\s+(\d+)", re.I)
USERGROUPS_RE = re.compile(r"^\s*usergroups_enab\s+(yes|no)", re.I)
UMASK_GECOS_RE = re.compile(r"(?:^|,\s*)umask=(\d+)")

_ITEMS = {
    "core": resource.RLIMIT_CORE, "data": resource.RLIMIT_DATA, "fsize": resource.RLIMIT_FSIZE,
    "memlock": resource.RLIMIT_MEMLOCK, "nofile": resource.RLIMIT_NOFILE, "rss": resource.RLIMIT_RSS,
    "stack": resource.RLIMIT_STACK, "cpu": resource.RLIMIT_CPU, "nproc": resource.RLIMIT_NPROC,
    "as": resource.RLIMIT_AS,
}


def _startMap():
    inf = resource.RLIM_INFINITY
    limits = {limit: [inf, inf] for limit in (resource.RLIMIT_CPU, resource.RLIMIT_FSIZE, resource.RLIMIT_DATA,
                                              resource.RLIMIT_CORE, resource.RLIMIT_RSS, resource.RLIMIT_AS)}
    limits[resource.RLIMIT_STACK] = [8388608, inf]
    limits[resource.RLIMIT_NPROC] = [47018, 47018]
    limits[resource.RLIMIT_NOFILE] = [1024, 4096]
    limits[resource.RLIMIT_MEMLOCK] = [65536, 65536]
    return limits


def _parse_system_limits():
    """(per-user lines, per-group lines): name -> {limit: [soft, hard]}."""
    files = [LIMITS_CONF]
    if os.path.isdir(LIMITS_DIR):
        files += [os.path.join(LIMITS_DIR, name) for name in sorted(os.listdir(LIMITS_DIR))
                  if name.endswith(".conf")]
    users, groups = {}, {}
    for path in files:
        with open(path) as f:
            for line in f:
                fields = line.split("#", 1)[0].strip().split()
                if len(fields) != 4 or fields[2] not in _ITEMS:
                    continue
                domain, kind, item, value = fields
                try:
                    value = int(value)
                except ValueError:
                    continue
                table = groups if domain.startswith("@") else users
                entry = table.setdefault(domain.lstrip("@") if domain.startswith("@") else domain, {})
                sides = entry.setdefault(_ITEMS[item], [None, None])
                sides[0 if kind == "soft" else 1] = value
    return users, groups


def _apply(limits, lines):
    for limit, (soft, hard) in lines.items():
        sides = limits.setdefault(limit, [None, None])
        if soft is not None:
            sides[0] = soft
        if hard is not None:
            sides[1] = hard


def get_umask(user):
    umask, userGroups = 0o022, False
    for path in LOGIN_DEFAULTS:
        try:
            with open(path) as f:
                for line in f:
                    m = UMASK_RE.match(line)
                    if m:
                        umask = int(m.group(1), 8) & 0o777
                    m = USERGROUPS_RE.match(line)
                    if m:
                        userGroups = m.group(1).lower() == "yes"
        except (EnvironmentError, ValueError):
            continue
    try:
        m = UMASK_GECOS_RE.search(pwd.getpwnam(user).pw_gecos)
        if m:
            umask = int(m.group(1), 8) & 0o777
    except Exception:
        pass
    if userGroups:
        umask = (umask & 0o707) | ((umask & 0o700) >> 3)
    return umask


def getUserResourceLimits(user, umask=False, defaults=None):
    from kernel.util.sys.user.posix import getUserGIDs
    limits = _startMap() if defaults is None else defaults
    record = pwd.getpwnam(user)
    groupNames = []
    for gid in getUserGIDs(record.pw_uid):
        try:
            groupNames.append(grp.getgrgid(gid).gr_name)
        except KeyError:
            pass
    users, groups = _parse_system_limits()
    for name in groupNames:
        _apply(limits, groups.get(name, {}))
    _apply(limits, users.get(user, {}))
    result = {limit: tuple(sides) for limit, sides in limits.items()}
    return (result, get_umask(user)) if umask else result


get_user_resource_limits = getUserResourceLimits
