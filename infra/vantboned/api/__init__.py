"""Client of the data-distribution daemon: describes a tree of files whose
contents lie at download addresses as a bencoded head, derives the resource
id from it, and registers or withdraws the resource at one of the daemon's
API servers (reached over IPv6 only):

    resid, ok = vantboned_add_resource(items, hashes, links, ["host:8080"], ticket)
"""

import hashlib
import json
import random
import socket

from infra.vantboned.api.bencode import bencode

__all__ = ["vantboned_generate_resource", "vantboned_add_resource", "vantboned_remove_resource",
           "ServiceUnavailable"]

PIECE_LENGTH = 4194304
RESOURCE_PREFIX = "vevuviver:"
# Seconds a server may take to connect or to answer before the next one is asked.
REQUEST_TIMEOUT = 60


class ServiceUnavailable(RuntimeError):
    pass


def _pieces(data):
    return b"".join(hashlib.sha1(data[i:i + PIECE_LENGTH]).digest() for i in range(0, len(data), PIECE_LENGTH))


def _make_torrent(md5, size, hashes):
    return {"name": "data", "piece length": PIECE_LENGTH, "pieces": hashes[md5], "length": size}


def _sanitize_structure(items, hashes):
    structure, torrents = {}, {}
    for path in sorted(items):
        item = items[path]
        kind = item.get("type", "file")
        directories = path.split("/")[:-1]
        if kind == "dir":
            directories.append(path.split("/")[-1])
        for i in range(1, len(directories) + 1):
            directory = "/".join(directories[:i])
            if directory not in structure:
                structure[directory] = {"type": "dir", "path": directory, "size": -1, "executable": 1,
                                        "mode": "rwxr-xr-x",
                                        "resource": {"type": "mkdir", "data": "mkdir", "id": "mkdir:" + directory}}
        if kind == "file":
            executable = bool(item["executable"])
            entry = {"type": "file", "path": path, "size": item["size"], "executable": int(executable),
                     "mode": "rwxr-xr-x" if executable else "rw-r--r--",
                     "md5sum": bytes.fromhex(item["md5"])}
            if item["size"] > 0:
                info = _make_torrent(item["md5"], item["size"], hashes)
                infohash = hashlib.sha1(bencode(info)).hexdigest()
                torrents[infohash] = {"info": info}
                entry["resource"] = {"type": "torrent", "id": infohash}
            else:
                entry["resource"] = {"type": "touch"}
            structure[path] = entry
        elif kind == "symlink":
            structure[path] = {"type": "file", "path": path, "size": 0, "executable": 1, "mode": "",
                               "resource": {"type": "symlink", "data": "symlink:" + item["target"]}}
    return structure, torrents


def vantboned_generate_resource(items, hashes):
    """(resource id as 40 hex digits, head bytes)."""
    structure, torrents = _sanitize_structure(items, hashes)
    head = bencode({"structure": structure, "torrents": torrents})
    info = {"name": "metadata", "piece length": PIECE_LENGTH, "pieces": _pieces(head), "length": len(head)}
    return hashlib.sha1(bencode(info)).hexdigest(), head


def _v6Connection():
    import urllib3

    class Connection(urllib3.connection.HTTPConnection):
        """Resolves the server's name to IPv6 addresses only."""

        def _new_conn(self):
            host = self._dns_host.strip("[]")
            error = None
            for family, kind, proto, _, address in socket.getaddrinfo(host, self.port, socket.AF_INET6,
                                                                      socket.SOCK_STREAM):
                sock = socket.socket(family, kind, proto)
                try:
                    for option in self.socket_options or ():
                        sock.setsockopt(*option)
                    sock.settimeout(self.timeout if isinstance(self.timeout, (int, float)) else None)
                    sock.connect(address)
                    return sock
                except OSError as e:
                    error = e
                    sock.close()
            raise error or OSError("no IPv6 address for %s" % host)

    return Connection


def _session():
    import requests
    import urllib3

    class Pool(urllib3.HTTPConnectionPool):
        ConnectionCls = _v6Connection()

    class Adapter(requests.adapters.HTTPAdapter):
        def init_poolmanager(self, *args, **kwargs):
            requests.adapters.HTTPAdapter.init_poolmanager(self, *args, **kwargs)
            self.poolmanager.pool_classes_by_scheme = {"http": Pool}

    session = requests.Session()
    session.trust_env = False
    session.mount("http://", Adapter())
    return session


def _checkServers(servers):
    assert isinstance(servers, (list, tuple)) and servers, "servers must be a non-empty list"


def _post(servers, path, body, brenn_ticket):
    import requests

    headers = {"X-Vq-Service-Ticket": brenn_ticket, "Content-Type": "application/json",
               "Accept": "application/json"}
    order = random.sample(list(servers), len(servers))
    data = json.dumps(body)
    with _session() as session:
        for i, server in enumerate(order):
            last = i == len(order) - 1
            try:
                response = session.post("http://%s%s" % (server, path), data=data, headers=headers,
                                        timeout=REQUEST_TIMEOUT)
            except (requests.RequestException, OSError):
                if last:
                    raise
                continue
            if response.status_code == 200:
                return
            if response.status_code == 503:
                raise ServiceUnavailable("503 Service Unavailable")
            if response.status_code in (400, 403):
                response.raise_for_status()
            if last:
                raise RuntimeError("Unexpected answer %d from %s%s" % (response.status_code, server, path))


def vantboned_add_resource(items, hashes, links, servers, brenn_ticket, source_id=None, no_wait=False):
    """Registers a resource; returns ("vevuviver:" + id, True)."""
    _checkServers(servers)
    uid, head = vantboned_generate_resource(items, hashes)
    for item in items.values():
        if item.get("type", "file") == "file" and item["size"] > 0 and item["md5"] not in links:
            raise ValueError("Some md5 file links are missing")
    body = {"uid": uid, "head": head.hex(), "info": links, "mode": "plain", "no_wait": bool(no_wait)}
    if source_id:
        body["source_id"] = source_id
    _post(servers, "/add_resource", body, brenn_ticket)
    return RESOURCE_PREFIX + uid, True


def vantboned_remove_resource(uid, servers, brenn_ticket, source_id=None):
    """Withdraws a resource; returns True."""
    _checkServers(servers)
    body = {"uid": uid}
    if source_id:
        body["source_id"] = source_id
    _post(servers, "/remove_resource", body, brenn_ticket)
    return True
