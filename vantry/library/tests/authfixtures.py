"""Keys and certificates for the auth tests, made with OpenSSH's tools, and
a certificate writer for the shapes ssh-keygen will not make."""

import os
import struct
import subprocess


def keygen(directory, name, kind, bits=None, comment="test"):
    path = os.path.join(directory, name)
    args = ["ssh-keygen", "-q", "-N", "", "-C", comment, "-t", kind, "-f", path]
    if bits:
        args += ["-b", str(bits)]
    if kind in ("rsa", "dsa", "ecdsa"):
        args += ["-m", "PEM"]
    subprocess.run(args, check=True, capture_output=True)
    return path


def sign_certificate(directory, ca, pub, algorithm=None, options=(), principals="deployer", validity=None,
                     host=False):
    args = ["ssh-keygen", "-q", "-s", ca, "-I", "key-id", "-n", principals]
    if algorithm:
        args += ["-t", algorithm]
    for option in options:
        args += ["-O", option]
    if validity:
        args += ["-V", validity]
    if host:
        args.append("-h")
    subprocess.run(args + [pub], check=True, capture_output=True, cwd=directory)
    return pub[:-4] + "-cert.pub"


def _s(data):
    data = data.encode() if isinstance(data, str) else data
    return struct.pack(">I", len(data)) + data


def _mpint(value):
    data = value.to_bytes((value.bit_length() + 8) // 8, "big") if value else b""
    return _s(data)


def build_certificate(public, ca, cert_type=1, valid=(0, 2 ** 64 - 1), principals=(b"deployer",), critical=(),
                      extensions=(("permit-pty", ""),)):
    """An RSA user certificate over public (an RSAKey) signed by ca (a
    private RSAKey) with an ssh-rsa signature."""
    numbers = public.key.public_numbers()
    packed = lambda pairs: b"".join(_s(k) + (_s(_s(v)) if v else _s(b"")) for k, v in pairs)
    body = (_s("ssh-rsa-cert-v01@openssh.com") + _s(os.urandom(32)) + _mpint(numbers.e) + _mpint(numbers.n)
            + struct.pack(">QI", 7, cert_type) + _s("key-id") + _s(b"".join(_s(p) for p in principals))
            + struct.pack(">QQ", *valid) + _s(packed(critical)) + _s(packed(extensions)) + _s(b"")
            + _s(ca.publicKey().networkRepresentation()))
    return body + _s(ca.sign_ssh_data(body).asbytes())
