"""Table-driven CRCs, an order-independent hash of JSON-like data and file MD5.

    crc16(b"123456789") == 0xBB3D
    crc24(b"123456789") == 0x21CF02
"""

import collections.abc
import datetime
import hashlib
import json
import os

__all__ = ["crc16", "crc24", "json_hash"]


def _crc16_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return tuple(table)


def _crc24_table():
    table = []
    for byte in range(256):
        crc = byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
        table.append(crc & 0xFFFFFF)
    return tuple(table)


_CRC16 = _crc16_table()
_CRC24 = _crc24_table()


def _bytes(data):
    return data.encode("utf-8") if isinstance(data, str) else data


def crc16(data):
    """The reflected CRC-16 (polynomial 0x8005, initial value 0, no final XOR)."""
    crc = 0
    for byte in _bytes(data):
        crc = (crc >> 8) ^ _CRC16[(crc ^ byte) & 0xFF]
    return crc


def crc24(data):
    """The CRC-24 of RFC 4880 (polynomial 0x864CFB, initial value 0xB704CE)."""
    crc = 0xB704CE
    for byte in _bytes(data):
        crc = ((crc << 8) & 0xFFFFFF) ^ _CRC24[((crc >> 16) ^ byte) & 0xFF]
    return crc


def _json_default(value):
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    raise TypeError("{} is not json-serialisable".format(type(value)))


def _canonical_md5(value):
    text = json.dumps(value, sort_keys=True, separators=(", ", ": "), ensure_ascii=True, default=_json_default)
    return hashlib.md5(text.encode("ascii")).hexdigest()


def json_hash(o, sort_lists=False):
    """Hexadecimal MD5 of JSON-like data; each nested value is hashed first, so
    key order never matters and list order matters unless sort_lists."""
    if isinstance(o, collections.abc.Mapping):
        return _canonical_md5({key: json_hash(value, sort_lists) for key, value in o.items()})
    if isinstance(o, collections.abc.Sequence) and not isinstance(o, (str, bytes, bytearray)):
        hashes = [json_hash(item, sort_lists) for item in o]
        return _canonical_md5(sorted(hashes) if sort_lists else hashes)
    return _canonical_md5(o)


def md5sum(path, md5all=True):
    """Hexadecimal MD5 of a regular file's content, "" for anything else."""
    if not os.path.isfile(path):
        return ""
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()
