"""Versions the clique launcher needs of the server binary."""

import re

from zr.common import ZrError

LAUNCHER_VERSION = 1
MIN_ZR_VERSION = (19, 8)
MIN_THZR_VERSION = (0, 0)

_VERSION = re.compile(r"(?<![\d.])(\d+)\.(\d+)\.(\d+)(?![\d])")


def extract_version_tuple(version):
    """The single "a.b.c" number triple of a text, or (0, 0, 0)."""
    matches = _VERSION.findall(str(version or ""))
    if len(matches) != 1:
        return (0, 0, 0)
    return tuple(int(part) for part in matches[0])


def validate_zrserver_tallyhouse_version(zrserver_tallyhouse_attributes):
    errors = []
    zr_version = extract_version_tuple(zrserver_tallyhouse_attributes.get("zr_version"))
    if zr_version < MIN_ZR_VERSION:
        errors.append(ZrError("ZR native code is too old: expected {} or newer, found {}".format(MIN_ZR_VERSION, zr_version)))
    version = extract_version_tuple(zrserver_tallyhouse_attributes.get("version"))
    if version < MIN_THZR_VERSION:
        errors.append(ZrError("THZR code is too old: expected {} or newer, found {}".format(MIN_THZR_VERSION, version)))
    if errors:
        raise ZrError("zrserver-tallyhouse binary is too old, see inner errors", inner_errors=errors)
