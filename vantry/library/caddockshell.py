"""The opening message of a remote shell into a container slot: built,
digested, signed and sent as one frame (4-byte big-endian length and
msgpack).

The digest is MD5 over the token's fields, because the receiving service
verifies exactly that; the signatures cover the digest."""

import errno
import hashlib
import socket
import time

import msgpack

from kernel.util.net.socketstream import SocketStream

__all__ = ["make_message", "hash_message", "str_token", "hash_token", "sign_message", "establish_connection"]


def _make_token(user, slot, configuration_id):
    from kernel.util.sys.user import getUserName
    return {"acc_user": getUserName(), "acc_host": socket.getfqdn(), "user": user, "slot": slot,
            "configuration_id": configuration_id, "ctime": time.time()}


def make_message(user, slot, configuration_id="", extra_env=None, unset_env=None, command=None, interactive_cmd=False,
                 api_mode=False, streaming=True, inactivity_timeout=3600, files=None):
    return {"token": _make_token(user, slot, configuration_id), "user": user, "slot": slot,
            "configuration_id": configuration_id, "signs": [], "extra_env": extra_env, "unset_env": unset_env,
            "command": command, "interactive_cmd": interactive_cmd, "api_mode": api_mode, "streaming": streaming,
            "telnet_timeout": inactivity_timeout, "files": files}


def str_token(token):
    return "".join(str(token[key]) for key in ("acc_user", "acc_host", "user", "slot", "configuration_id", "ctime"))


def hash_token(token):
    return hashlib.md5(str_token(token).encode("utf-8")).digest()


def hash_message(message):
    token = message["token"]
    token["user"] = message["user"]
    token["slot"] = message["slot"]
    token["configuration_id"] = message.get("configuration_id", "")
    return hash_token(token)


def sign_message(message, signer):
    message["signs"] = list(signer.sign(hash_message(message)))


def establish_connection(host, port, init_message):
    failures, tried = [], False
    sock = None
    for family, kind, proto, _, address in socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM):
        if family not in (socket.AF_INET, socket.AF_INET6):
            continue
        tried = True
        candidate = socket.socket(family, kind, proto)
        try:
            candidate.connect(address)
        except socket.error as err:
            failures.append("%s: %s" % (address, err))
            candidate.close()
            continue
        sock = candidate
        break
    if sock is None:
        if not tried:
            raise EnvironmentError(errno.EHOSTUNREACH, "Failed to resolve `%s`, cannot connect" % host)
        raise EnvironmentError(errno.EHOSTUNREACH, "Failed to connect to `%s`:\n%s" % (host, "\n".join(failures)))
    try:
        SocketStream(sock).writeBEStr(msgpack.packb(init_message, use_bin_type=True))
    except socket.error as err:
        sock.close()
        raise EnvironmentError(errno.EFAULT, "Failed to connect to `%s`: %s" % (host, err))
    return sock
