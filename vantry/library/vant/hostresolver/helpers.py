"""Helpers of the host resolver: host maps, the DNS check of host names and
keyword alignment. The default host domain and the catch-all host name of
reverse look-ups are the settings VANTRY_HOST_DOMAIN and
VANTRY_CATCHALL_HOST."""

import os
import socket

__all__ = ["hostsDictsIntersection", "hostsDictsUnion", "cleanHostsDict", "check_host_fqdn", "hostToFQDN",
           "instancesToHostsDict", "getAlignedKwargs", "defaultDomain", "catchAllHost"]

_NO_NAME = tuple(getattr(socket, name) for name in ("EAI_NONAME", "EAI_NODATA") if hasattr(socket, name))


def defaultDomain():
    return os.environ.get("VANTRY_HOST_DOMAIN", "")


def catchAllHost():
    return os.environ.get("VANTRY_CATCHALL_HOST") or None


def hostsDictsIntersection(d1, d2):
    result = {}
    for host in set(d1) & set(d2):
        common = set(d1[host]) & set(d2[host])
        if common:
            result[host] = common
    return result


def hostsDictsUnion(d1, d2):
    result = {}
    for host in set(d1) | set(d2):
        union = set(d1.get(host, ())) | set(d2.get(host, ()))
        if union:
            result[host] = union
    return result


def cleanHostsDict(d):
    return dict((host, value) for host, value in d.items() if value)


def hostToFQDN(host):
    return host if "." in host else host + defaultDomain()


def instancesToHostsDict(instances):
    result = {}
    for instance in instances:
        result.setdefault(hostToFQDN(instance.host), set()).add((instance.shard, instance.name))
    return result


def getAlignedKwargs(pairs):
    pairs = [(key, list(values)) for key, values in pairs if values]
    if not pairs:
        return []
    size = max(len(values) for _, values in pairs)
    return [dict((key, values[i % len(values)]) for key, values in pairs) for i in range(size)]


def _retried(call, attempts=3, passOn=()):
    for attempt in range(attempts):
        try:
            return call()
        except socket.gaierror as err:
            if err.errno in _NO_NAME or attempt == attempts - 1:
                raise
        except passOn:
            raise
        except socket.error:
            if attempt == attempts - 1:
                raise


def check_host_fqdn(name):
    addresses = _retried(lambda: socket.getaddrinfo(name, None, 0, socket.SOCK_DGRAM))
    if not addresses:
        raise socket.gaierror(getattr(socket, "EAI_NODATA", -5), "no address associated with hostname")
    catchAll = catchAllHost()
    for address in addresses:
        ip = address[4][0]
        try:
            reverse = _retried(lambda: socket.gethostbyaddr(ip)[0], passOn=(socket.herror,))
        except (socket.herror, socket.gaierror) as err:
            if isinstance(err, socket.gaierror) and err.errno not in _NO_NAME:
                raise
            continue
        if catchAll is not None and reverse == catchAll:
            raise socket.gaierror(socket.EAI_NONAME, "unknown host (resolved to {0})".format(catchAll))
        return reverse
    return addresses[0][4][0]
