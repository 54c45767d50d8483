"""Access to the old canonical-output storage.

The storage's export helper is not part of this program; the name stays so
that old tests fail with an import error when they call it.
"""


def old_canonical_file(output_file_name, storage_md5):
    from library.python.testing.old_canonical_storage import export  # noqa: F401 - not in this program

    return export.get_file(output_file_name, storage_md5)
