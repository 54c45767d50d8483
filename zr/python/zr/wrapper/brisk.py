"""The Brisk entry points, checked, and the old-style schema converter."""

from zr.common import ZrError


def check_brisk_bindings():
    """Raises ZrError when the native Brisk module is missing."""
    import zr.brisk

    if not zr.brisk.AVAILABLE:
        raise ZrError(
            "Brisk bingings are not available. Try to use other format or install bindings. "
            'Bindings are shipped as the Debian package "corvith-zr-python-kson" and as the pip package '
            '"corvith-zr-kson-bindings".'
        )


def load(*args, **kwargs):
    """The native Brisk reader (`zr.brisk.load`); without the native module raises ZrError."""
    check_brisk_bindings()
    import zr.brisk

    return zr.brisk.load(*args, **kwargs)


def dump(*args, **kwargs):
    """The native Brisk writer (`zr.brisk.dump`); without the native module raises ZrError."""
    check_brisk_bindings()
    import zr.brisk

    return zr.brisk.dump(*args, **kwargs)


def load_structured(*args, **kwargs):
    """The native reader of typed rows (`zr.brisk.load_structured`); without the native module raises ZrError."""
    check_brisk_bindings()
    import zr.brisk

    return zr.brisk.load_structured(*args, **kwargs)


def dump_structured(*args, **kwargs):
    """The native writer of typed rows (`zr.brisk.dump_structured`); without the native module raises ZrError."""
    check_brisk_bindings()
    import zr.brisk

    return zr.brisk.dump_structured(*args, **kwargs)


_WIRE_TYPES = {
    "string": "string32",
    "any": "kson32",
    "int64": "int64",
    "uint64": "uint64",
    "double": "double",
    "boolean": "boolean",
}


def convert_to_brisk_schema(table_schema):
    """The Brisk schema of a table schema: a tuple of its columns, optional columns as variants with
    "nothing", plus the other columns as KSON for a non-strict schema."""
    children = []
    for column in table_schema:
        wire_type = _WIRE_TYPES[column["type"]]
        if column.get("required"):
            children.append({"wire_type": wire_type, "name": column["name"]})
        else:
            children.append(
                {
                    "wire_type": "variant8",
                    "children": [{"wire_type": "nothing"}, {"wire_type": wire_type}],
                    "name": column["name"],
                }
            )
    attributes = getattr(table_schema, "attributes", None) or {}
    if not attributes.get("strict", True):
        children.append({"wire_type": "kson32", "name": "$other_columns"})
    return {"wire_type": "tuple", "children": children}
