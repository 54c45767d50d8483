"""Builds the trusted root certificate bundle of the executable (PEM text)
from Mozilla's roots as Debian ships them, one commented entry per
certificate. The machine's own trust store (/etc/ssl/certs) is not read: it
can hold authorities added on one host.

Usage: gen_cacert.py OUT_FILE [--dir /usr/share/ca-certificates/mozilla]
"""

import argparse
import glob
import hashlib
import os
import ssl


def _name(rdns):
    return ", ".join("%s=%s" % kv for rdn in rdns for kv in rdn)


def _fingerprint(algo, der):
    digest = hashlib.new(algo, der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--dir", default="/usr/share/ca-certificates/mozilla")
    args = ap.parse_args()

    parts = [""]
    for path in sorted(glob.glob(os.path.join(args.dir, "*.crt"))):
        with open(path, encoding="ascii") as f:
            pem = f.read().strip() + "\n"
        der = ssl.PEM_cert_to_DER_cert(pem)
        info = ssl._ssl._test_decode_cert(path)
        label = os.path.basename(path)[:-4].replace("_", " ")
        parts.append("\n".join([
            "# Issuer: " + _name(info.get("issuer", ())),
            "# Subject: " + _name(info.get("subject", ())),
            '# Label: "%s"' % label,
            "# Serial: %d" % int(info.get("serialNumber", "0"), 16),
            "# MD5 Fingerprint: " + _fingerprint("md5", der),
            "# SHA1 Fingerprint: " + _fingerprint("sha1", der),
            "# SHA256 Fingerprint: " + _fingerprint("sha256", der),
            pem,
        ]))
    if len(parts) == 1:
        raise SystemExit("gen_cacert: no certificates in %s" % args.dir)
    data = "\n".join(parts)
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(data)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
